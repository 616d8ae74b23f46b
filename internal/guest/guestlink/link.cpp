/*
 * Turns scripts into ssh processes, runs them and gathers their output within fixed limits. A
 * one-shot script passes through InputCommand, Command, SSH and SSHProgram, each adding one layer
 * of the command line. Quick and QuickInput first offer the script to the Session through Shared
 * and start a process of their own only when the reply is not marked used. The remaining methods
 * compose shell text that depends on the managed-host answer and the stored profile, both looked
 * up again on each call.
 */
#include "internal/guest/guestlink/link.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/exit_error.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/ssh/openssh.h"

namespace tolv::guest::guestlink {

namespace {

// Keeps the first bytes written and accepts every write.
class StderrCollector {
 public:
  // The writer holds a bare pointer to the collector, which must therefore outlive the process
  // that writes to it. Output and QuickInput declare the collector ahead of the child, so it is
  // destroyed after the child.
  proc::Writer Writer() {
    return [this](std::string_view data) {
      std::lock_guard lock(mu_);
      // With 4090 bytes kept and 10 arriving, 6 are taken; from then on writes add nothing.
      if (text_.size() < kMaxStderr) text_.append(data.substr(0, kMaxStderr - text_.size()));
    };
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A script that ended with a non-zero status: the text names the status,
// and the error carries it for callers that classify failures.
class GuestScriptExit : public base::ExitStatusError {
 public:
  explicit GuestScriptExit(int64_t code) : code_(code) {}
  std::string message() const override {
    return "guest control script: exit status " + std::to_string(code_);
  }
  int exit_code() const override { return static_cast<int>(code_); }

 private:
  int64_t code_;
};

// QuickInput uses this on both of its paths, so a failed script reads the same whichever way it
// was carried.
base::Error ExitStatusError(int64_t code) {
  return base::Error(std::make_shared<GuestScriptExit>(code));
}

}  // namespace

// The unset has to run inside, because sudo itself sets these variables for the command it starts.
// The script and the unset line are quoted together as one word for sh -c, and exec leaves no
// outer shell behind, so the exit status is that of the wrapped command. Under --no-new-privs a
// setuid program, sudo included, gains nothing.
std::string WrapWorkUserCommand(std::string_view user, std::string_view command) {
  std::string inner = "unset SUDO_COMMAND SUDO_USER SUDO_UID SUDO_GID\n";
  inner.append(command);
  return "exec sudo -n -u " + ShellQuote(user) + " -H -- setpriv --no-new-privs /bin/sh -c " +
         ShellQuote(inner);
}

// Members are initialised in the order the class declares them: options_ has taken over the
// argument before session_ reads the clock and the open limit from it. Moving session_ above
// options_ in the class would break this.
Link::Link(Place& place, std::string profile, LinkOptions options)
    : place_(place),
      profile_(std::move(profile)),
      options_(std::move(options)),
      session_(std::make_unique<Session>(options_.clock, options_.session_open_limit)) {
  if (options_.ssh_program.empty()) options_.ssh_program = ssh::SshExecutable();
}

// The session ends while the other members still exist, since its opener can call back into
// SessionCommand.
Link::~Link() { session_.reset(); }

// For these options ssh keeps the first value it meets and reads the command line before the
// config file. The fixed list therefore wins over ssh.config and over a repeated option in extra,
// while first can still set something ahead of it.
proc::Command Link::SSHProgram(const std::string& program, std::string_view first, bool forwarding,
                               const std::vector<std::string>& extra) {
  proc::Command cmd;
  cmd.name = program;
  cmd.args = {std::string(first), "-e", "none", "-F", place_.InstanceDir() + "/ssh.config"};
  // BatchMode makes ssh fail where it would otherwise wait for an answer at a prompt. A silent
  // connection is given up after about 15 * 4 = 60 seconds. ClearAllForwardings=yes would also
  // drop a -L given in extra, so callers that forward ports must pass forwarding as true.
  for (const char* option :
       {"BatchMode=yes", "IdentitiesOnly=yes", "PermitLocalCommand=no", "PasswordAuthentication=no",
        "KbdInteractiveAuthentication=no", "ProxyCommand=none", "ProxyJump=none",
        "ConnectTimeout=8", "ServerAliveInterval=15", "ServerAliveCountMax=4", "ForwardAgent=no",
        "IdentityAgent=none", "ForwardX11=no",
        forwarding ? "ClearAllForwardings=no" : "ClearAllForwardings=yes", "ControlPath=none"}) {
    cmd.args.push_back("-o");
    cmd.args.push_back(option);
  }
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.env = ssh::SshEnvironment(program);
  return cmd;
}

proc::Command Link::SSH(bool forwarding, const std::vector<std::string>& extra) {
  return SSHProgram(options_.ssh_program, "-q", forwarding, extra);
}

// Without a terminal (-T) the bytes pass unaltered, and "--" keeps a remote text that starts with
// a dash from being read as an ssh option. The guest's login shell parses the text, so words in it
// need quoting.
proc::Command Link::Command(std::string_view remote) {
  return SSH(false, {"-T", place_.SSHTarget(), "--", std::string(remote)});
}

// The script travels as one quoted word on the command line, which leaves standard input free for
// the caller's data.
proc::Command Link::InputCommand(std::string_view script) {
  return Command("exec /bin/bash --noprofile --norc -c " + ShellQuote(script));
}

ScriptOutput Link::Output(const base::Context& ctx, std::string_view script,
                          std::string_view source, bool capture) {
  ScriptOutput result;
  proc::Command cmd = InputCommand(script);
  auto collector = std::make_shared<StderrCollector>();
  cmd.err = capture ? proc::Sink::To(collector->Writer()) : proc::Sink::Null();
  cmd.out = proc::Sink::Pipe();
  // Runs on every return path, so standard error is logged for scripts that succeed as well as for
  // those that fail.
  base::ScopeExit log_stderr([&] {
    if (!capture || source.empty()) return;
    const std::string text = collector->Text();
    if (text.empty() || profile_.empty()) return;
    (void)eventlog::Store::New(profile_ + "/logs")
        .Record("warn", source, "guest control stderr: " + text);
  });

  auto child = proc::Start(ctx, std::move(cmd));
  if (!child) {
    result.error = child.error();
    return result;
  }
  std::string out;
  char buf[16384];
  bool overflow = false;
  for (;;) {
    auto n = (*child)->out().Read(buf, sizeof buf);
    if (!n) {
      overflow = true;
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
    // The check follows the append: exactly 65536 bytes pass, 65537 do not, and the buffer never
    // grows beyond 65536 + 16384 = 81920 bytes.
    if (out.size() > kMaxOutput) {
      overflow = true;
      break;
    }
  }
  // Kill comes before Wait, which would otherwise last as long as the script keeps running. The
  // partial output is not handed on.
  if (overflow) {
    (void)(*child)->Kill();
    (void)(*child)->Wait();
    result.err = collector->Text();
    result.error = ErrResponseLimit();
    return result;
  }
  if (base::Error err = (*child)->Wait()) {
    result.err = collector->Text();
    result.error = err;
    return result;
  }
  result.out = std::move(out);
  result.err = collector->Text();
  return result;
}

base::Result<std::string> Link::Run(const base::Context& ctx, std::string_view script) {
  ScriptOutput r = Output(ctx, script, "", false);
  if (r.error) return base::Fail(r.error);
  return std::move(r.out);
}

base::Result<std::string> Link::GuestControl(const base::Context& ctx, std::string_view script,
                                             std::string_view source) {
  ScriptOutput r = Output(ctx, script, source, !source.empty());
  if (r.error) return base::Fail(r.error);
  return std::move(r.out);
}

// -I keeps Python from reading its environment variables and the user's site packages, and -u
// sends replies out without buffering.
proc::Command Link::SessionCommand() {
  return Command("exec /usr/bin/python3 -I -u -c " + ShellQuote(GuestProgram()));
}

SharedReply Link::Shared(const base::Context& ctx, std::string_view script,
                         std::optional<std::string_view> input, int64_t limit) {
  // The guest program ends the whole session on a script it does not
  // accept (empty, longer than its limit, not UTF-8), failing every other
  // request in flight: such a script is left to the one-shot path.
  if (script.empty() || static_cast<int64_t>(script.size()) > kMaxScript ||
      !base::ValidUTF8(script)) {
    return {};
  }
  Session::Opener opener = options_.session_opener;
  if (!opener) opener = [this] { return SessionCommand(); };
  return session_->RunInput(ctx, place_.LifetimeContext(), opener, script, limit, input);
}

// Run is used only when the session did not take the script. After a session error there is no
// second try, because the script may already have run in the guest.
base::Result<std::string> Link::Quick(const base::Context& ctx, std::string_view script) {
  SharedReply r = Shared(ctx, script, std::nullopt, 0);
  if (!r.used) return Run(ctx, script);
  if (r.error) return base::Fail(r.error);
  if (r.out.size() > kMaxOutput) return base::Fail(ErrResponseLimit());
  if (r.code != 0) return base::Fail(ExitStatusError(r.code));
  return std::move(r.out);
}

ScriptOutput Link::QuickInput(const base::Context& ctx, std::string_view script,
                              std::string_view input, int64_t limit) {
  ScriptOutput result;
  // Asking for 256 bytes more than the limit lets a slightly longer reply reach the check below:
  // with limit 100 the session is asked for 356, and a reply of 101 bytes is refused here.
  SharedReply r = Shared(ctx, script, input, limit + 256);
  if (r.used) {
    if (r.error) {
      result.error = r.error;
      return result;
    }
    if (static_cast<int64_t>(r.out.size()) > limit) {
      result.err = std::move(r.err);
      result.error = ErrResponseLimit();
      return result;
    }
    result.out = std::move(r.out);
    result.err = std::move(r.err);
    if (r.code != 0) result.error = ExitStatusError(r.code);
    return result;
  }

  // The one-shot form: the output goes into a buffer of exactly the limit.
  proc::Command cmd = InputCommand(script);
  cmd.in = proc::Input::Data(std::string(input));
  struct Buffer {
    std::mutex mu;
    std::string bytes;
    bool overflow = false;
  };
  auto buffer = std::make_shared<Buffer>();
  // A negative limit counts as 0, and then any output at all is an overflow.
  const size_t budget = limit > 0 ? static_cast<size_t>(limit) : 0;
  cmd.out = proc::Sink::To([buffer, budget](std::string_view data) {
    std::lock_guard lock(buffer->mu);
    if (buffer->overflow) return;
    // A chunk that does not fit is refused whole: with budget 100, 90 bytes held and 20 arriving,
    // 90 stay. The flag then blocks later, smaller chunks, which would otherwise be joined on
    // after a gap.
    if (buffer->bytes.size() + data.size() > budget) {
      buffer->overflow = true;
      return;
    }
    buffer->bytes.append(data);
  });
  auto collector = std::make_shared<StderrCollector>();
  cmd.err = proc::Sink::To(collector->Writer());
  cmd.wait_delay = std::chrono::seconds(2);
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  base::ScopeExit stop([&] { cancel(); });
  auto child = proc::Start(run_ctx, std::move(cmd));
  if (!child) {
    result.error = child.error();
    return result;
  }
  base::Error err = (*child)->Wait();
  std::lock_guard lock(buffer->mu);
  result.out = buffer->bytes;
  result.err = collector->Text();
  // Overflow outranks the exit status, and out then holds the chunks that did fit. A plain exit
  // status is reworded to match the session path; other errors, and success, pass through as they
  // are.
  if (buffer->overflow) {
    result.error = ErrResponseLimit();
  } else if (const auto* status = base::As<base::ExitStatusError>(err)) {
    result.error = ExitStatusError(status->exit_code());
  } else {
    result.error = err;
  }
  return result;
}

void Link::CloseSession() { session_->Close(); }

bool Link::IsManagedHost() { return options_.managed_host ? options_.managed_host() : false; }

std::pair<std::string, std::string> Link::GuestWorkIdentity() {
  if (profile_.empty()) return {"tolv", "/home/tolv"};
  std::optional<guestprofile::Profile> profile;
  (void)guestprofile::Load(profile_, profile);
  // A profile that fails its own checks still names its user and home.
  if (!profile || profile->username.empty()) return {"tolv", "/home/tolv"};
  return {guestprofile::WorkUser(&*profile), guestprofile::WorkHomePath(&*profile)};
}

std::string Link::WrapAsWorkUser(std::string_view command) {
  if (!IsManagedHost()) return std::string(command);
  return WrapWorkUserCommand(GuestWorkIdentity().first, command);
}

// Quoting starts afresh inside $( ), so the quoted name is valid within the outer double quotes,
// which keep the result one word.
std::string Link::HostToolsOwnerExpr() {
  if (!IsManagedHost()) return "\"$(id -u)\"";
  return "\"$(id -u " + ShellQuote(GuestWorkIdentity().first) + ")\"";
}

// Prints three parts: the control file, the password and the components state. The printf between
// them separates the parts even when a file lacks a final newline. The updating marker is tested
// before components.json, so that file is not read during an update. With neither present the last
// part is "null".
std::string Link::GuestConnectionSnapshotScript() {
  std::string password =
      "{ cat \"$HOME/.config/workbench/browser-password\" 2>/dev/null || "
      "cat \"$HOME/.config/tolv/browser-password\"; }";
  // $HOME is that of the login user, so the work user's files are named by full path and read
  // through sudo.
  if (IsManagedHost()) {
    const std::string home = GuestWorkIdentity().second;
    password = "{ sudo -n cat " + ShellQuote(home + "/.config/workbench/browser-password") +
               " 2>/dev/null || sudo -n cat " +
               ShellQuote(home + "/.config/tolv/browser-password") + "; }";
  }
  return "{ sudo -n cat /etc/workbench/browser-control.json 2>/dev/null || "
         "sudo -n cat /etc/tolv/browser-control.json; }; printf '\\n'; " +
         password +
         "; printf '\\n'; "
         "if sudo -n test -e /etc/workbench/components.updating || "
         "sudo -n test -e /etc/tolv/components.updating; then printf '%s\\nupdating' "
         "'{\"updating\":true}'; "
         "elif sudo -n test -f /etc/workbench/components.json; then sudo -n cat "
         "/etc/workbench/components.json; "
         "elif sudo -n test -f /etc/tolv/components.json; then sudo -n cat "
         "/etc/tolv/components.json; "
         "else printf null; fi";
}

}  // namespace tolv::guest::guestlink
