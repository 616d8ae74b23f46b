// The safety check over the service: the check's view of the service (its
// guest link, browser controller, gate state, configuration and probes)
// and the route that starts the manual check as the job "safety".
#pragma once

#include <functional>
#include <memory>

#include "internal/network/netsettings/gate_state.h"
#include "internal/network/safety/host.h"
#include "internal/network/safety/safety.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

// The location cache, the monitor's try-lock and its timing log, shared by
// the check and the monitor for the service's lifetime.
struct SafetyWiring;
std::shared_ptr<SafetyWiring> NewSafetyWiring(Server& s);

// The full safety check of the service.
network::netsettings::SafetyCheckRun ServerSafetyCheck(Server& s, std::shared_ptr<SafetyWiring> wiring);
// One round of the safety monitor, with the host exit probe.
network::safety::ObservationPass ServerSafetyMonitor(Server& s, std::shared_ptr<SafetyWiring> wiring);

// Keeps the network permission renewed during a long install: a monitor
// round every 10 s until ctx ends or the returned stop is called (stop
// waits for the loop). Without the service's own monitor: nothing runs.
std::function<void()> KeepNetworkAliveDuringInstall(Server& s, const base::Context& ctx);

// The running VM's definition: its vuvu.yaml and the environment folder
// as the workspace.
base::Result<network::safety::Host::VMDefinition> ServerVMDefinition(Server& s);
// Whether the VM shares the environment folder in the current layout (a
// definition that cannot be read: no).
bool ServerTransferShareCurrent(Server& s);

}  // namespace tolv::service::workbench
