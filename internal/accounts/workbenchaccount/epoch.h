// The account's unlocked period as the service's own work asks for it,
// through the registry the account is provided in.
#pragma once

#include <memory>
#include <optional>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::accounts::workbenchaccount {

// The account's unlocked period while it is open for this service's own
// work; nullopt otherwise (also when the service has no account). Takes
// only the account's own state lock.
inline std::optional<base::Context> OpenAccountEpoch(const serviceapi::Registry& hood) {
  std::shared_ptr<Account> account = hood.Find<Account>();
  if (!account) return std::nullopt;
  auto [epoch, open] = account->AccessForService();
  if (!open || !epoch) return std::nullopt;
  return *epoch;
}

}  // namespace tolv::accounts::workbenchaccount
