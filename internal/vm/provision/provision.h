// The program's own guest scripts, run in the environment's guest.
//
// The setup script runs once, when the base is built; the start script at
// every start; update-tools brings the guest's tools up to date and then
// applies the components as a start does. Each run loads the environment
// configuration (and the guest profile beside it), assembles the script for
// it, and runs it in the guest over SSH as the SSH login, in the guest's
// form of the environment directory. For its own duration a run serves the
// allow-listed install proxy on this computer and reverse-forwards it into
// the guest over the same SSH connection, so that every package install of
// the script goes through it. The output passes to the caller line by line
// as it comes; a cancelled context stops the run in the guest.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::vm::provision {

// The instance's ssh.config and the guest's Host alias in it.
struct Guest {
  std::string ssh_config;
  std::string alias;
  // The socket of a connection to the guest that stays open (ssh's
  // ControlPath), logged in as ssh.config's User; empty: none. A run whose
  // login is that user goes through it (the install proxy's forward
  // included) instead of logging in again; without the connection, it
  // connects on its own.
  std::string shared_connection;
};

struct Options {
  std::string config_path;  // the client's configuration file (TOLV_CONFIG)
  std::string workdir;      // the environment directory (the commands' working directory)
  std::function<void(std::string_view)> out;  // the command's output, passed through as it comes
};

// Once, when the base is built.
base::Error RunSetup(const base::Context& ctx, const Guest& guest, const Options& opts);
// At every start.
base::Error RunStart(const base::Context& ctx, const Guest& guest, const Options& opts);
// update-tools.
base::Error RunUpdateTools(const base::Context& ctx, const Guest& guest, const Options& opts);

// Where the services started ahead of the start script are noted (root's,
// in /run: it goes with the boot).
inline constexpr std::string_view kEarlyServicesMarker = "/run/workbench-services-early";

// The guest command (run as the SSH login) that starts the guest browser's
// display, window manager and session without waiting for them, and notes
// that it did. Run as soon as the guest answers, it lets the browser come
// up while the rest of the start goes on; a start that then takes the quick
// way waits for these services instead of starting them again, and the
// full way starts them again itself. It also lets the login's user manager
// linger (started by the boot, before any login), once. The same for every
// configuration and profile; marker is where the start is noted and
// linger_dir where the guest keeps its lingering users (tests point them
// elsewhere).
std::string EarlyServicesCommand(std::string_view marker = kEarlyServicesMarker,
                                 std::string_view linger_dir = "/var/lib/systemd/linger");

}  // namespace tolv::vm::provision
