// One run of an instance's guest, as the keeper (and setup's first boot)
// holds it: the gate controller, the user-mode network with the SSH forward
// on a free 127.0.0.1 port, QEMU through the QEMU driver, the pinned
// known_hosts and ssh.config for that port, and the wait until the guest
// answers SSH with its pinned host key. Closing the run ends the guest and
// everything the run started.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/instance/layout.h"

namespace tolv::vm::instance {

// The marker of start failures the service reports with their reason.
inline constexpr std::string_view kQemuFailure = "Error: QEMU 启动失败：";

struct RunOptions {
  Layout layout;
  std::string vuvu_yaml;  // the configuration text (setup's, before vuvu.yaml exists)
  std::string hostname;   // the guest's host name
  // The SSH login of ssh.config (empty: the base image's account), and the
  // account tried instead when the guest refuses that one (a guest whose
  // work user took the base image's account's place before the instance
  // recorded it).
  std::string user;
  std::string other_user;
  std::string accel;      // "kvm" or "tcg"
  int64_t cpus = 0;       // 0: as the configuration says
  int64_t memory_gib = 0;
  std::chrono::seconds boot_limit{900};
  // Progress and failure lines for the command's output.
  std::function<void(std::string_view)> out;
  // Called once QEMU runs (the running record is written here).
  std::function<base::Error()> on_started;
  // The login that finds the guest answering stays open as the run's
  // shared connection (SSHShare::kUse goes through it).
  bool share_connection = false;
};

class GuestRun {
 public:
  virtual ~GuestRun() = default;
  // The forwarded SSH port.
  virtual int port() const = 0;
  // The login the guest accepted (ssh.config's User).
  virtual const std::string& user() const = 0;
  // Waits until the guest ends or ctx ends; true when the guest ended.
  virtual bool WaitEnd(const base::Context& ctx) = 0;
  // Presses the power button and, after the driver's time limit, kills
  // QEMU; then stops the network and the gate.
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
  // Ends the shared connection (a login that is about to change must not
  // stay logged in through it); later commands connect on their own.
  virtual void EndSharedConnection() = 0;
};

// The error of a boot whose guest KVM could not run (QEMU reported a KVM
// internal error): the caller boots again under software emulation.
const base::Error& ErrKVMUnusable();

// Boots the guest and waits for SSH. A failure has ended whatever it
// started; a failure of QEMU itself reads "QEMU 启动失败：<reason>".
base::Result<std::unique_ptr<GuestRun>> Boot(const base::Context& ctx, RunOptions opts);

// Boot with the accelerator chosen for this host (ChooseAccelerator, with
// TOLV_VM_ACCEL and the instance home's KVM verdict); a guest that KVM
// cannot run is booted again under software emulation, and the verdict is
// kept for later starts. opts.accel is set here; the choice is reported on
// opts.out.
base::Result<std::unique_ptr<GuestRun>> BootChoosingAccelerator(const base::Context& ctx, RunOptions opts);

// A free TCP port on 127.0.0.1 at this moment.
base::Result<int> FreeLoopbackPort();

// How a command of the keeper reaches the guest. Under emulation every new
// SSH login costs seconds (key exchange, the login's session), so the run
// keeps the first one open and the keeper's own commands go through it.
enum class SSHShare {
  kNone,  // a connection of its own
  kMake,  // a connection of its own that stays open as the shared one
  kUse,   // through the shared connection; on its own when there is none
};

// The shared connection's socket in the instance folder; empty when the
// path is too long for a Unix socket (then nothing is shared).
std::string SharedConnectionSocket(const Layout& layout);

// The SSH process `ssh -F ssh.config [sharing] -o ConnectTimeout=5 -T <alias> -- <command>`
// with the SSH environment.
proc::Command GuestSSHCommand(const Layout& layout, const std::string& command, SSHShare share = SSHShare::kNone);

// Ends the instance's shared connection, if one is open, and removes its
// socket.
void CloseSharedConnection(const Layout& layout);

// Runs `ssh -F ssh.config <alias> <command>` once, bounded by the limit.
base::Error SSHOnce(const base::Context& ctx, const Layout& layout, const std::string& command,
                    std::chrono::seconds limit, SSHShare share = SSHShare::kNone);

}  // namespace tolv::vm::instance
