// The network state in the service: the area's view of the core, its
// installation when the neighbours ask for it, the network monitor's tick
// and the pause and report routes.
#pragma once

#include "internal/guest/environment/runtime.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// Builds Server::network_state when the neighbours carry network_state.
void InstallNetworkState(Server& s);

// The network monitor's tick: the runtime's pass, then the automatic
// re-check of the network state (when there is one).
guest::environment::MonitorPass NetworkTick(Server& s, guest::environment::MonitorPass runtime_pass);

// POST /api/safety/close and GET /api/safety/report; without a network
// state they answer that the feature is missing.
void RegisterNetworkRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
