// Account browsers: a browser in the guest that belongs to one independent
// Claude account, in that account's own desktop instance.
#include "internal/accounts/claudeaccounts/browsers.h"

#include "internal/foundation/base/text.h"
#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::accounts::claudeaccounts {

using namespace std::chrono_literals;

base::Error Accounts::ValidateAccountNode(std::string_view node) {
  if (core_.validate_account_node) return core_.validate_account_node(node);
  return base::Error::New("代理节点无效，请重新选择");
}

base::Error Accounts::SetAccountNode(ClaudeAccountList& list, const ClaudeAccountInput& input) {
  if (core_.set_account_node) return core_.set_account_node(list, input);
  if (input.action != "update" || Container()) return base::Error::New("当前环境不支持账号出口");
  const std::string node = input.proxy_node_id.value_or("");
  if (!node.empty()) return ValidateAccountNode(node);
  ClaudeAccount* a = list.Find(input.id);
  if (!a) return base::Error::New("未找到 Claude 账号，请刷新面板");
  a->proxy_node_id.clear();
  a->desktop_dedicated_network = false;
  return {};
}

base::Result<std::string> Accounts::ConfigureAccountBrowser(const base::Context& ctx,
                                                            ClaudeAccountList& list,
                                                            std::string_view account_id,
                                                            std::string_view label,
                                                            std::string_view node) {
  std::string id(account_id);
  if (id.empty()) {
    const std::string trimmed(base::TrimSpace(label));
    if (!ValidClaudeLabel(trimmed))
      return base::Fail("请填写账号浏览器名称，最多 64 个字符，不能含控制字符");
    if (!node.empty()) {
      if (base::Error err = ValidateAccountNode(node)) return base::Fail(err);
    }
    id = NewClaudeID();
    if (list.Find(id) || list.pending_login == id) return base::Fail("账号浏览器标识冲突，请重试");
    ClaudeAccount a;
    a.id = id;
    a.label = trimmed;
    a.source = "managed";
    a.status = "signed_out";
    a.proxy_node_id = std::string(node);
    list.accounts.push_back(std::move(a));
  }
  ClaudeAccount* a = list.Find(id);
  if (!a || a->source != "managed" || a->desktop_instance_id == "default" ||
      a->desktop_dedicated_network)
    return base::Fail("请使用独立账号和账号出口创建浏览器");
  if (a->browser_profile) return a->desktop_instance_id;
  if (ClaudeLoginActive(id)) return base::Fail("请先结束该账号的登录，再启用账号浏览器");
  auto entry = CreateDesktop(list, id);
  if (!entry) return base::Fail(entry.error());
  if (VMRunning()) {
    auto state = UnitState(entry->id, 5s, ctx);
    if (!state) return base::Fail("无法确认账号窗口状态，暂未启用账号浏览器");
    if (*state != "failed" && *state != "inactive")
      return base::Fail("请先关闭该账号的 Desktop，再启用账号浏览器");
  }
  a = list.Find(id);
  a->browser_profile = true;
  return a->desktop_instance_id;
}

base::Error Accounts::CheckAccountBrowserNode(const base::Context& ctx, std::string_view node) {
  const base::Error unusable = base::Error::New("账号出口不可用，请检查节点或确认切换出口。");
  if (!core_.check_account_node) return unusable;
  auto [c, cancel] = base::WithTimeout(ctx, 24s);
  base::Error err = core_.check_account_node(c, node);
  cancel();
  return err ? base::WithCause(unusable.message(), err) : base::Error{};
}

base::Error Accounts::OpenAccountBrowserPage(const base::Context& ctx, const std::string& url,
                                             const ClaudeAccount& account) {
  if (!account.browser_profile) return base::Error::New("此账号没有独立浏览器配置");
  if (!core_.change_account_desktop)
    return base::Error::New(webjson::NotBuiltText("环境桌面与音频"));
  if (base::Error err =
          core_.change_account_desktop(ctx, account.desktop_instance_id, "browser", account))
    return err;
  // Without a page the browser is only opened: there is no address to send.
  if (url.empty()) return {};
  return SendAccountBrowser(ctx, url, account);
}

base::Error Accounts::SendAccountBrowser(const base::Context& ctx, const std::string& url,
                                         const ClaudeAccount& account) {
  if (!account.browser_profile || !ValidClaudeID(account.desktop_instance_id))
    return base::Error::New("账号浏览器配置无效");
  const base::Error failed = base::Error::New("账号浏览器未能打开页面，请确认配置已打开。");
  if (!core_.ssh_target || !core_.ssh_command) return failed;
  auto target = core_.ssh_target();
  if (!target) return base::WithCause(failed.message(), target.error());
  const std::string line = "exec /usr/local/lib/desktop-auth-browser.py --account-id " +
                           account.desktop_instance_id + " --stdin";
  const std::string wrapped = core_.wrap_as_work_user ? core_.wrap_as_work_user(line) : line;
  auto cmd = core_.ssh_command({"-T", *target, "--", wrapped});
  if (!cmd) return base::WithCause(failed.message(), cmd.error());
  cmd->in = proc::Input::Data(url + "\n");
  auto [c, cancel] = base::WithTimeout(ctx, 10s);
  auto out = proc::Run(c, std::move(*cmd));
  cancel();
  if (!out) return base::WithCause(failed.message(), out.error());
  return {};
}

}  // namespace tolv::accounts::claudeaccounts
