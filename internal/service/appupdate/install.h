// The about routes: GET /api/client/about answers the build record; POST
// runs the update check and answers its result (never a failed request:
// every failure is inside the result).
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::service::appupdate {

// The check reads its proxy selection from the per-user settings file
// (Facts::app_update_config_path), else the service's own configuration
// file. It asks the release source and keeps the time limits of the
// Options provided in the registry (a test's local source), else the ones
// built in.
base::Error Install(serviceapi::Service& s);

}  // namespace tolv::service::appupdate
