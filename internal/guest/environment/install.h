// The environment's routes installed into the service: GET /api/status, the
// settings routes and POST /api/start, /api/stop and /api/restore (routes.h),
// with the stop the account's logout answers through.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::guest::environment {

// Registers the routes, and provides their view (RoutesEnv) and the stop
// (accounts::workbenchaccount::EnvironmentStop) in the registry. The
// neighbours are looked up on every call; an absent neighbour answers as
// the routes' comments say.
base::Error Install(serviceapi::Service& s);

}  // namespace tolv::guest::environment
