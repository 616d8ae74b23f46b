// The projects in the service: the area's view of the core, its routes,
// and the network monitor's side of the project operation lock.
#pragma once

#include "internal/guest/environment/runtime.h"
#include "internal/files/projects/area.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// What the projects area needs of this service.
files::projects::Core ProjectsCoreFor(Server& s);

// Makes the projects area (Server::project_area in a full-mode service) and registers
// the project routes: open, save, remove, refresh and the folder browser.
void RegisterProjectRoutes(Server& s, RouteTable& table);

// The network monitor's tick under the operation lock: it tries op only
// while no project operation waits and never waits for it; while it holds
// op, Server::network_monitor_done is set, and it is notified and cleared
// when the tick lets op go. A skipped tick is recorded as
// "project_operations_waiting" or "operation_lock_busy" (last_skip, when
// given).
guest::environment::MonitorPass WithNetworkMonitorLock(Server& s, guest::environment::MonitorPass tick,
                                                std::string* last_skip = nullptr);

// The try of op that WithNetworkMonitorLock makes, for a tick that holds it
// itself: taken (release lets op go and notifies the waiters), left for
// waiting project operations, or busy.
guest::environment::Host::NetworkMonitorHold HoldNetworkMonitorLock(Server& s);

}  // namespace tolv::service::workbench
