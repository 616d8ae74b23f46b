// Command names of Claude accounts: every account always has one, names are
// unique without regard to case and Unicode form, and names the user chose
// survive every save. The name rule and its key are the command line's
// (tolvcmd::ValidAccountName, tolvcmd::AccountNameKey).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/accounts/claudeaccounts/registry.h"

namespace tolv::accounts::claudeaccounts {

// Numbers first (AssignNumbers), then names: invalid and shared names are
// replaced by the label, else the e-mail's local part, else "account-<n>".
base::Error PrepareCLIAccounts(ClaudeAccountList& list);

// How many accounts claim each name key (held and proposed).
using NameCounts = std::map<std::string, int>;
// One round of proposals: propose(account) for every account; a proposal is
// given to an account without a name when no other account holds or
// proposes its key.
void AssignSuggestedNames(ClaudeAccountList& list, NameCounts& counts,
                          const std::function<std::string(const ClaudeAccount&)>& propose);

// Resolves a command name to an account id.
base::Result<std::string> ByCLIName(const ClaudeAccountList& list, std::string_view name);

// Sets one account's name; the caller saves.
base::Error RenameCLIAccount(ClaudeAccountList& list, std::string_view id, std::string_view name);

}  // namespace tolv::accounts::claudeaccounts
