// The workbench account in the service: loading account::LocalAccount as the
// full-mode account seam (and so the guard's account lock), the account
// area's view of the core, and the area's routes in the route table.
#pragma once

#include <memory>
#include <string>

#include "internal/account/core.h"
#include "internal/account/local_account.h"
#include "internal/base/error.h"
#include "internal/workbench/neighbours.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {

class RouteTable;

// Loads <profile>/account.json as the service's account. A refusal carries
// the loading step's text.
base::Result<std::shared_ptr<Account>> LoadLocalAccount(const std::string& profile);

// The LocalAccount behind a service's account; null when the service has
// none, or when its account came from the neighbours instead.
std::shared_ptr<account::LocalAccount> LocalAccountOf(const Server& s);

// isManagedHost: the loaded configuration's answer; when it does not load,
// the empty configuration's (TOLV_MANAGED_HOST, trimmed and case-folded, is
// "1", "on", "yes" or "true").
bool AccountManagedHost(const Server& s);

// What the account area needs of this service.
account::Core AccountCoreFor(Server& s);

// GET /api/account, POST /api/account/{action}, GET and POST /api/vault,
// POST /api/vault/browser, and in full mode POST
// /api/desktop-local/trusted-login. Without a LocalAccount (client-only
// services and desktop entries, whose account paths are forwarded, or an
// account of the neighbours) the routes have no account object.
void RegisterAccountRoutes(Server& s, RouteTable& table);

}  // namespace tolv::workbench
