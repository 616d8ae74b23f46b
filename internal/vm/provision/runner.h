// The runner behind RunSetup, RunStart and RunUpdateTools, with the seams
// its tests use: the install proxy's dial operation and host tables, and
// the SSH program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/components/components.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/guest/maintenance/maintenance.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/provision/provision.h"

namespace tolv::vm::provision {

enum class Kind { kSetup, kStart, kUpdateTools };

// The guest unit a run's script runs in.
inline constexpr std::string_view kUnit = "environment-provision";

struct Seams {
  // The install proxy's outbound dial; empty: the egress dialer made from
  // the configuration.
  guest::maintenance::DialFunc dial;
  // The software sources the install proxy lets through; none: the
  // build's tables.
  std::optional<guest::maintenance::HostTables> tables;
  // The SSH program; empty: the system's.
  std::string ssh_program;
};

// The guest link's SSH process of a run (its fixed options, the guest's
// ssh.config and extra), through the shared connection when shared names
// its socket (in place of the link's none).
proc::Command SSHCommand(const Guest& guest, const Seams& seams, bool forwarding,
                         const std::vector<std::string>& extra, const std::string& shared = {});

// The User of an ssh.config's Host block (empty when it names none, or the
// file cannot be read).
std::string ConfigUser(const std::string& ssh_config);

// The script of a run, as the guest's shell reads it after the install
// proxy's scope: the settings the commands received, the working
// directory, then the setup script, the start script, or the tool updates
// followed by the start script's component steps, rewritten for the
// profile.
std::string AssembleScript(Kind kind, const tolv::network::netconfig::Config& config,
                           const guest::guestprofile::Profile* profile, std::string_view guest_workdir);

// What a start checks in the guest before it takes the short way: the stamp
// of the start that was applied last, the components manifest and its
// update markers, and what the full start would otherwise install. Tests
// point them at folders of their own.
struct StartChecks {
  // The applied start's stamp (root's, 0644): the digest of the full start
  // that last ran to its end in this guest.
  std::string stamp = "/etc/workbench/start-applied";
  std::string manifest = "/etc/workbench/components.json";
  // Either one present: an update was interrupted.
  std::vector<std::string> markers = {"/etc/workbench/components.updating",
                                      "/etc/tolv/components.updating"};
  // Left (root's, in /run: it goes with the boot) by EarlyServicesCommand;
  // the first start of the boot takes it away.
  std::string early = std::string(kEarlyServicesMarker);
  // Programs (a name on the PATH, or an absolute path) and files (shell
  // patterns) that the full start installs when they are missing.
  std::vector<std::string> programs = {
      "/usr/bin/chromium", "Xtigervnc",  "openbox", "ip",    "iptables",  "xrandr",
      "xdotool",           "ibus-daemon", "gnome-keyring-daemon", "gdbus", "pulseaudio", "parec",
      "websockify",        "xdg-mime",   "tigervncpasswd"};
  std::vector<std::string> files = {
      "/var/lib/dpkg/info/chromium-l10n.list", "/usr/share/novnc/core/rfb.js",
      "/usr/share/novnc/vnc.html", "/usr/lib/python3/dist-packages/gi/__init__.py",
      "/usr/lib/*/girepository-1.0/IBus-1.0.typelib", "/usr/lib/*/girepository-1.0/Gtk-3.0.typelib",
      "/usr/local/lib/wait-services.py", "/usr/local/lib/browser-agent.mjs", "/usr/local/lib/browser-start.mjs",
      "/usr/local/libexec/claude-account", "/etc/workbench/browser-control.json"};
};

// The digest the guest keeps of an applied full start: over the run's head
// (the settings and the working directory) and the full start.
std::string StartStamp(std::string_view head, std::string_view full);

// A start as the guest runs it: the head (it enters the working
// directory), then the full start (the Debian mirror step and
// the start script) when anything it would apply may differ from what the
// guest holds, else the quick start. The guest takes the quick way only
// when the stamp of the last full start equals this full start's digest
// (same script, settings, profile, working directory and revision), the
// manifest names this revision, no update marker is left, and every
// program and file of checks is there. A full start that ends well
// records its stamp; one that fails or is interrupted leaves none.
std::string StartRun(std::string_view head, std::string_view full, std::string_view quick,
                     std::string_view revision, const StartChecks& checks = {});

// The quick start: what a start must do even when every component is in
// place (what does not outlive a boot, and the services the start script
// brings up rather than the boot): the audio runtime folder, the editor and
// viewer sockets, the browser's display, window manager and session started
// again (left running when EarlyServicesCommand started them in this boot:
// they are as fresh as a restart would make them), the theme, and the wait
// for the browser services with the start script's closing line. Rewritten
// for the profile.
std::string QuickStartScript(const guest::components::ScriptSettings& settings,
                             std::string_view early = kEarlyServicesMarker);

// The tool step of setup and update-tools (after the tool library): the
// package lists refreshed, Chromium and the browser controller's runtime,
// then each tool of the library. A failed tool is reported and named in
// the shell variable tolv_tools_failed; the step goes on.
std::string ToolStep();

// The step at the head of every start and in setup that makes each SSH
// connection into the guest cheaper: the SSH login's user manager kept
// between connections (systemd's linger) and the SSH session's message of
// the day and mail check dropped. It changes only a booted virtual
// machine's files, and runs no program once both are in place; a change it
// cannot make is reported on standard error and the script goes on.
std::string ConnectionStep();

// The step by which earlier setups made the guest profile's work account
// beside the base image's SSH login (run as that login): the account with
// its home and shell, the login's authorized keys, a password-free sudo
// rule and an SSH allowance. Nothing without a profile. Setup no longer
// runs it (the environment commands make the base image's account the
// work user, and a managed host's login the control account, and bring a
// guest that has such a second account over); the tests make such a
// guest with it.
std::string WorkAccountStep(const guest::guestprofile::Profile* profile);

// Runs a script in the guest under the install proxy's scope (the script
// as AssembleScript gives it) as login (empty: the ssh.config's user).
// operation names the run in its failure.
base::Error RunScript(const base::Context& ctx, const Guest& guest, const Options& opts,
                      const tolv::network::netconfig::Config& config, std::string_view script,
                      std::string_view operation, const Seams& seams = {},
                      std::string_view login = "");

// Loads the configuration from opts.config_path, assembles the script of
// kind and runs it. With a guest profile the scripts run as its work
// account (setup first makes it, as the base image's login).
base::Error Run(const base::Context& ctx, Kind kind, const Guest& guest, const Options& opts,
                const Seams& seams = {});

}  // namespace tolv::vm::provision
