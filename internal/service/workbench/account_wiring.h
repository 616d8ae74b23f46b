// The workbench account in the service: loading accounts::workbenchaccount::LocalAccount as the
// full-mode account seam (and so the guard's account lock), the account
// area's view of the core, and the area's routes in the route table.
#pragma once

#include <memory>
#include <string>

#include "internal/accounts/workbenchaccount/core.h"
#include "internal/accounts/workbenchaccount/local_account.h"
#include "internal/foundation/base/error.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// Loads <profile>/account.json as the service's account. A refusal carries
// the loading step's text.
base::Result<std::shared_ptr<Account>> LoadLocalAccount(const std::string& profile);

// The LocalAccount behind a service's account; null when the service has
// none, or when its account came from the neighbours instead.
std::shared_ptr<accounts::workbenchaccount::LocalAccount> LocalAccountOf(const Server& s);

// What the account area needs of this service.
accounts::workbenchaccount::Core AccountCoreFor(Server& s);

// GET /api/account, POST /api/account/{action}, GET and POST /api/vault,
// POST /api/vault/browser, and in full mode POST
// /api/desktop-local/trusted-login. Without a LocalAccount (client-only
// services and desktop entries, whose account paths are forwarded, or an
// account of the neighbours) the routes have no account object.
void RegisterAccountRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
