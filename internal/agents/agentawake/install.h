// Keeping the host awake while agents work, in the service: the keep-awake
// controller (internal/foundation/keepawake/controller.h), its runs on the
// service's lifetime, GET and POST /api/agent-awake. The controller is
// provided in the registry (keepawake::agentAwakeController) for the
// environment runtime's load and stop; the paired-phones mode asks the phone
// area provided there.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::agents::agentawake {

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::agents::agentawake
