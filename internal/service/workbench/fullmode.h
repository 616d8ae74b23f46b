// The start-up steps that only a full-mode service runs: storage recovery,
// the instance id, the account, the preferences, the environment, the
// network intent and configuration, default plugins, the proxy core and
// gate, keep-awake, the monitors and the phone link. They go through the
// Server's neighbours, whose absent forms apply where a subsystem is
// missing.
#pragma once

#include <functional>

#include "internal/foundation/base/error.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

// Registers a clean-up step; they run in the reverse order of registration.
using PushCleanup = std::function<void(std::function<void()>)>;

// Runs the full-mode start-up steps on s (profile, config_path and the
// neighbours set). Every clean-up it registers is pushed; the full close's
// failure is joined into *close_err when that clean-up runs. The sweep of
// leftover proxy preflight folders runs on a task that the clean-up joins.
base::Error StartFullMode(Server& s, const PushCleanup& push, base::Error* close_err);
// Before the full-mode steps: the network state when the neighbours carry
// network_state, built by the network settings' start over the service's
// runtime and network (internal/network/netsettings/install.h).
void StartNetworkState(Server& s);
// The rest of the full start, once the route table is built (the areas
// have installed themselves): keep-awake, whose controller is an area's;
// the monitors, among them those the areas added; and the phone link.
base::Error FinishFullStart(Server& s, const PushCleanup& push);

}  // namespace tolv::service::workbench
