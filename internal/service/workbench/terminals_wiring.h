// The terminals in the service: the area's view of the core, its routes,
// and the terminals as the core and the Claude accounts ask them.
#pragma once

#include "internal/accounts/claudeaccounts/core.h"
#include "internal/agents/terminals/routes.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// What an environment stop does before the guest goes: the conversation
// terminals' start-up ends, every terminal closes and the host command-line
// uses are cancelled.
void CloseTerminalsBeforeStop(Server& s);

// (Re)starts or stops the shell login watch for the account's state.
void RefreshShellLoginWatch(Server& s);

// The host tools' project check: refused when a running use of the host
// command line that belongs to a workspace or profile lists the folder
// among neither its folders nor its extra folders.
base::Error CheckCLIHostProject(Server& s, const std::string& folder);

// What the terminal routes need of this service.
agents::terminals::Core TerminalsCoreFor(Server& s);

// Makes the service's terminal table (Server::terminal_service) and
// registers GET and POST /api/terminals, DELETE /api/terminals/{id} and
// GET /api/terminals/{id}/stream.
void RegisterTerminalRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
