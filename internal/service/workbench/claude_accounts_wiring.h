// The Claude accounts in the service: the area's view of the core and its
// routes in the route table.
#pragma once

#include <optional>

#include "internal/foundation/base/context.h"
#include "internal/accounts/claudeaccounts/core.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// What the Claude account area needs of this service.
accounts::claudeaccounts::Core ClaudeAccountsCoreFor(Server& s);

// Makes the service's Claude accounts (Server::claude_accounts) and
// registers GET and POST /api/claude-accounts and POST
// /api/claude-account-browsers, in every kind of service: a client-only
// service and a desktop entry forward these paths before they reach them.
void RegisterClaudeAccountRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
