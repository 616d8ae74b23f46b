// The account of account.json as the service's account object: the
// LocalAccount behind the Account interface that the request guard and the
// service's start-up and stop paths use.
#pragma once

#include <memory>
#include <string>

#include "internal/accounts/workbenchaccount/local_account.h"
#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/foundation/base/error.h"

namespace tolv::accounts::workbenchaccount {

// Loads <profile>/account.json as the service's account. A refusal carries
// the loading step's text.
base::Result<std::shared_ptr<Account>> LoadServiceAccount(const std::string& profile);

// The LocalAccount behind an account given by LoadServiceAccount; null for
// any other account object (one of the neighbours) and for null.
std::shared_ptr<LocalAccount> LocalAccountBehind(const std::shared_ptr<Account>& account);

}  // namespace tolv::accounts::workbenchaccount
