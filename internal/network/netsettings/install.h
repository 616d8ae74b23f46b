// The network state's routes in the service: pausing the network, the last
// safety report and the manual safety check, over the network state the
// registry holds (network::netsettings::GateState). Without one they answer
// that the feature is missing.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::network::netsettings {

// POST /api/safety/close, GET /api/safety/report and POST /api/safety/check.
base::Error Install(serviceapi::Service& s);

}  // namespace tolv::network::netsettings
