// The token usage statistics in the service: the area's view of the core,
// its routes and the pass of the token-usage monitor.
#pragma once

#include "internal/account/service_account.h"
#include "internal/tokenusage/usage.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {

class RouteTable;

// What the token usage area needs of this service.
tokenusage::Core TokenUsageCoreFor(Server& s);

// Makes the service's token usage statistics (Server::token_usage) and
// registers GET and POST /api/token-usage.
void RegisterTokenUsageRoutes(Server& s, RouteTable& table);

// The background refresh's pass over Server::token_usage; empty before the
// routes made it.
account::TokenUsagePass TokenUsageWatchPass(Server& s);

}  // namespace tolv::workbench
