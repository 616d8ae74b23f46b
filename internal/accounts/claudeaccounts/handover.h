// The Claude accounts' side of a conversation's hand-over to another
// account: the candidates of a conversation's account, the facts the
// hand-over checks, and the monitor's choice among the candidates.
#pragma once

#include <string>
#include <vector>

#include "internal/accounts/claudeaccounts/manager.h"
#include "internal/accounts/claudeaccounts/registry.h"

namespace tolv::accounts::claudeaccounts {

// The accounts a conversation running under current may be handed to, in
// registry order: none when current is not in the registry, has no
// hand-over group, or its login profile id or identity is not the
// account's; else every other enabled, "ready" account of the same group
// whose quota has headroom at now.
std::vector<ClaudeAccount> SwitchCandidates(const ClaudeSelection& current,
                                            const ClaudeAccountList& list, Clock::time_point now);

// What the hand-over reads of the registry for a conversation's account.
struct HandoverFacts {
  bool found = false;  // current is in the registry
  std::string label;
  bool exhausted = false;      // its headroom check fails at now
  std::string default_policy;  // the scheduling switch policy ("ask" when empty)
  std::vector<ClaudeAccount> candidates;
};
HandoverFacts HandoverFactsOf(const ClaudeSelection& current, const ClaudeAccountList& list,
                              Clock::time_point now);

}  // namespace tolv::accounts::claudeaccounts
