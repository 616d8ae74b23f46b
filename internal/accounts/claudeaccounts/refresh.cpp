// Login refresh and confirmation: a reading of one login profile brought
// into the registry, the pending login turned into an account, and the
// panel's login notice.
#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/claudeaccounts/guest_reports.h"
#include "internal/foundation/eventlog/store.h"

namespace tolv::accounts::claudeaccounts {

using namespace std::chrono_literals;

namespace {

constexpr auto kAttemptGap = 60s;

const base::Error& ErrRefreshCancelled() {
  return base::Sentinel<ErrRefreshCancelled>("账号状态检查已取消");
}

}  // namespace

bool Accounts::ClaudeLoginActive(std::string_view account_id) {
  for (const TerminalSummary& t : Terminals()) {
    if (t.kind == "claude-login" && t.claude_account_id == account_id && !t.closed) return true;
  }
  return false;
}

std::shared_ptr<Flight> Accounts::ClaimLocked(const std::string& id) {
  m_.attempted[id] = Now();
  auto refresh = std::make_shared<Flight>();
  m_.refreshing[id] = refresh;
  return refresh;
}

void Accounts::FinishRefresh(const std::string& id, const std::shared_ptr<Flight>& refresh,
                             const base::Error& err) {
  {
    std::lock_guard lock(m_.mu);
    if (base::Is(err, ErrLocked())) m_.attempted.erase(id);
    auto it = m_.refreshing.find(id);
    if (it != m_.refreshing.end() && it->second == refresh) m_.refreshing.erase(it);
  }
  refresh->Finish(err);
}

base::Error Accounts::RefreshClaude(const base::Context& ctx, std::string_view account_id,
                                    bool force) {
  std::unique_lock lock(m_.mu);
  std::string id(account_id);
  for (;;) {
    auto list = Load();
    if (!list) return list.error();
    if (force) {
      if (!id.empty() && id == m_.recovered_draft) id = m_.recovered_owner;
      if (!id.empty()) {
        for (const ClaudeAccount& a : list->accounts) {
          if (a.profile_id == id) {
            id = a.id;
            break;
          }
        }
      }
    }
    auto running = m_.refreshing.find(id);
    if (running != m_.refreshing.end()) {
      std::shared_ptr<Flight> flight = running->second;
      lock.unlock();
      std::optional<base::Error> result = flight->Wait(ctx);
      if (!result) return ctx.err();
      if (!force) return *result;
      lock.lock();
      continue;
    }
    std::string profile;
    if (const ClaudeAccount* a = list->Find(id)) {
      if (a->source == "default") {
        lock.unlock();
        auto d = InspectClaudeDefault(ctx, true);
        return d ? base::Error{} : d.error();
      }
      profile = GuestID(*a);
    } else {
      if (id.empty() || id != list->pending_login) return base::Error::New("未找到 Claude 账号");
      profile = id;
    }
    std::shared_ptr<Flight> refresh = ClaimLocked(id);
    lock.unlock();
    return RunClaudeRefresh(ctx, id, profile, refresh, force);
  }
}

base::Error Accounts::RunClaudeRefresh(const base::Context& ctx, const std::string& id,
                                       const std::string& profile,
                                       const std::shared_ptr<Flight>& refresh, bool force) {
  std::optional<base::Context> epoch = Access();
  if (!epoch) {
    FinishRefresh(id, refresh, ErrLocked());
    return ErrLocked();
  }
  auto [c, release] = Bounded(ctx, 20s, *epoch);
  base::Error r;
  bool discard = false;
  auto reading = ProbeClaude(c, profile);
  if (epoch->done()) {
    r = ErrLocked();
  } else if (!reading) {
    if (IsAccountNetworkError(reading.error())) {
      r = reading.error();
    } else {
      eventlog::Log("warn", "accounts", "probe claude account failed: " + reading.error().message());
      r = base::As<AccountProbeError>(reading.error())
              ? reading.error()
              : NewAccountProbeError("", reading.error(), -1);
    }
  } else {
    std::unique_lock lock(m_.mu);
    auto list = Load();
    std::string notice;
    std::string owner_received;
    bool saved_by_archive = false;
    if (epoch->done()) {
      r = ErrLocked();
    } else if (c.done()) {
      r = ErrRefreshCancelled();
    } else if (!list) {
      r = list.error();
    } else if (!id.empty() && id == list->pending_login) {
      const std::string s = reading->Subject();
      const Clock::time_point now = Now();
      bool stop = false;
      if (!s.empty()) {
        ClaudeAccount* a = list->BySubject(s);
        if (a && (a->source == "default" || a->code_unlinked)) {
          a->code_unlinked = false;
          a->source = "managed";
          a->profile_id = id;
          r = Observe(*list, a->id, now, *reading);
          notice = "已为已有账号绑定独立登录，保留原备注和参与设置";
        } else if (a) {
          const std::string owner = a->id;
          auto copied = RecoverClaudeLogin(c, owner, GuestID(*a), id, s);
          if (epoch->done()) {
            r = ErrLocked();
            stop = true;
          } else if (c.done()) {
            r = ErrRefreshCancelled();
            stop = true;
          } else if (!copied || copied->Subject() != s) {
            notice =
                "此身份已在账号列表中，本次登录未更新原账号。请先等待该账号的 CLI "
                "任务结束，并关闭仍使用它的终端，再从原账号卡片重新登录。";
          } else {
            r = Observe(*list, owner, now, *copied);
            owner_received = owner;
            notice = "已恢复已有账号的登录，保留原目录、会话和参与设置";
          }
        } else {
          ClaudeAccount n;
          n.id = id;
          n.source = "managed";
          n.label = reading->Email();
          n.proxy_node_id = list->pending_proxy_node;
          list->accounts.push_back(std::move(n));
          list->UndismissDefault(s);
          r = Observe(*list, id, now, *reading);
          notice = "已保存 Claude 账号，可在创建实例时选择";
        }
        if (!stop) {
          list->pending_login.clear();
          list->pending_proxy_node.clear();
        }
      } else if (force) {
        if (core_.try_op) {
          if (auto held = core_.try_op()) {
            if (!ClaudeLoginActive(id)) {
              list->pending_login.clear();
              list->pending_proxy_node.clear();
              discard = true;
            }
            (*held)();
          }
        } else if (!ClaudeLoginActive(id)) {
          list->pending_login.clear();
          list->pending_proxy_node.clear();
          discard = true;
        }
        notice = "本次登录未完成，没有添加账号";
      }
      if (stop) list = base::Fail(base::Error::New("stopped"));
    } else {
      ClaudeAccount* b = list->Find(id);
      const std::string s = reading->Subject();
      const Clock::time_point now = Now();
      if (b && b->browser_profile) {
        r = Observe(*list, id, now, *reading);
        b = list->Find(id);
        if (b->status == "ready") {
          b->code_unlinked = false;
          list->UndismissDefault(s);
          if (force) notice = "已将此浏览器配置绑定到 Claude 账号";
        } else if (b->status == "changed" || b->status == "duplicate") {
          notice = "登录身份与账号浏览器不匹配，请使用对应账号重新授权。";
        }
      } else {
        const bool mismatch =
            b && !s.empty() &&
            (b->code_unlinked || (!b->email.empty() && ClaudeIdentityHash(b->email, b->organization) != s));
        if (!mismatch) {
          r = Observe(*list, id, now, *reading);
        } else {
          auto archived = ArchiveCodeReading(c, *list, profile, *reading);
          saved_by_archive = true;
          if (!archived) {
            r = archived.error();
          } else if (m_.login_account.empty() || m_.login_account == id) {
            m_.login_notice = "已按 Claude 确认的身份归档";
          }
        }
      }
    }
    if (!r && list && !saved_by_archive) {
      if (force && notice.empty() && reading->Subject().empty()) notice = "本次登录未完成。";
      r = Save(*list);
      if (!r) {
        if (!owner_received.empty()) {
          m_.recovered_draft = id;
          m_.recovered_owner = owner_received;
        }
        if (!notice.empty() &&
            (m_.login_account.empty() || m_.login_account == id ||
             (m_.login_account == m_.recovered_draft && m_.recovered_owner == id)))
          m_.login_notice = notice;
      }
    }
  }
  if (discard && !r) DiscardUnusedClaudeProfile(c, profile);
  release();
  FinishRefresh(id, refresh, r);
  return r;
}

base::Result<ClaudeGuestSnapshot> Accounts::RecoverClaudeLogin(const base::Context& ctx,
                                                               std::string_view owner_id,
                                                               std::string_view owner_profile,
                                                               std::string_view source_profile,
                                                               std::string_view subject) {
  std::optional<Release> held;
  if (core_.try_op) {
    held = core_.try_op();
    if (!held) return base::Fail("环境正在执行其他操作");
  }
  struct Unlock {
    std::optional<Release>& held;
    ~Unlock() {
      if (held) (*held)();
    }
  } unlock{held};
  if (core_.active_account_runs) {
    auto runs = core_.active_account_runs();
    auto it = runs.find(std::string(owner_id));
    if (it != runs.end() && it->second > 0)
      return base::Fail("请先结束该账号正在执行的 CLI 任务，再重新登录");
  }
  if (core_.existing_claude_login) {
    auto open = core_.existing_claude_login(owner_id);
    if (!open) return base::Fail(open.error());
    if (*open) return base::Fail("请先完成原账号的登录");
  }
  if (!ValidClaudeID(owner_profile) || !ValidClaudeID(source_profile) ||
      !ValidClaudeSubject(subject))
    return base::Fail("Claude 登录恢复参数无效");
  return ReadClaudeReportForSubject(ctx, owner_profile, subject,
                                    "exec " + std::string(kAccountProgram) + " recover-login " +
                                        std::string(owner_profile) + " " +
                                        std::string(source_profile) + " " + std::string(subject));
}

base::Error Accounts::ConfirmClaudeLogin(const base::Context& ctx, std::string_view account_id) {
  base::Error r = RefreshClaude(ctx, account_id, true);
  if (!r || base::Is(r, ErrLocked())) return r;
  std::string notice;
  if (const auto* probe = base::As<AccountProbeError>(r)) {
    notice = probe->message();
  } else if (const auto* route = base::As<AccountRouteError>(r)) {
    notice = route->message();
  } else if (base::Is(r, base::ErrDeadlineExceeded())) {
    notice = std::string(kProbeTimeoutText);
  } else {
    notice = "未能确认 Claude 登录状态，请重新检查账号";
  }
  std::lock_guard lock(m_.mu);
  if (m_.login_account.empty() || m_.login_account == account_id) m_.login_notice = notice;
  return r;
}

base::Error Accounts::ConfirmLoginTerminal(std::string_view account_id) {
  auto [c, cancel] = base::WithTimeout(
      core_.lifetime ? core_.lifetime() : base::Context::Background(), 40s);
  base::Error err = ConfirmClaudeLogin(c, account_id);
  cancel();
  return err;
}

base::Error Accounts::RecoverClaudePending(const base::Context& ctx, std::string_view account_id,
                                           bool force) {
  {
    std::lock_guard lock(m_.mu);
    if (!force) {
      auto it = m_.attempted.find(std::string(account_id));
      if (it != m_.attempted.end() && Now() - it->second < kAttemptGap) return {};
    }
  }
  return RefreshClaudeAccount(ctx, account_id);
}

void Accounts::PollClaudeAccounts(const ClaudeAccountList& list) {
  const StateFlags flags = Flags();
  if (!flags.ready || flags.closing) return;
  std::optional<base::Context> epoch = Access();
  if (!epoch) return;
  if (list.accounts.empty() && list.pending_login.empty()) return;
  std::unique_lock lock(m_.mu);
  if (m_.panel_running || !m_.usage_active.empty() || !m_.refreshing.empty()) return;
  const Clock::time_point now = Now();
  auto attempt = [&](const std::string& id) {
    auto it = m_.attempted.find(id);
    return it == m_.attempted.end() ? Clock::time_point{} : it->second;
  };
  std::string chosen;
  std::string profile;
  Clock::time_point chosen_at = Clock::time_point::max();
  for (const ClaudeAccount& a : list.accounts) {
    if (!a.enabled || a.source == "default" || a.code_unlinked) continue;
    if (const std::string s = Subject(a); !s.empty() && m_.usage_active.contains(s)) continue;
    const Clock::time_point at = attempt(a.id);
    if (at != Clock::time_point{} && now - at < kAttemptGap) continue;
    if (at < chosen_at) {
      chosen = a.id;
      profile = GuestID(a);
      chosen_at = at;
    }
  }
  if (!list.pending_login.empty() && !ClaudeLoginActive(list.pending_login)) {
    const Clock::time_point at = attempt(list.pending_login);
    if ((at == Clock::time_point{} || now - at >= kAttemptGap) &&
        (chosen.empty() || at < chosen_at)) {
      chosen = list.pending_login;
      const ClaudeAccount* a = list.Find(chosen);
      profile = a ? GuestID(*a) : chosen;
    }
  }
  if (chosen.empty()) return;
  std::shared_ptr<Flight> refresh = ClaimLocked(chosen);
  lock.unlock();
  base::Error err = Background(*epoch, [this, chosen, profile, refresh](const base::Context& c) {
    (void)RunClaudeRefresh(c, chosen, profile, refresh, false);
  });
  if (err) FinishRefresh(chosen, refresh, err);
}

}  // namespace tolv::accounts::claudeaccounts
