// The network state's routes in the service: pausing the network, the last
// safety report and the manual safety check, over the network state the
// registry holds (network::netsettings::GateState). Without one they answer
// that the feature is missing.
#pragma once

#include <memory>

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"
#include "internal/network/netsettings/netsettings.h"
#include "internal/network/netsettings/state_options.h"

namespace tolv::guest::environment {
class Runtime;  // internal/guest/environment/runtime.h
}

namespace tolv::network::netsettings {

class GateState;  // internal/network/netsettings/gate_state.h

// POST /api/safety/close, GET /api/safety/report and POST /api/safety/check.
base::Error Install(serviceapi::Service& s);

// At the full start, before the installs: builds the service's network
// state over the service, the environment runtime and the network the
// service holds (both outlive its routes), with the service's own safety
// check and monitor unless the options bring a check. Provides it in the
// registry (GateState) and adds the network monitor: 5 s after each pass
// ends, the runtime's network tick when the runtime has one (it runs the
// automatic re-check itself), else the proxy's steps around the automatic
// re-check.
std::shared_ptr<GateState> StartNetworkState(serviceapi::Service& s, const StateOptions& options,
                                             guest::environment::Runtime& runtime, Network& network);

}  // namespace tolv::network::netsettings
