// The agent routes in the service: the job read, the settings patch, the
// reduced reads while the account is locked, and the native-action queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/agents/agentroutes/workspace_control.h"

#include "internal/foundation/web/http.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// The guard's locked read for agents (GuardHooks::locked_agent_read).
std::function<bool(web::ResponseWriter&, web::Request&)> LockedAgentReadFor(Server& s);

// Registers "GET /api/agent/jobs/{id}" and "POST /api/agent/settings", then
// makes the service's native-action queue and registers its five routes.
void RegisterAgentRoutes(Server& s, RouteTable& table);

// The workspace-control API of this service, for host tools to start with
// each of their instances (and close with it): its preferences are the
// service's, its plugin switches write host_plugins_off, and its reloads go
// to reload (empty: none).
base::Result<std::unique_ptr<agents::agentroutes::WorkspaceControlBridge>> StartWorkspaceControlBridge(
    Server& s, std::function<void()> reload);

// Switches a host plugin (folder name) on or off in the service's
// preferences and workbench.json.
base::Error SetHostPluginOn(Server& s, const std::string& folder, bool on);

}  // namespace tolv::service::workbench
