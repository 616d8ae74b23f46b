// The keep-awake controller (internal/keepawake/controller.h) wired to the
// Server: its runs live on the service's lifetime context.
#pragma once

namespace tolv::workbench {

class Server;
class RouteTable;

// GET and POST /api/agent-awake.
void RegisterAgentAwakeRoutes(Server& s, RouteTable& table);

}  // namespace tolv::workbench
