// The agent routes in the service: the job read, the settings patch, the
// reduced reads while the account is locked, and the native-action queue.
#pragma once

#include <functional>

#include "internal/web/http.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {

class RouteTable;

// The guard's locked read for agents (GuardHooks::locked_agent_read).
std::function<bool(web::ResponseWriter&, web::Request&)> LockedAgentReadFor(Server& s);

// Registers "GET /api/agent/jobs/{id}" and "POST /api/agent/settings", then
// makes the service's native-action queue and registers its five routes.
void RegisterAgentRoutes(Server& s, RouteTable& table);

}  // namespace tolv::workbench
