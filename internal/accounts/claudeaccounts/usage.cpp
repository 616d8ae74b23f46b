// Usage checks: one login's current usage read from the guest and merged
// into the registry, the refresh actions and the panel's background pass.
#include "internal/accounts/claudeaccounts/accounts.h"

namespace tolv::accounts::claudeaccounts {

using namespace std::chrono_literals;

namespace {

bool UsageDue(int64_t last, Clock::time_point now) {
  return last == 0 || UnixSeconds(now) - last >= 60;
}

const base::Error& ErrUsageBusy() {
  return base::Sentinel<ErrUsageBusy>("正在检查其他账号的额度，请稍后重试");
}

// The account a check belongs to, or null.
ClaudeAccount* UsageOwner(ClaudeAccountList& list, std::string_view id, std::string_view profile,
                          std::string_view subject) {
  ClaudeAccount* a = list.BySubject(subject);
  if (!a || a->code_unlinked || GuestID(*a) != profile) return nullptr;
  if (!id.empty() && a->id != id) return nullptr;
  return a;
}

}  // namespace

bool Accounts::UsageRunningLocked(std::string_view subject) const {
  return !subject.empty() && m_.usage_active.contains(std::string(subject));
}

base::Error Accounts::UsageAvailability() {
  const StateFlags f = Flags();
  if (f.guest_update_required) return base::Error::New("请先同步环境组件后再查询额度");
  if (!f.ready || f.closing) return base::Error::New("请先启动 Tolv 环境后再查询额度");
  if (f.network_paused) return base::Error::New("网络已暂停，恢复连接后可查询订阅额度");
  return {};
}

base::Error Accounts::CheckClaudeUsage(const base::Context& ctx, std::string_view account_id,
                                       std::string_view profile, std::string_view subject,
                                       bool only_if_due) {
  if (base::Error err = UsageAvailability()) return err;
  std::optional<base::Context> epoch = Access();
  if (!epoch) return ErrLocked();
  auto [c, release] = Bounded(ctx, 20s, *epoch);
  std::unique_lock lock(m_.mu);
  const std::string key(subject);
  if (auto it = m_.usage_active.find(key); it != m_.usage_active.end()) {
    std::shared_ptr<Flight> call = it->second;
    lock.unlock();
    std::optional<base::Error> result = call->Wait(c);
    release();
    return result ? *result : c.err();
  }
  auto list = Load();
  if (!list) {
    release();
    return list.error();
  }
  ClaudeAccount* owner = UsageOwner(*list, account_id, profile, subject);
  if (!owner) {
    release();
    return base::Error::New("账号来源或身份已变化，请刷新面板");
  }
  if (only_if_due && !UsageDue(owner->usage_checked_at, Now())) {
    release();
    return {};
  }
  if (m_.usage_active.size() >= 2) {
    release();
    return ErrUsageBusy();
  }
  auto call = std::make_shared<Flight>();
  m_.usage_active[key] = call;
  lock.unlock();

  base::Error result;
  auto reading = ReadClaudeGuestUsage(c, profile, subject);
  if (epoch->done()) {
    result = ErrLocked();
  } else if (ctx.done()) {
    result = ctx.err();
  } else if (base::Error err = UsageAvailability()) {
    result = err;
  } else {
    lock.lock();
    list = Load();
    if (epoch->done()) result = ErrLocked();
    else if (ctx.done()) result = ctx.err();
    else if (!list) result = list.error();
    else if (!(owner = UsageOwner(*list, account_id, profile, subject)))
      result = base::Error::New("账号来源或身份已变化，未记录此次额度");
    else {
      const Clock::time_point now = Now();
      std::string status;
      if (!reading || reading->usage_status == "error") {
        status = "error";
      } else if (reading->usage_status == "identity_changed" || reading->Subject() != subject) {
        status = "identity_changed";
        owner->status = "changed";
        if (profile == "default") m_.default_checked = Clock::time_point{};
      } else if (reading->usage_status == "reported" || reading->usage_status == "partial" ||
                 reading->usage_status == "cached") {
        status = reading->usage_status;
        const ClaudeQuota* q = reading->quota ? &*reading->quota : nullptr;
        (void)MergeQuota(*owner, q, now);
      } else if (reading->usage_status == "unavailable" ||
                 reading->usage_status == "not_applicable") {
        status = reading->usage_status;
      } else {
        status = "error";
      }
      if (status != "error" && status != "identity_changed") {
        owner->status = "ready";
        if (!reading->plan.empty()) owner->plan = reading->plan;
      }
      owner->usage_status = status;
      owner->usage_checked_at = UnixSeconds(now);
      result = Save(*list);
    }
  }
  if (!lock.owns_lock()) lock.lock();
  if (auto it = m_.usage_active.find(key); it != m_.usage_active.end() && it->second == call)
    m_.usage_active.erase(it);
  lock.unlock();
  call->Finish(result);
  release();
  return result;
}

base::Error Accounts::RefreshClaudeUsage(const base::Context& ctx,
                                         const ClaudeAccountInput& input) {
  if (base::Error err = UsageAvailability()) return err;
  if (input.action == "refresh_default") {
    auto d = InspectClaudeDefault(ctx, true);
    if (!d) return d.error();
    if (input.identity.empty() || input.identity != d->reading.Subject())
      return base::Error::New("默认登录身份已经变化，请刷新账号面板");
    return CheckClaudeUsage(ctx, "", "default", input.identity, false);
  }
  ClaudeAccount account;
  {
    std::lock_guard lock(m_.mu);
    auto list = Load();
    if (!list) return list.error();
    const ClaudeAccount* a = list->Find(input.id);
    if (!a) return base::Error::New("未找到要检查的账号");
    if (a->code_unlinked) return base::Error::New("Code 待授权");
    account = *a;
  }
  if (account.email.empty()) {
    if (base::Error err = RefreshClaude(ctx, account.id, false)) return err;
    std::lock_guard lock(m_.mu);
    auto list = Load();
    if (!list) return list.error();
    const ClaudeAccount* a = list->Find(input.id);
    if (!a || a->email.empty()) return base::Error::New("尚未检测到此账号的有效订阅登录");
    account = *a;
  }
  return CheckClaudeUsage(ctx, account.id, GuestID(account), Subject(account), false);
}

void Accounts::StartClaudePanelUsage(const ClaudeAccountList& list) {
  if (UsageAvailability()) return;
  std::optional<base::Context> epoch = Access();
  if (!epoch) return;
  struct Target {
    std::string id, guest, subject;
  };
  std::vector<Target> targets;
  {
    std::lock_guard lock(m_.mu);
    m_.panel_until = Now() + 30s;
    if (m_.panel_running) return;
    for (const ClaudeAccount& a : list.accounts) {
      if (a.code_unlinked || a.status != "ready" || a.email.empty() ||
          !UsageDue(a.usage_checked_at, Now()))
        continue;
      if (a.source == "default" &&
          (m_.default_error || m_.default_reading.Subject() != Subject(a)))
        continue;
      targets.push_back({a.id, GuestID(a), Subject(a)});
    }
    if (targets.empty()) return;
    m_.panel_running = true;
  }
  base::Error err = Background(*epoch, [this, targets](const base::Context& c) {
    for (size_t i = 0; i < targets.size();) {
      {
        std::lock_guard lock(m_.mu);
        if (Now() >= m_.panel_until) break;
      }
      if (c.done() || UsageAvailability()) break;
      const Target& t = targets[i];
      base::Error err = CheckClaudeUsage(c, t.id, t.guest, t.subject, true);
      if (base::Is(err, ErrUsageBusy())) {
        std::shared_ptr<Flight> any;
        {
          std::lock_guard lock(m_.mu);
          if (!m_.usage_active.empty()) any = m_.usage_active.begin()->second;
        }
        if (any && !any->Wait(c)) break;
        continue;
      }
      ++i;
    }
    std::lock_guard lock(m_.mu);
    m_.panel_running = false;
  });
  if (err) {
    std::lock_guard lock(m_.mu);
    m_.panel_running = false;
  }
}

}  // namespace tolv::accounts::claudeaccounts
