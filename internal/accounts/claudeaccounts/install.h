// The Claude accounts in the service: GET and POST /api/claude-accounts and
// POST /api/claude-account-browsers, in every kind of service (a
// client-only service and a desktop entry forward these paths before they
// reach them). The accounts are provided in the registry
// (accounts::claudeaccounts::Accounts).
#pragma once

#include "internal/accounts/claudeaccounts/core.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::accounts::claudeaccounts {

// Makes the accounts, provides them and registers their routes.
base::Error Install(serviceapi::Service& s);

// What the accounts need of the service.
Core CoreFor(serviceapi::Service& s);

}  // namespace tolv::accounts::claudeaccounts
