// The keep-awake controller (internal/foundation/keepawake/controller.h) wired to the
// Server: its runs live on the service's lifetime context.
#pragma once

namespace tolv::service::workbench {

class Server;
class RouteTable;

// GET and POST /api/agent-awake.
void RegisterAgentAwakeRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
