#include "internal/accounts/claudeaccounts/handover.h"

#include <algorithm>

#include "internal/accounts/claudeaccounts/accounts.h"

namespace tolv::accounts::claudeaccounts {

std::vector<ClaudeAccount> SwitchCandidates(const ClaudeSelection& current,
                                            const ClaudeAccountList& list, Clock::time_point now) {
  std::vector<ClaudeAccount> out;
  const ClaudeAccount* self = list.Find(current.id);
  if (!self || self->handoff_group.empty()) return out;
  if (!ValidClaudeGuestID(current.guest_id) || Subject(*self) != current.subject) return out;
  for (const ClaudeAccount& a : list.accounts) {
    if (a.id == self->id || !a.enabled || a.status != "ready" ||
        a.handoff_group != self->handoff_group || !HeadroomOf(a, now).usable)
      continue;
    out.push_back(a);
  }
  return out;
}

HandoverFacts HandoverFactsOf(const ClaudeSelection& current, const ClaudeAccountList& list,
                              Clock::time_point now) {
  HandoverFacts f;
  ClaudeScheduling scheduling = list.scheduling;
  scheduling.Defaults();
  f.default_policy = scheduling.switch_policy;
  if (const ClaudeAccount* self = list.Find(current.id)) {
    f.found = true;
    f.label = self->label;
    f.exhausted = !HeadroomOf(*self, now).usable;
  }
  f.candidates = SwitchCandidates(current, list, now);
  return f;
}

base::Result<HandoverFacts> Accounts::LoadHandoverFacts(const ClaudeSelection& current) {
  std::lock_guard lock(m_.mu);
  auto list = Load();
  if (!list) return base::Fail(list.error());
  return HandoverFactsOf(current, *list, Now());
}

std::string Accounts::PickHandoverTarget(const std::vector<std::string>& ids) {
  std::lock_guard lock(m_.mu);
  auto list = Load();
  if (!list) return "";
  ClaudeAccountList reduced = *list;
  reduced.accounts.clear();
  for (const ClaudeAccount& a : list->accounts)
    if (std::find(ids.begin(), ids.end(), a.id) != ids.end()) reduced.accounts.push_back(a);
  std::set<std::string> login;
  const std::map<std::string, int> sessions = AccountSessions(login);
  return PickClaudeAccount(sessions, login, m_.last_pick, "", Now(), reduced);
}

}  // namespace tolv::accounts::claudeaccounts
