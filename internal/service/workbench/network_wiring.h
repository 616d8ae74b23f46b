// The network state in the service: the area's view of the core, its
// installation when the neighbours ask for it (also into the registry, where
// the network's installed routes find it) and the network monitor's tick.
#pragma once

#include "internal/guest/environment/runtime.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

// Builds Server::network_state when the neighbours carry network_state.
void InstallNetworkState(Server& s);

// The network monitor's tick: the runtime's pass, then the automatic
// re-check of the network state (when there is one).
guest::environment::MonitorPass NetworkTick(Server& s, guest::environment::MonitorPass runtime_pass);

}  // namespace tolv::service::workbench
