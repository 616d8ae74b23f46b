// Quota readings and the choice of an account for a new terminal.
#include <cmath>

#include "internal/foundation/base/text.h"
#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/claudeaccounts/guest_reports.h"

namespace tolv::accounts::claudeaccounts {

using namespace std::chrono_literals;

namespace {

constexpr auto kProjectPickAge = 5min;
constexpr size_t kMaxRecent = 64;
constexpr size_t kQuotaChunk = 96;

}  // namespace

bool ValidClaudeWindow(const ClaudeWindow& w) {
  return !std::isnan(w.used_percentage) && w.used_percentage >= 0 && w.used_percentage <= 100 &&
         w.resets_at >= 0;
}

bool MergeQuota(ClaudeAccount& account, const ClaudeQuota* reading, Clock::time_point now) {
  if (!reading || reading->observed_at <= 0 || reading->observed_at > UnixSeconds(now))
    return false;
  ClaudeQuota merged = account.quota.value_or(ClaudeQuota{});
  bool replaced = false;
  auto merge = [&](const std::optional<ClaudeWindow>& in, std::optional<ClaudeWindow>& kept) {
    if (!in || !ValidClaudeWindow(*in)) return;
    ClaudeWindow w = *in;
    if (w.observed_at == 0) w.observed_at = reading->observed_at;
    if (w.observed_at < 0 || w.observed_at > reading->observed_at) return;
    if (!kept || (w.observed_at >= kept->observed_at && !(w == *kept))) {
      kept = w;
      replaced = true;
    }
  };
  merge(reading->five_hour, merged.five_hour);
  merge(reading->seven_day, merged.seven_day);
  if (!replaced || (!merged.five_hour && !merged.seven_day)) return false;
  merged.observed_at = std::max(merged.observed_at, reading->observed_at);
  account.quota = std::move(merged);
  return true;
}

Headroom HeadroomOf(const ClaudeAccount& account, Clock::time_point now) {
  Headroom h;
  if (!account.quota) return h;
  const int64_t t = UnixSeconds(now);
  bool offered = false;
  for (const auto* w : {&account.quota->five_hour, &account.quota->seven_day}) {
    if (!*w || !ValidClaudeWindow(**w)) continue;
    const ClaudeWindow& win = **w;
    if (win.resets_at > 0 && win.resets_at <= t) continue;
    const int64_t age = win.observed_at > 0 ? t - win.observed_at : INT64_MAX;
    if (win.used_percentage >= 100) {
      if (win.resets_at > 0 || age <= 900) return Headroom{false, 0};
      continue;
    }
    if (age <= 900) {
      const double offer = 100 - win.used_percentage;
      h.value = offered ? std::min(h.value, offer) : offer;
      offered = true;
    }
  }
  return h;
}

std::string PickClaudeAccount(const std::map<std::string, int>& sessions,
                              const std::set<std::string>& login, std::string_view last_pick,
                              std::string_view project_pick, Clock::time_point now,
                              const ClaudeAccountList& list) {
  auto count = [&](const std::string& id) {
    auto it = sessions.find(id);
    return it == sessions.end() ? 0 : it->second;
  };
  auto candidate = [&](const ClaudeAccount& a) {
    return a.enabled && a.status == "ready" && !login.contains(a.id) && HeadroomOf(a, now).usable;
  };
  if (list.scheduling.mode == "sequential") {
    for (const ClaudeAccount& a : list.accounts) {
      if (candidate(a)) return a.id;
    }
    return "";
  }
  const int n = static_cast<int>(list.accounts.size());
  if (n == 0) return "";
  int start = -1;
  for (int i = 0; i < n; ++i) {
    if (list.accounts[i].id == last_pick) {
      start = i;
      break;
    }
  }
  const ClaudeAccount* best = nullptr;
  double best_value = 0;
  for (int j = 0; j < n; ++j) {
    const ClaudeAccount& a = list.accounts[((start + j + 1) % n + n) % n];
    if (!candidate(a)) continue;
    const double value = HeadroomOf(a, now).value;
    if (!best || count(a.id) < count(best->id) ||
        (count(a.id) == count(best->id) && value > best_value)) {
      best = &a;
      best_value = value;
    }
  }
  if (!best) return "";
  if (!project_pick.empty() && project_pick != best->id) {
    const ClaudeAccount* p = list.Find(project_pick);
    if (p && candidate(*p) && count(p->id) == count(best->id)) {
      const double value = HeadroomOf(*p, now).value;
      if (value == best_value ||
          (value >= 0 && best_value - value <= std::min(5.0, best_value / 10))) {
        return p->id;
      }
    }
  }
  return best->id;
}

base::Result<ClaudeSelection> ExplicitCodeAccount(const ClaudeAccountList& list,
                                                  std::string_view id) {
  const ClaudeAccount* a = list.Find(id);
  if (!a || a->code_unlinked || a->status != "ready" || !ValidClaudeID(a->id) ||
      !ValidClaudeGuestID(GuestID(*a)) || Subject(*a).empty())
    return base::Fail("所选 Claude 账号需要重新登录");
  return ClaudeSelection{a->id, GuestID(*a), Subject(*a)};
}

QuotaReadings Accounts::ReadClaudeGuestQuotas(const base::Context& ctx,
                                              const std::vector<std::string>& ids) {
  QuotaReadings out;
  for (const std::string& id : ids) {
    if (!ValidClaudeID(id)) {
      out.err = base::Error::New("Claude 账号 ID 无效");
      return out;
    }
  }
  for (size_t i = 0; i < ids.size(); i += kQuotaChunk) {
    std::string command = "exec " + std::string(kAccountProgram) + " quotas";
    for (size_t j = i; j < std::min(ids.size(), i + kQuotaChunk); ++j) command += " " + ids[j];
    auto reply = RunGuest(ctx, command, nullptr);
    if (!reply) {
      out.err = reply.error();
      return out;
    }
    std::map<std::string, ClaudeGuestQuota> chunk;
    if (base::Error err = json::DecodeLenient(*reply, chunk)) {
      out.err = err;
      return out;
    }
    for (auto& [k, v] : chunk) out.quotas[k] = std::move(v);
  }
  return out;
}

std::map<std::string, int> Accounts::AccountSessions(std::set<std::string>& login) const {
  std::map<std::string, int> sessions =
      core_.active_account_runs ? core_.active_account_runs() : std::map<std::string, int>{};
  for (const TerminalSummary& t : Terminals()) {
    if (t.closed) continue;
    if (t.kind == "claude-login") login.insert(t.claude_account_id);
    else ++sessions[t.claude_account_id];
  }
  return sessions;
}

void Accounts::NoteClaudeSelection(std::string_view account_id, std::string_view project) {
  std::lock_guard lock(m_.mu);
  m_.last_pick = std::string(account_id);
  if (project.empty()) return;
  const Clock::time_point now = Now();
  std::string oldest;
  Clock::time_point oldest_at = Clock::time_point::max();
  for (auto it = m_.recent.begin(); it != m_.recent.end();) {
    if (now - it->second.at >= kProjectPickAge) {
      it = m_.recent.erase(it);
      continue;
    }
    if (it->second.at < oldest_at) {
      oldest_at = it->second.at;
      oldest = it->first;
    }
    ++it;
  }
  m_.recent[std::string(project)] = ClaudeProjectPick{std::string(account_id), now};
  if (m_.recent.size() > kMaxRecent) m_.recent.erase(oldest);
}

base::Result<ClaudeSelection> Accounts::AllocateClaudeAccount(std::string_view project,
                                                              const QuotaReader& read,
                                                              const ClaudeAccountList& loaded) {
  std::optional<base::Context> epoch = Access();
  if (!epoch) return base::Fail(ErrLocked());
  bool default_enabled = false;
  std::vector<std::string> ids;
  for (const ClaudeAccount& a : loaded.accounts) {
    if (a.source == "default") {
      default_enabled = default_enabled || a.enabled;
    } else if (a.enabled && a.status == "ready") {
      ids.push_back(GuestID(a));
    }
  }
  QuotaReadings readings;
  if (!ids.empty() && read) {
    auto [c, cancel] = base::WithTimeout(*epoch, 4s);
    readings = read(c, ids);
    cancel();
  }
  std::string default_subject;
  if (default_enabled) {
    if (auto d = InspectClaudeDefault(*epoch, true)) default_subject = d->reading.Subject();
  }
  std::unique_lock lock(m_.mu);
  if (epoch->done()) return base::Fail(ErrLocked());
  auto list = Load();
  if (!list) return base::Fail(list.error());
  bool changed = false;
  const Clock::time_point now = Now();
  for (ClaudeAccount& a : list->accounts) {
    if (!a.enabled || a.status != "ready") continue;
    auto it = readings.quotas.find(GuestID(a));
    if (it == readings.quotas.end()) continue;
    if (ClaudeIdentityHash(a.email, a.organization) != it->second.identity) continue;
    const ClaudeQuota q = it->second.Quota();
    changed = MergeQuota(a, &q, now) || changed;
  }
  if (changed) {
    if (base::Error err = Save(*list)) return base::Fail(err);
  }
  std::set<std::string> login;
  const std::map<std::string, int> sessions = AccountSessions(login);
  std::string project_pick;
  if (auto it = m_.recent.find(std::string(project)); it != m_.recent.end()) {
    if (now - it->second.at < kProjectPickAge) project_pick = it->second.id;
  }
  ClaudeAccountList working = *list;
  for (ClaudeAccount& a : working.accounts) {
    if (a.source == "default" && !SignedInByDefault(a, default_subject)) a.enabled = false;
  }
  const std::string picked =
      PickClaudeAccount(sessions, login, m_.last_pick, project_pick, now, working);
  if (picked.empty())
    return base::Fail("暂无可分配的 Claude 账号。请在账号面板检查登录、参与状态和额度重置时间");
  const ClaudeAccount* a = working.Find(picked);
  return ClaudeSelection{a->id, GuestID(*a), ClaudeIdentityHash(a->email, a->organization)};
}

base::Result<ClaudeSelection> Accounts::SelectClaudeAccount(std::string_view account_id,
                                                            bool login, std::string_view project) {
  std::unique_lock lock(m_.mu);
  auto list = Load();
  if (list && !list->pending_login.empty() && account_id.empty()) {
    const std::string pending = list->pending_login;
    lock.unlock();
    if (!ClaudeLoginActive(pending)) {
      if (auto epoch = Access()) {
        base::Error err = RecoverClaudePending(*epoch, pending, login);
        if (login && err) return base::Fail(err);
      }
    }
    lock.lock();
    list = Load();
  }
  if (!list) return base::Fail(list.error());
  if (login) {
    std::string id(account_id);
    if (!id.empty()) {
      const ClaudeAccount* a = list->Find(id);
      if (!a || a->source != "managed") return base::Fail("请在普通终端管理环境的默认登录");
    } else {
      if (list->pending_login.empty()) {
        list->pending_login = NewClaudeID();
        if (base::Error err = Save(*list)) return base::Fail(err);
      }
      id = list->pending_login;
    }
    m_.login_account = id;
    m_.login_notice.clear();
    const ClaudeAccount* a = list->Find(id);
    return ClaudeSelection{id, a ? GuestID(*a) : id, ""};
  }
  lock.unlock();
  if (!account_id.empty() && account_id != "auto") return ExplicitCodeAccount(*list, account_id);
  const bool only_drafts = std::all_of(list->accounts.begin(), list->accounts.end(),
                                       [](const ClaudeAccount& a) { return BrowserDraft(a); });
  if (only_drafts) return ClaudeSelection{};
  return AllocateClaudeAccount(
      project,
      [this](const base::Context& ctx, const std::vector<std::string>& ids) {
        return ReadClaudeGuestQuotas(ctx, ids);
      },
      *list);
}

}  // namespace tolv::accounts::claudeaccounts
