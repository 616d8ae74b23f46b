// The agent routes installed into the service: GET /api/agent/jobs/{id} over
// the service's jobs, POST /api/agent/settings over the environment routes'
// view provided in the registry, and the native-action queue with its five
// routes. The install provides the agents' view of the service (AgentEnv),
// the guard's reduced reads while the account is locked over it
// (serviceapi::LockedReads) and the queue in the registry; and the
// workspace-control API that the service's own host tools start
// (tools::hosttools::WorkspaceControlStart), whose scheduled reloads of the
// host tools end in the full close's step "host-tools-reloads".
#pragma once

#include "internal/agents/agentroutes/agentroutes.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::agents::agentroutes {

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::agents::agentroutes
