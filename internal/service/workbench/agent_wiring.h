// The agents in the service beside their installed routes: the guard's
// reduced reads while the account is locked, and the workspace-control API
// that the host tools start.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/agents/agentroutes/workspace_control.h"

#include "internal/foundation/web/http.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

// The guard's locked read for agents (GuardHooks::locked_agent_read), over
// the agents' view the agent routes' install provides in the registry.
std::function<bool(web::ResponseWriter&, web::Request&)> LockedAgentReadFor(Server& s);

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
