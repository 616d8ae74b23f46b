#include "internal/network/accountnet/routing.h"

#include "internal/foundation/base/text.h"

namespace tolv::network::accountnet {

namespace {

using base::ShellQuote;

std::string WithNewline(std::string_view s) {
  std::string out(s);
  if (!out.empty() && !out.ends_with('\n')) out.push_back('\n');
  return out;
}

std::string UserExports(const std::string& user, const std::string& home) {
  return "export HOME=" + ShellQuote(home) + " USER=" + ShellQuote(user) +
         " LOGNAME=" + ShellQuote(user) + "\n";
}

constexpr std::string_view kToTarget =
    "exec setpriv --reuid=\"$TOLV_TARGET_UID\" --regid=\"$TOLV_TARGET_GID\" --init-groups "
    "--no-new-privs /bin/bash -c ";
// Back to the caller of sudo, who may use sudo no more: a command inside an
// account's namespace has no way back into the guest's own network (links
// open through the account opener service instead).
constexpr std::string_view kToSudoCaller =
    "exec setpriv --reuid=\"$SUDO_UID\" --regid=\"$SUDO_GID\" --init-groups --no-new-privs "
    "/bin/bash -c ";

}  // namespace

std::string ResolverMask() {
  return "set -eu\n"
         "mount --make-rprivate /\n"
         "for s in /run/systemd/resolve/io.systemd.Resolve /run/nscd/socket "
         "/run/dbus/system_bus_socket; do\n"
         "  if [ -S \"$s\" ]; then mount --bind /dev/null \"$s\"; fi\n"
         "done\n";
}

std::string CommandRunner() {
  return "cmd=\"$ROUTE_COMMAND\"\n"
         "unset ROUTE_COMMAND SUDO_COMMAND SUDO_UID SUDO_GID SUDO_USER\n"
         "exec /bin/bash -c \"$cmd\"\n";
}

std::string WrapAccountNamespaceForUser(std::string_view prefix, std::string_view setup,
                                        const std::string& command, const std::string& user,
                                        const std::string& home) {
  std::string inner = ResolverMask() + WithNewline(setup);
  if (!user.empty()) {
    const std::string u = ShellQuote(user);
    inner += UserExports(user, home) + std::string(kToTarget) + ShellQuote(CommandRunner());
    return "exec env TOLV_TARGET_UID=$(id -u " + u + ") TOLV_TARGET_GID=$(id -g " + u +
           ") ROUTE_COMMAND=" + ShellQuote(command) +
           " sudo -n --preserve-env=TOLV_TARGET_UID,TOLV_TARGET_GID,ROUTE_COMMAND,HOME,USER,"
           "LOGNAME,TERM " +
           std::string(prefix) + " /bin/bash -c " + ShellQuote(inner);
  }
  inner += std::string(kToSudoCaller) + ShellQuote(CommandRunner());
  return "exec env ROUTE_COMMAND=" + ShellQuote(command) +
         " sudo -n --preserve-env=ROUTE_COMMAND,HOME,USER,LOGNAME,TERM " + std::string(prefix) +
         " /bin/bash -c " + ShellQuote(inner);
}

std::string WrapOfflineAccountNamespaceForUser(const std::string& command,
                                               const std::string& user, const std::string& home) {
  const std::string mask_run = ResolverMask() + CommandRunner();
  if (user.empty()) {
    return "ROUTE_COMMAND=" + ShellQuote(command) + "\n"
           "export ROUTE_COMMAND\n"
           "if [ \"$(id -u)\" = 0 ] && unshare -nm true 2>/dev/null; then\n"
           "  exec unshare -nm /bin/bash -c " + ShellQuote(mask_run) + "\n"
           "fi\n"
           "if command -v sudo >/dev/null 2>&1 && sudo -n unshare -nm setpriv "
           "--reuid=\"$(id -u)\" --regid=\"$(id -g)\" --init-groups --no-new-privs true "
           "2>/dev/null; then\n"
           "  exec sudo -n --preserve-env=ROUTE_COMMAND,HOME,USER,LOGNAME,TERM unshare -nm "
           "/bin/bash -c " +
           ShellQuote(ResolverMask() + std::string(kToSudoCaller) + ShellQuote(CommandRunner())) +
           "\n"
           "fi\n"
           "exec unshare -Urnm /bin/bash -c " + ShellQuote(mask_run) + "\n";
  }
  const std::string u = ShellQuote(user);
  return "TOLV_TARGET_UID=$(id -u " + u + ")\n"
         "TOLV_TARGET_GID=$(id -g " + u + ")\n"
         "ROUTE_COMMAND=" + ShellQuote(command) + "\n"
         "export TOLV_TARGET_UID TOLV_TARGET_GID ROUTE_COMMAND\n"
         "if command -v sudo >/dev/null 2>&1 && sudo -n unshare -nm setpriv "
         "--reuid=\"$TOLV_TARGET_UID\" --regid=\"$TOLV_TARGET_GID\" --init-groups --no-new-privs "
         "true 2>/dev/null; then\n"
         "  exec sudo -n --preserve-env=TOLV_TARGET_UID,TOLV_TARGET_GID,ROUTE_COMMAND,TERM "
         "unshare -nm /bin/bash -c " +
         ShellQuote(ResolverMask() + UserExports(user, home) + std::string(kToTarget) +
                    ShellQuote(CommandRunner())) +
         "\n"
         "fi\n"
         "exec sudo -n -u " + u + " -H --preserve-env=ROUTE_COMMAND,TERM -- setpriv "
         "--no-new-privs unshare -Urnm /bin/bash -c " +
         ShellQuote(ResolverMask() + UserExports(user, home) + CommandRunner()) + "\n";
}

std::string TimeZoneFragment(const std::string& zone) {
  return "(\n"
         "  envfile=/etc/workbench/environment\n"
         "  if [ ! -e \"$envfile\" ] && [ -e /etc/tolv/environment ]; then "
         "envfile=/etc/tolv/environment; fi\n"
         "  if [ -e \"$envfile\" ] && tmp=$(mktemp /run/account-environment.XXXXXX); then\n"
         "    { grep -v '^TZ=' \"$envfile\" || true; printf 'TZ=%s\\n' " + ShellQuote(zone) +
         "; } >\"$tmp\" &&\n"
         "      chown --reference=\"$envfile\" \"$tmp\" && chmod --reference=\"$envfile\" \"$tmp\" "
         "&&\n"
         "      mount --bind \"$tmp\" \"$envfile\" || true\n"
         "    rm -f \"$tmp\"\n"
         "  fi\n"
         ") 2>/dev/null || true";
}

base::Result<std::string> Routing::RouteSelected(const base::Context& ctx,
                                                 const std::string& command,
                                                 const accounts::claudeaccounts::ClaudeAccount& account) {
  if (base::Error err = nets_.EnsureAccountNetwork(ctx, account.id, account.proxy_node_id))
    return base::Fail(err);
  const std::string opener = std::string(kOpenerDir) + account.id + "/open";
  std::string zone = core_.region_zone ? core_.region_zone(account.proxy_node_id) : "";
  std::string tz = zone.empty() ? "" : " TZ=" + ShellQuote(zone);
  std::string setup = zone.empty() ? "" : TimeZoneFragment(zone);
  std::string cmd = "export ACCOUNT_BROWSER=" + opener + " BROWSER=" + opener + tz + "; " + command;
  const std::string prefix = "ip netns exec net-" + account.id + " unshare -m";
  if (core_.managed_host && core_.managed_host() && core_.work_identity) {
    auto [user, home] = core_.work_identity();
    return WrapAccountNamespaceForUser(prefix, setup, cmd, user, home);
  }
  return WrapAccountNamespaceForUser(prefix, setup, cmd, "", "");
}

base::Result<std::string> Routing::RouteAccountCommand(const base::Context& ctx,
                                                       std::string_view account_id,
                                                       const std::string& command) {
  accounts::claudeaccounts::ClaudeAccount account;
  if (!account_id.empty()) {
    if (!core_.account_for_route) return base::Fail("账号记录已变化，请重新选择账号");
    auto found = core_.account_for_route(account_id);
    if (!found) return base::Fail(found.error());
    account = std::move(*found);
  }
  std::string cmd = command;
  if (account.browser_profile) {
    // The desktop instance id comes from the record: quoted like any other
    // spliced value.
    cmd = "export LOGIN_OWNER=" + ShellQuote(account.desktop_instance_id) +
          " ACCOUNT_BROWSER=" + std::string(kDesktopAuthBrowser) + "; " + command;
  } else if (!account.source.empty()) {
    cmd = "export LOGIN_OWNER=" + account.id + "; " + command;
  }
  if (!account.proxy_node_id.empty()) return RouteSelected(ctx, cmd, account);
  return core_.wrap_as_work_user ? core_.wrap_as_work_user(cmd) : cmd;
}

std::string Routing::WrapOfflineAccountCommand(const std::string& command) {
  if (core_.managed_host && core_.managed_host() && core_.work_identity) {
    auto [user, home] = core_.work_identity();
    return WrapOfflineAccountNamespaceForUser(command, user, home);
  }
  return WrapOfflineAccountNamespaceForUser(command, "", "");
}

base::Error SetAccountNode(AccountNetworks& nets, const NodeChangeChecks& checks,
                           accounts::claudeaccounts::ClaudeAccountList& list,
                           const accounts::claudeaccounts::ClaudeAccountInput& input) {
  accounts::claudeaccounts::ClaudeAccount* a = list.Find(input.id);
  if (!a || input.action != "update" || checks.container)
    return base::Error::New("当前环境不支持账号出口");
  if (!input.proxy_node_id) return {};
  const std::string node = *input.proxy_node_id;
  if (!node.empty())
    if (base::Error err = nets.ValidateAccountNode(node)) return err;
  if (node == a->proxy_node_id && !a->desktop_dedicated_network) return {};
  for (const accounts::claudeaccounts::TerminalSummary& t : checks.terminals)
    if (t.claude_account_id == a->id && !t.closed)
      return base::Error::New("请先关闭该账号的终端，再切换出口");
  if (auto it = checks.active_runs.find(a->id); it != checks.active_runs.end() && it->second > 0)
    return base::Error::New("请等待该账号的手机任务结束后再切换出口");
  if (checks.vm_running) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    base::Result<bool> stopped = checks.desktops_stopped
                                     ? checks.desktops_stopped(ctx, list, *a)
                                     : base::Result<bool>(base::Fail("desktop state unknown"));
    if (!stopped) {
      cancel();
      return base::Error::New("无法确认账号 Desktop 状态，暂未更改出口");
    }
    if (!*stopped) {
      cancel();
      return base::Error::New(a->browser_profile ? "请先关闭账号浏览器和 Desktop。"
                                                 : "请先关闭该账号的 Desktop，再切换出口");
    }
    if (!a->proxy_node_id.empty()) {
      base::Error idle = nets.CheckAccountNetworkIdle(ctx, a->id, "无法确认账号进程状态，暂未更改出口",
                                                      "该账号仍有后台进程，请结束后再切换出口");
      cancel();
      if (idle) return idle;
    } else {
      cancel();
    }
  }
  a->proxy_node_id = node;
  a->desktop_dedicated_network = false;
  return {};
}

base::Error SetLoginDraftNode(AccountNetworks& nets, const DraftRegistry& registry,
                              std::string_view login, std::string_view node) {
  auto list = registry.load();
  if (!list) return list.error();
  if (login.empty() || login != list->pending_login)
    return base::Error::New("新增账号授权已结束，请刷新");
  if (!node.empty())
    if (base::Error err = nets.ValidateAccountNode(node)) return err;
  if (node == list->pending_proxy_node) return {};
  if (registry.login_active && registry.login_active(login))
    return base::Error::New("已有授权正在进行，请先完成或取消");
  list->pending_proxy_node = std::string(node);
  return registry.save(*list);
}

}  // namespace tolv::network::accountnet
