// The safety check over the service: the check's view of the service (its
// guest link, browser controller, gate state, configuration and probes)
// and the route that starts the manual check as the job "safety".
#pragma once

#include "internal/network/gate_state.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {

class RouteTable;

// The full safety check of the service (its location cache lives as long
// as the returned function).
network::SafetyCheckRun ServerSafetyCheck(Server& s);

// POST /api/safety/check.
void RegisterSafetyCheckRoute(Server& s, RouteTable& table);

}  // namespace tolv::workbench
