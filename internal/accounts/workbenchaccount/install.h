// The workbench account in the service: GET /api/account, POST
// /api/account/{action}, GET and POST /api/vault, POST /api/vault/browser,
// and in full mode POST /api/desktop-local/trusted-login. The account itself
// is loaded by the service's start and provided in the registry
// (accounts::workbenchaccount::Account); without a LocalAccount behind it
// (client-only services and desktop entries, whose account paths are
// forwarded, or an account of the neighbours' hooks) the routes have no
// account object.
#pragma once

#include "internal/accounts/workbenchaccount/core.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::accounts::workbenchaccount {

// Registers the routes.
base::Error Install(serviceapi::Service& s);

// What the account area needs of the service.
Core CoreFor(serviceapi::Service& s);

}  // namespace tolv::accounts::workbenchaccount
