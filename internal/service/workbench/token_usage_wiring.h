// The token usage statistics in the service: the area's view of the core,
// its routes and the pass of the token-usage monitor.
#pragma once

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/accounts/tokenusage/usage.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// What the token usage area needs of this service.
accounts::tokenusage::Core TokenUsageCoreFor(Server& s);

// Makes the service's token usage statistics (Server::token_usage) and
// registers GET and POST /api/token-usage.
void RegisterTokenUsageRoutes(Server& s, RouteTable& table);

// The background refresh's pass over Server::token_usage; empty before the
// routes made it.
accounts::workbenchaccount::TokenUsagePass TokenUsageWatchPass(Server& s);

}  // namespace tolv::service::workbench
