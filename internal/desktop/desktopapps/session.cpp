#include "internal/desktop/desktopapps/session.h"

#include <span>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/desktop/desktopapps/route.h"
#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/guest/guestpayload/payload.h"
#include "internal/foundation/usererror/failure_texts.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::desktop::desktopapps {

namespace {

constexpr auto kSupportLimit = std::chrono::seconds(30);
constexpr auto kSessionLimit = std::chrono::seconds(100);
constexpr auto kSupportStopLimit = std::chrono::seconds(5);

bool AppInstanceID(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Error RunOverSSH(const SessionCore& core, const base::Context& ctx, const std::string& command,
                       std::string_view input, std::string& output) {
  if (!core.ssh_target || !core.ssh_command) return base::Error::New("environment is not running");
  auto target = core.ssh_target();
  if (!target) return target.error();
  auto cmd = core.ssh_command({"-T", *target, "--", command});
  if (!cmd) return cmd.error();
  return claudedesktop::RunCollecting(ctx, std::move(*cmd), input, {}, output);
}

}  // namespace

std::string_view SessionScript() { return AppGuestFile("session.sh"); }

std::string SupportCommand(std::string_view id, bool managed_host) {
  const std::string user = managed_host ? "tolv-ctl" : "tolv";
  const std::string home = "/home/" + user;
  return "sudo systemd-run --quiet --pipe --wait --collect --unit=desktop-app-support-" +
         std::string(id) + " --property=User=" + user +
         " --property=RuntimeMaxSec=30 --property=KillMode=control-group --setenv=HOME=" + home +
         " --working-directory=" + (managed_host ? std::string("/") : home) + " /bin/bash -se";
}

std::string SessionCommand(std::string_view id, std::string_view action) {
  return "exec /bin/bash -c " + base::ShellSingleQuote(claudedesktop::WithSessionLibrary(SessionScript())) + " -- " +
         base::ShellQuote(id) + " " + base::ShellQuote(action);
}

base::Error RunDesktopAppSupport(const SessionCore& core, const base::Context& parent,
                                 const desktopAppTarget& t) {
  if (!AppInstanceID(t.id)) return base::Error::New("invalid application id");
  auto [ctx, cancel] = base::WithTimeout(parent, kSupportLimit);
  std::string command = SupportCommand(t.id, core.is_managed_host && core.is_managed_host());
  std::string script = core.support_script ? core.support_script()
                                           : guest::guestpayload::DesktopAppSupportScript();
  if (core.linux_template) {
    auto c = core.linux_template(command);
    if (!c) return c.error();
    command = std::move(*c);
    auto s = core.linux_template(script);
    if (!s) return s.error();
    script = std::move(*s);
  }
  std::string output;
  base::Error err = RunOverSSH(core, ctx, command, script, output);
  const bool ended = ctx.done();
  base::Error cause = ctx.err();
  cancel();
  if (!err) return {};
  if (ended) {
    if (core.guest) {
      auto [stop, stop_cancel] = base::WithTimeout(base::Context::Background(), kSupportStopLimit);
      (void)core.guest(stop, "sudo systemctl stop desktop-app-support-" + t.id + ".service");
      stop_cancel();
    }
    return cause;
  }
  return usererror::ExecutionFailure("准备 " + t.app.title, err, output);
}

base::Error RunDesktopApp(const SessionCore& core, const base::Context& parent, std::string_view action,
                          std::string_view input, const desktopAppTarget& t) {
  // Both arguments are checked words, and quoted all the same.
  if (!AppInstanceID(t.id) || (action != "start" && action != "stop")) {
    return usererror::ExecutionFailure("操作 " + t.app.title, base::Error::New("invalid request"), "");
  }
  auto [ctx, cancel] = base::WithTimeout(parent, kSessionLimit);
  std::string output;
  base::Error err = RunOverSSH(core, ctx, SessionCommand(t.id, action), input, output);
  const bool ended = ctx.done();
  base::Error cause = ctx.err();
  cancel();
  if (!err) return {};
  if (ended) return cause;
  if (output.find("应用尚未安装") != std::string::npos) {
    return usererror::Text("请先安装 " + t.app.title, {});
  }
  if (output.find("应用程序缺失") != std::string::npos) {
    return usererror::Text(t.app.title + " 的程序缺失，请点击“更新 / 修复安装”", {});
  }
  return usererror::ExecutionFailure("操作 " + t.app.title, err, output);
}

base::Error RunDesktopAppSession(const SessionCore& core, const base::Context& ctx,
                                 std::string_view action, const desktopAppTarget& t) {
  if (action != "start") return RunDesktopApp(core, ctx, "stop", {}, t);
  if (base::Error err = RunDesktopAppSupport(core, ctx, t)) return err;
  if (!core.desktop_key) return usererror::Text("请先登录 Tolv，再打开 Claude Desktop", {});
  auto key = core.desktop_key();
  if (!key) return key.error();
  // The key lives in this buffer only and is wiped when it goes.
  crypto::SecureBytes secret = std::move(*key);
  return RunDesktopApp(core, ctx, "start", secret.view(), t);
}

}  // namespace tolv::desktop::desktopapps
