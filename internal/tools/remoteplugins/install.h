// The remote plugin services in the service: attached to the remote gateway
// provided in the registry (local plugins from the client configuration
// directory, the trusted-view check, the web window's approval question),
// with the guard's remote plugin-view route handed to them.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::tools::remoteplugins {

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::tools::remoteplugins
