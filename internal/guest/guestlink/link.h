// The guest link: the one way the service reaches into the guest.
//
// Every SSH process into the guest is built here with one fixed, hardened
// option list; every one-shot script runs here through /bin/bash with
// bounded output; every command that must act as the guest's work user on a
// managed host is wrapped here. Short scripts go over the shared control
// session (session.h) and fall back to a one-shot SSH process with the same
// result whenever the session cannot carry them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/text.h"
#include "internal/guest/guestlink/session.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::guest::guestlink {

// One word for a guest command line (the shell quoting of internal/foundation/base).
using base::ShellQuote;

// What the link asks of the service about the guest. Each is asked afresh
// on every call.
class Place {
 public:
  virtual ~Place() = default;
  // The environment's instance directory (its ssh.config is passed to ssh).
  virtual std::string InstanceDir() = 0;
  // The service's lifetime context: the shared session lives on it.
  virtual base::Context LifetimeContext() = 0;
  // The host alias of the guest in ssh.config.
  virtual std::string SSHTarget() = 0;
};

// What one script gave.
struct ScriptOutput {
  std::string out;
  std::string err;
  base::Error error;
};

// The guest as other parts of the service hold it.
class Guest {
 public:
  virtual ~Guest() = default;
  // The SSH process that runs a remote command text (not started; the
  // caller sets its input and outputs and starts it with its context).
  virtual proc::Command Command(std::string_view remote) = 0;
  // A short script, over the shared session when it can carry it: standard
  // output (at most 64 KiB).
  virtual base::Result<std::string> Quick(const base::Context& ctx, std::string_view script) = 0;
  // A script fed with input, accepting at most limit bytes of output.
  virtual ScriptOutput QuickInput(const base::Context& ctx, std::string_view script,
                                  std::string_view input, int64_t limit) = 0;
  // A one-shot script: standard output (at most 64 KiB).
  virtual base::Result<std::string> Run(const base::Context& ctx, std::string_view script) = 0;
};

// The work-user wrapping: the command runs as user with that user's home,
// without a password prompt, with no way to gain privileges again, and
// without the variables that name the administrative caller.
std::string WrapWorkUserCommand(std::string_view user, std::string_view command);

// The largest one-shot standard output.
inline constexpr size_t kMaxOutput = 65536;
// The part of standard error that is kept.
inline constexpr size_t kMaxStderr = 4096;

struct LinkOptions {
  // The SSH program; empty: ssh::SshExecutable().
  std::string ssh_program;
  // Whether the service runs on a managed host; asked on every call. Unset:
  // never.
  std::function<bool()> managed_host;
  // The session's process for a given connection; unset: SessionCommand().
  // Tests run the guest program locally with it.
  std::function<proc::Command()> session_opener;
  // The session's clock and open limit; unset: the real ones.
  std::shared_ptr<SessionClock> clock;
  std::chrono::nanoseconds session_open_limit = std::chrono::seconds(10);
};

class Link : public Guest {
 public:
  // profile is the configuration directory ("" when unknown).
  Link(Place& place, std::string profile, LinkOptions options = {});
  ~Link() override;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The SSH process with the first option "-q" and the fixed options.
  proc::Command SSH(bool forwarding, const std::vector<std::string>& extra);
  // The SSH process of a given program and first option (a caller that
  // wants ssh's own diagnostics passes "-oLogLevel=INFO").
  proc::Command SSHProgram(const std::string& program, std::string_view first, bool forwarding,
                           const std::vector<std::string>& extra);
  proc::Command Command(std::string_view remote) override;
  // The process that runs a script in a bash that reads no start-up files;
  // the caller feeds its standard input.
  proc::Command InputCommand(std::string_view script);
  // A one-shot script. With capture, standard error is collected (its first
  // 4096 bytes) and, when source is not empty, logged as one "warn" event
  // in the configuration directory's event log.
  ScriptOutput Output(const base::Context& ctx, std::string_view script, std::string_view source,
                      bool capture);
  base::Result<std::string> Run(const base::Context& ctx, std::string_view script) override;

  // The shared session's process.
  proc::Command SessionCommand();
  // One request over the shared session; see Shared in session.h.
  SharedReply Shared(const base::Context& ctx, std::string_view script,
                     std::optional<std::string_view> input, int64_t limit);
  base::Result<std::string> Quick(const base::Context& ctx, std::string_view script) override;
  ScriptOutput QuickInput(const base::Context& ctx, std::string_view script, std::string_view input,
                          int64_t limit) override;
  // Closes the shared session; the next request may open one at once.
  void CloseSession();

  // ---- What the service asks of its link --------------------------------------
  std::string SSHTarget() { return place_.SSHTarget(); }
  // A script's output (at most 64 KiB); standard error is discarded.
  base::Result<std::string> GuestScript(const base::Context& ctx, std::string_view script) {
    return Run(ctx, script);
  }
  // As GuestScript, logging standard error under source when it is not
  // empty.
  base::Result<std::string> GuestControl(const base::Context& ctx, std::string_view script,
                                         std::string_view source);
  ScriptOutput GuestControlWithStderr(const base::Context& ctx, std::string_view script) {
    return Output(ctx, script, "", true);
  }
  bool IsManagedHost();
  // The work user's name and home.
  std::pair<std::string, std::string> GuestWorkIdentity();
  // The command wrapped for the work user on a managed host, else as it is.
  std::string WrapAsWorkUser(std::string_view command);
  // The shell expression of the numeric id that owns host-tool files.
  std::string HostToolsOwnerExpr();
  // The script that reads the guest's connection facts at attach.
  std::string GuestConnectionSnapshotScript();

 private:
  Place& place_;
  const std::string profile_;
  LinkOptions options_;
  std::unique_ptr<Session> session_;
};

}  // namespace tolv::guest::guestlink
