#include "internal/accounts/claudeaccounts/routes.h"

#include <set>

#include "internal/foundation/base/text.h"
#include "internal/accounts/claudeaccounts/browsers.h"
#include "internal/accounts/claudeaccounts/guest_reports.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::accounts::claudeaccounts {

using namespace std::chrono_literals;

namespace {

void Conflict(web::ResponseWriter& w, const base::Error& err) {
  web::Error(w, err.message(), 409);
}

// Holds a lock until destroyed.
struct Held {
  std::optional<Release> release;
  ~Held() { Drop(); }
  // Releases the lock now.
  void Drop() {
    if (release) (*release)();
    release.reset();
  }
};

const base::Error& ErrBusy() {
  return base::Sentinel<ErrBusy>("环境正在处理其他操作，请稍后重试");
}

// Drops the account's desktop label and recomputes whether the default
// desktop comes back.
void AfterRemoval(ClaudeAccountList& list) {
  if (DesktopCount(list) == 0) list.default_desktop_removed = false;
}

}  // namespace

// ---- Removal ----------------------------------------------------------------------

void Accounts::DiscardUnusedClaudeProfile(const base::Context& ctx, std::string_view profile) {
  (void)ctx;  // the caller's values only; its cancellation does not end the discard
  if (!ValidClaudeID(profile)) return;
  if (!Flags().ready && !VMRunning()) return;
  auto [c, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto out = RunGuest(c, "exec " + std::string(kAccountProgram) + " discard-login " +
                             std::string(profile),
                      nullptr);
  cancel();
  if (!out)
    eventlog::Log("warn", "accounts",
                  "discard unused claude login profile failed: " + out.error().message());
}

base::Result<ClaudeAccount> Accounts::AccountForRoute(std::string_view id) {
  std::lock_guard lock(m_.mu);
  auto list = Load();
  if (!list) return base::Fail(list.error());
  if (id.empty()) return ClaudeAccount{};
  if (const ClaudeAccount* a = list->Find(id)) return *a;
  if (id == list->pending_login) {
    ClaudeAccount pending;
    pending.id = std::string(id);
    pending.proxy_node_id = list->pending_proxy_node;
    return pending;
  }
  return base::Fail("账号记录已变化，请重新选择账号");
}

base::Result<bool> Accounts::AccountDesktopsStopped(const base::Context& ctx,
                                                    const ClaudeAccountList& list,
                                                    const ClaudeAccount& account) {
  std::vector<std::string> units;
  const std::string instance =
      account.desktop_instance_id.empty() ? account.id : account.desktop_instance_id;
  units.push_back("desktop-" + instance + ".service");
  if (instance == "default" ||
      (list.restored_default && list.restored_default->account_id == account.id))
    units.push_back("desktop-session.service");
  std::string script = "systemctl show --property=ActiveState --value";
  for (const std::string& u : units) script += " " + u;
  auto out = RunGuest(ctx, script, nullptr);
  if (!out) return base::Fail(out.error());
  size_t answers = 0;
  for (std::string_view rest = *out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    ++answers;
    if (line != "inactive" && line != "failed") return false;
  }
  if (answers < units.size()) return base::Fail("desktop unit state incomplete");
  return true;
}

base::Error Accounts::CancelClaudeDraft(std::string_view id) {
  if (!ValidClaudeID(id)) return base::Error::New("未找到待撤销的账号");
  Held op;
  if (core_.try_op) {
    op.release = core_.try_op();
    if (!op.release) return ErrBusy();
  }
  std::string discard;
  {
    std::lock_guard lock(m_.mu);
    auto list = Load();
    if (!list) return list.error();
    const ClaudeAccount* a = list->Find(id);
    if (!a) return {};
    if (!a->email.empty()) return base::Error::New("已绑定的账号可以暂停参与分配，不能撤销添加");
    if (m_.refreshing.contains(std::string(id)))
      return base::Error::New("账号状态检查尚未结束，请稍后重试");
    for (const TerminalSummary& t : Terminals()) {
      if (t.claude_account_id == id && !t.closed)
        return base::Error::New("请先结束该账号的登录或工作终端，再撤销添加");
    }
    if (!Container() && VMRunning()) {
      auto state = UnitState(id, 4s, base::Context::Background());
      if (!state) return base::Error::New("无法确认 Desktop 已关闭，请重新连接环境后再撤销账号");
      if (*state != "inactive" && *state != "failed")
        return base::Error::New(a->browser_profile ? "请先关闭账号浏览器和 Desktop。"
                                                   : "请先关闭该账号的 Desktop，再撤销添加");
    }
    const ClaudeAccount removed = *a;
    if (!removed.desktop_instance_id.empty()) list->desktop_labels.erase(removed.desktop_instance_id);
    std::erase_if(list->accounts, [&](const ClaudeAccount& x) { return x.id == removed.id; });
    AfterRemoval(*list);
    if (base::Error err = Save(*list)) return err;
    m_.attempted.erase(removed.id);
    if (!removed.proxy_node_id.empty() && core_.stop_account_network_link)
      core_.stop_account_network_link(removed.id);
    discard = GuestID(removed);
  }
  op.Drop();
  DiscardUnusedClaudeProfile(base::Context::Background(), discard);
  return {};
}

base::Error Accounts::DeleteClaudeAccount(const base::Context& ctx, std::string_view id) {
  if (!ValidClaudeID(id)) return base::Error::New("未找到待删除的账号");
  Held op;
  if (core_.try_op) {
    op.release = core_.try_op();
    if (!op.release) return ErrBusy();
  }
  std::unique_lock lock(m_.mu);
  for (;;) {
    auto list = Load();
    if (!list) return list.error();
    const ClaudeAccount* a = list->Find(id);
    if (!a) return {};
    const std::string subject = Subject(*a);
    if (auto it = m_.usage_active.find(subject); !subject.empty() && it != m_.usage_active.end()) {
      std::shared_ptr<Flight> call = it->second;
      lock.unlock();
      if (!call->Wait(ctx)) return base::Error::New("账号状态检查尚未结束，请稍后重试");
      lock.lock();
      continue;
    }
    if (m_.refreshing.contains(std::string(id)))
      return base::Error::New("账号状态检查尚未结束，请稍后重试");
    for (const TerminalSummary& t : Terminals()) {
      if (t.claude_account_id == id && !t.closed)
        return base::Error::New("请先结束该账号的登录或工作终端，再删除账号");
    }
    if (core_.active_account_runs) {
      auto runs = core_.active_account_runs();
      if (auto it = runs.find(std::string(id)); it != runs.end() && it->second > 0)
        return base::Error::New("请等待该账号的 CLI 任务结束后再删除账号");
    }
    if (!Container() && VMRunning()) {
      auto [c, cancel] = base::WithTimeout(ctx, 5s);
      auto stopped = AccountDesktopsStopped(c, *list, *a);
      if (!stopped) {
        cancel();
        return base::Error::New("无法确认 Desktop 已关闭，请重新连接环境后再删除账号");
      }
      if (!*stopped) {
        cancel();
        return base::Error::New(a->browser_profile ? "请先关闭账号浏览器和 Desktop。"
                                                   : "请先关闭该账号的 Desktop，再删除账号");
      }
      if (!a->proxy_node_id.empty() && core_.check_account_network_idle) {
        base::Error busy = core_.check_account_network_idle(
            c, id, "无法确认账号进程状态，暂未删除账号", "该账号仍有后台进程，请结束后再删除账号");
        if (busy) {
          cancel();
          return busy;
        }
      }
      cancel();
    }
    const ClaudeAccount removed = *a;
    if (list->restored_default && list->restored_default->account_id == removed.id)
      list->restored_default->account_id.clear();
    std::erase_if(list->accounts, [&](const ClaudeAccount& x) { return x.id == removed.id; });
    if (!removed.email.empty()) list->DismissDefault(subject);
    if (!removed.desktop_instance_id.empty() && removed.desktop_instance_id != "default") {
      list->desktop_labels.erase(removed.desktop_instance_id);
      std::erase_if(list->desktop_redirects, [&](const auto& kv) {
        return kv.first == removed.desktop_instance_id || kv.second == removed.desktop_instance_id;
      });
    }
    AfterRemoval(*list);
    if (base::Error err = Save(*list)) return err;
    m_.attempted.erase(removed.id);
    m_.notices.erase(removed.id);
    if (m_.last_pick == removed.id) m_.last_pick.clear();
    std::erase_if(m_.recent, [&](const auto& kv) { return kv.second.id == removed.id; });
    if (!removed.proxy_node_id.empty() && core_.stop_account_network_link)
      core_.stop_account_network_link(removed.id);
    return {};
  }
}

// ---- The routes --------------------------------------------------------------------------

void Routes::List(web::ResponseWriter& w, web::Request& r) {
  Accounts& a = *accounts_;
  if (url::QueryValue(r.raw_query, "panel") == "visible") {
    std::lock_guard lock(a.manager().mu);
    if (a.manager().panel_running) a.manager().panel_until = a.Now() + 30s;
  }
  auto view = a.ClaudePanelView(r.ctx);
  if (!view) {
    webjson::RequestError(w, view.error());
    return;
  }
  webjson::JSONReply(w, view->panel);
  a.PollClaudeAccounts(view->list);
}

namespace {

// update and scheduling: false when the request ended while waiting (no
// reply is written then).
bool UpdateOrSchedule(Accounts& a, const web::Request& r, const ClaudeAccountInput& in,
                      base::Error& result, Held& op) {
  if (in.proxy_node_id && a.core().wait_op) {
    op.release = a.core().wait_op(r.ctx);
    if (!op.release) return false;
  }
  Manager& m = a.manager();
  std::unique_lock lock(m.mu);
  for (;;) {
    auto list = a.Load();
    if (!list) {
      result = list.error();
      return true;
    }
    if (in.proxy_node_id) {
      if (const ClaudeAccount* acc = list->Find(in.id)) {
        const std::string subject = Subject(*acc);
        if (auto it = m.usage_active.find(subject);
            !subject.empty() && it != m.usage_active.end()) {
          std::shared_ptr<Flight> call = it->second;
          lock.unlock();
          if (!call->Wait(r.ctx)) {
            op.Drop();
            return false;
          }
          lock.lock();
          continue;
        }
      }
    }
    if (in.action == "scheduling") {
      if (!in.scheduling || !in.scheduling->Valid()) {
        result = base::Error::New("请选择有效的调度模式和切换授权");
        return true;
      }
      list->scheduling = *in.scheduling;
      if (in.order) {
        if (in.order->size() != list->accounts.size()) {
          result = base::Error::New("账号列表已变化，请刷新后排序");
          return true;
        }
        std::vector<ClaudeAccount> ordered;
        std::set<std::string> seen;
        for (const std::string& id : *in.order) {
          const ClaudeAccount* acc = list->Find(id);
          if (!acc || !seen.insert(id).second) {
            result = base::Error::New("账号顺序无效");
            return true;
          }
          ordered.push_back(*acc);
        }
        list->accounts = std::move(ordered);
      }
    } else {
      if (base::Error err = Change(*list, in)) {
        result = err;
        return true;
      }
      if (in.proxy_node_id) {
        if (base::Error err = a.SetAccountNode(*list, in)) {
          result = err;
          return true;
        }
      }
    }
    result = a.Save(*list);
    return true;
  }
}

}  // namespace

void Routes::Mutate(web::ResponseWriter& w, web::Request& r) {
  Accounts& a = *accounts_;
  ClaudeAccountInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  base::Error err;
  Held op;  // held until the reply is written (update and scheduling with a node)
  if (in.action == "join") {
    err = a.JoinClaudeDefault(r.ctx, in.identity);
  } else if (in.action == "cancel") {
    err = a.CancelClaudeDraft(in.id);
  } else if (in.action == "delete") {
    err = a.DeleteClaudeAccount(r.ctx, in.id);
  } else if (in.action == "update" || in.action == "scheduling") {
    if (!UpdateOrSchedule(a, r, in, err, op)) return;
  } else if (in.action == "refresh" || in.action == "refresh_default") {
    err = a.RefreshClaudeUsage(r.ctx, in);
  } else if (in.action == "usage_panel") {
    auto view = a.ClaudePanelView(r.ctx);
    if (!view) {
      webjson::RequestError(w, view.error());
      return;
    }
    a.StartClaudePanelUsage(view->list);
    {
      std::lock_guard lock(a.manager().mu);
      view->panel.usage_panel_running = a.manager().panel_running;
    }
    webjson::JSONReply(w, view->panel);
    return;
  } else {
    err = base::Error::New("未知 Claude 账号操作");
  }
  if (err) {
    Conflict(w, err);
    return;
  }
  List(w, r);
}

void Routes::NewAccountBrowser(web::ResponseWriter& w, web::Request& r) {
  Accounts& a = *accounts_;
  AccountBrowserInput in;
  if (!webjson::ReadJSON(w, r, in)) return;
  if (a.Container()) {
    web::Error(w, "此环境尚未支持账号浏览器", 501);
    return;
  }
  Held op;
  if (a.core().try_op) {
    op.release = a.core().try_op();
    if (!op.release) {
      web::Error(w, ErrBusy().message(), 409);
      return;
    }
  }
  // The reply is written after the accounts lock is released.
  base::Result<DesktopEntry> entry = [&]() -> base::Result<DesktopEntry> {
    std::lock_guard lock(a.manager().mu);
    auto list = a.Load();
    if (!list) return base::Fail(list.error());
    auto instance = a.ConfigureAccountBrowser(r.ctx, *list, in.account_id, in.label,
                                              in.proxy_node_id);
    if (!instance) return base::Fail(instance.error());
    if (base::Error err = a.Save(*list)) return base::Fail(err);
    return DesktopEntryOf(*list, *instance);
  }();
  if (!entry) {
    webjson::RequestError(w, entry.error());
    return;
  }
  webjson::JSONReply(w, *entry);
}

}  // namespace tolv::accounts::claudeaccounts
