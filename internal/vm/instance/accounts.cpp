#include "internal/vm/instance/accounts.h"

#include <sstream>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/guest/guestprofile/control_account.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/instance/guest.h"
#include "internal/vm/instance/prepare.h"
#include "internal/vm/provision/runner.h"

namespace tolv::vm::instance {
namespace {

using namespace std::chrono_literals;
namespace fileutil = config::fileutil;

constexpr char kAccountScript[] =
#include "internal/vm/instance/accounts.sh.inc"
    ;

constexpr std::string_view kLoginRecord = "guest-login";
constexpr std::string_view kStatusFile = "/run/workbench-accounts.status";
constexpr std::string_view kLogFile = "/run/workbench-accounts.log";

// An account name the guest's tools take: a lower-case letter or an
// underscore, then at most 31 lower-case letters, digits, underscores or
// hyphens.
bool AccountName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The run's lines on the guest's console ("workbench-accounts <run>: ..."),
// and its exit status once it printed one.
struct ConsoleView {
  std::vector<std::string> lines;
  std::optional<int> exit;
};

ConsoleView ReadConsole(const std::string& serial_log, const std::string& run) {
  ConsoleView v;
  auto text = fileutil::ReadFile(serial_log);
  if (!text) return v;
  const std::string prefix = "workbench-accounts " + run + ": ";
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    std::string rest(base::TrimSpace(std::string_view(line).substr(at + prefix.size())));
    if (rest.starts_with("exit=")) {
      try {
        v.exit = std::stoi(rest.substr(5));
      } catch (...) {
        v.exit = 1;
      }
    } else {
      v.lines.push_back(std::move(rest));
    }
  }
  return v;
}

// Runs a command in the guest as login (the ssh.config's user when empty);
// its standard output.
base::Result<std::string> InGuest(const base::Context& ctx, const Layout& layout, const std::string& login,
                                  const std::string& command, std::chrono::seconds limit,
                                  const std::string& input = {}) {
  proc::Command cmd = GuestSSHCommand(layout, command);
  if (!login.empty()) {
    // Before the alias: the login this call asks for, whatever ssh.config says.
    cmd.args.insert(cmd.args.end() - 3, {"-l", login});
  }
  if (!input.empty()) cmd.in = proc::Input::Data(input);
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  auto ran = proc::Run(limited, std::move(cmd));
  cancel();
  if (!ran) return base::Fail(ran.error());
  return ran->out;
}

// The run's status file as the guest holds it: the exit status when it
// belongs to this run.
std::optional<int> StatusOf(std::string_view text, const std::string& run) {
  text = base::TrimSpace(text);
  if (!text.starts_with(run + " ")) return std::nullopt;
  try {
    return std::stoi(std::string(text.substr(run.size() + 1)));
  } catch (...) {
    return 1;
  }
}

}  // namespace

std::string RecordedLogin(const Layout& layout) {
  auto text = fileutil::ReadFile(layout.Path(kLoginRecord));
  if (!text) return std::string(kGuestUser);
  const std::string name(base::TrimSpace(*text));
  return AccountName(name) ? name : std::string(kGuestUser);
}

base::Error RecordLogin(const Layout& layout, std::string_view user) {
  if (!AccountName(user)) return base::Error::New("invalid guest account name");
  platform::WriteOptions w;
  w.make_dir_private = false;
  return platform::WritePrivateFile(layout.Path(kLoginRecord), std::string(user) + "\n", w);
}

base::Error SetSSHUser(const std::string& ssh_config, std::string_view user) {
  if (!AccountName(user)) return base::Error::New("invalid guest account name");
  auto text = fileutil::ReadFile(ssh_config);
  if (!text) return text.error();
  std::string out;
  bool found = false;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::string_view t = base::TrimSpace(line);
    if (t.starts_with("User ") || t.starts_with("User\t")) {
      line = line.substr(0, line.find('U')) + "User " + std::string(user);
      found = true;
    }
    out += line + "\n";
  }
  if (!found) return base::Error::New(ssh_config + " names no login");
  platform::WriteOptions w;
  w.make_dir_private = false;
  return platform::WritePrivateFile(ssh_config, out, w);
}

std::optional<WorkAccounts> WorkAccountsFor(const guest::guestprofile::Profile* profile) {
  if (profile == nullptr || profile->username.empty()) return std::nullopt;
  WorkAccounts a{guest::guestprofile::WorkUser(profile), guest::guestprofile::BrowserUser(profile),
                 guest::guestprofile::WorkHomePath(profile), guest::guestprofile::BrowserHomePath(profile)};
  if (!AccountName(a.user) || !AccountName(a.browser)) return std::nullopt;
  return a;
}

std::string AccountScript() { return kAccountScript; }

base::Error CatchUpLogin(const base::Context& ctx, const Layout& layout, const std::string& accepted,
                         const std::string& hostname) {
  if (accepted.empty() || accepted == RecordedLogin(layout)) return {};
  base::log::Info("the guest's login is recorded anew", {{"login", accepted}});
  if (base::Error err = RecordLogin(layout, accepted)) return err;
  return WriteSeed(ctx, layout, hostname, accepted);
}

base::Error BringOverWorkUser(const base::Context& ctx, const Layout& layout, const WorkAccounts& accounts,
                              const BringOverOptions& opts) {
  auto say = [&](const std::string& line) {
    if (opts.out) opts.out(line + "\n");
  };
  const std::string login = RecordedLogin(layout);
  if (login == accounts.user) return {};
  if (login != kGuestUser) {
    // A guest whose work user is another account already: its accounts
    // are not renamed again.
    base::log::Warn("the guest's login is not the base image's account; its accounts are left as they are",
                    {{"login", login}, {"work_user", accounts.user}});
    return {};
  }
  auto fail = [&](const std::string& why) {
    return base::Error::New("无法把 Linux 环境的工作账户改为 " + accounts.user + "：" + why);
  };
  auto run = platform::RandomHex(8);
  if (!run) return fail(run.error().message());
  say("正在把 Linux 环境的工作账户改为 " + accounts.user + "…");
  const std::string unit = "workbench-accounts-" + *run;
  const std::string script_path = "/run/" + unit + ".sh";
  auto q = [](const std::string& s) { return base::ShellQuote(s); };
  // The script goes to a root-only file, then runs as a transient unit of
  // its own: the login this command came through ends before the accounts
  // change, and the unit's lines reach the console the keeper reads.
  const std::string launch =
      "set -e\n"
      "sudo -n install -m 0700 /dev/null " + q(script_path) + "\n"
      "sudo -n tee " + q(script_path) + " >/dev/null\n"
      "sudo -n systemd-run --quiet --collect --unit=" + unit +
      " --property=StandardOutput=journal+console --property=StandardError=journal+console"
      " /bin/bash " + q(script_path) + " " + q(*run) + " " + q(accounts.user) + " " + q(accounts.browser) + " " +
      q(accounts.home) + " " + q(accounts.browser_home) + " " + q(provision::StartChecks{}.stamp) + "\n";
  auto launched = InGuest(ctx, layout, "", "exec /bin/bash --noprofile --norc -c " + q(launch), 60s, kAccountScript);
  if (!launched) {
    // The login may end under the command once the run has started (its
    // processes end first): only a failure the guest reported counts.
    auto* exit = base::As<proc::ExitError>(launched.error());
    if (!exit || exit->status().code != 255) return fail(launched.error().message());
  }

  const auto until = std::chrono::steady_clock::now() + opts.limit;
  std::optional<int> status;
  std::vector<std::string> lines;
  while (!status && std::chrono::steady_clock::now() < until) {
    if (ctx.done()) return ctx.err();
    ConsoleView console = ReadConsole(layout.SerialLog(), *run);
    lines = console.lines;
    if (console.exit && *console.exit != 0) {
      status = console.exit;
      break;
    }
    // The run holds every login off while it changes the accounts; then
    // the work user's login answers (or, when the change failed, the one
    // it came through).
    for (const std::string& who : {accounts.user, login}) {
      if (auto read = InGuest(ctx, layout, who, "cat " + std::string(kStatusFile), 20s)) {
        status = StatusOf(*read, *run);
        if (status) break;
      }
    }
    if (!status) (void)ctx.wait_for(1s);
  }
  if (!status || *status != 0) {
    // What the run wrote, through whichever login is allowed now.
    std::string detail;
    for (const std::string& who : {accounts.user, login}) {
      if (auto log = InGuest(ctx, layout, who, "sudo -n tail -n 8 " + std::string(kLogFile), 20s)) {
        detail = std::string(base::TrimSpace(*log));
        break;
      }
    }
    if (detail.empty()) {
      for (const std::string& l : lines) detail += (detail.empty() ? "" : "\n") + l;
    }
    base::log::Err("the guest's work user was not set up", {{"detail", detail}});
    if (!status) return fail("未在 " + base::FormatDuration(opts.limit) + " 内完成" + (detail.empty() ? "" : "\n" + detail));
    return fail(detail.empty() ? "账户脚本以状态 " + std::to_string(*status) + " 结束" : detail);
  }

  // The guest takes the work user now: the record first (a start that
  // finds ssh.config and the seed behind it catches up), then the login
  // and the seed of the next boot.
  if (base::Error err = RecordLogin(layout, accounts.user)) return fail(err.message());
  if (base::Error err = SetSSHUser(layout.SSHConfig(), accounts.user)) return fail(err.message());
  if (base::Error err = WriteSeed(ctx, layout, opts.hostname, accounts.user)) return fail(err.message());
  say("Linux 环境的工作账户：" + accounts.user + "（" + accounts.home + "）");
  return {};
}

base::Error EnsureControlAccount(const base::Context& ctx, const Layout& layout, const std::string& work_user,
                                 const BringOverOptions& opts) {
  const std::string control(guest::guestprofile::kControlUser);
  auto fail = [&](const std::string& why) {
    return base::Error::New("无法初始化托管 Linux 环境的权限隔离账户：" + why);
  };
  if (!AccountName(work_user) || work_user == control) return fail("工作账户名无效：" + work_user);
  auto pub = fileutil::ReadFile(layout.UserKey() + ".pub");
  if (!pub) return fail(pub.error().message());
  const std::string key(base::TrimSpace(*pub));
  if (key.empty() || key.find('\n') != std::string::npos) return fail("实例的 SSH 公钥无效");
  // The instance's user key becomes tolv-ctl's only authorized key once the
  // account exists and before the SSH server allows only tolv-ctl. Its
  // password field is "*" (no password, not locked): an SSH server without
  // PAM refuses a key login into a locked account.
  const std::string install_key =
      "usermod -p '*' tolv-ctl\n"
      "install -d -m 0700 -o 1099 -g 1099 /home/tolv-ctl/.ssh\n"
      "printf '%s\\n' \"$2\" > /home/tolv-ctl/.ssh/authorized_keys.tolv-new\n"
      "chown 1099:1099 /home/tolv-ctl/.ssh/authorized_keys.tolv-new\n"
      "chmod 0600 /home/tolv-ctl/.ssh/authorized_keys.tolv-new\n"
      "mv -f /home/tolv-ctl/.ssh/authorized_keys.tolv-new /home/tolv-ctl/.ssh/authorized_keys\n";
  const std::string script = "set -eu\n" + guest::guestprofile::ControlAccountScript(install_key);
  const std::string login = RecordedLogin(layout);
  auto ran = InGuest(ctx, layout, "", "exec sudo -n /bin/sh -s " + base::ShellQuote(work_user) + " " + base::ShellQuote(key),
                     120s, script);
  if (!ran) {
    if (ctx.done()) return ctx.err();
    const auto* exit = base::As<proc::ExitError>(ran.error());
    const std::string detail = exit ? std::string(base::TrimSpace(exit->stderr_tail())) : "";
    base::log::Err("the guest's control account was not set up",
                   {{"error", ran.error().message()}, {"detail", detail}});
    return fail(detail.empty() ? ran.error().message() : detail);
  }
  // The SSH server listens again a moment after its reload: the control
  // account's login is tried until it answers, so that what comes next
  // (the shares, the start script) finds the server listening.
  base::Error answered;
  const auto until = std::chrono::steady_clock::now() + 30s;
  do {
    auto who = InGuest(ctx, layout, control, "id -un", 20s);
    answered = who ? (base::TrimSpace(*who) == control ? base::Error() : base::Error::New("the login is " + *who))
                   : who.error();
    if (!answered || ctx.done()) break;
  } while (!ctx.wait_for(1s) && std::chrono::steady_clock::now() < until);
  if (answered) return fail("tolv-ctl 无法登录：" + answered.message());
  if (login != control) {
    if (base::Error err = RecordLogin(layout, control)) return fail(err.message());
    if (base::Error err = SetSSHUser(layout.SSHConfig(), control)) return fail(err.message());
    if (base::Error err = WriteSeed(ctx, layout, opts.hostname, control)) return fail(err.message());
  }
  if (opts.out) opts.out("Linux 环境的控制账户：" + control + "（工作账户 " + work_user + "）\n");
  return {};
}

base::Error SetUpGuestAccounts(const base::Context& ctx, const Layout& layout,
                               const std::optional<WorkAccounts>& accounts, bool managed_host,
                               const BringOverOptions& opts) {
  // A guest that logs in as the control account has had its accounts
  // brought over before the control account took the login.
  if (accounts && RecordedLogin(layout) != guest::guestprofile::kControlUser) {
    if (base::Error err = BringOverWorkUser(ctx, layout, *accounts, opts)) return err;
  }
  if (!managed_host) return {};
  return EnsureControlAccount(ctx, layout, accounts ? accounts->user : std::string(kGuestUser), opts);
}

}  // namespace tolv::vm::instance
