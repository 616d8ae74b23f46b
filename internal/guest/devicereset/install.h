// The device reset in the service: GET /api/environment/device-reset and
// its POST routes, the device check and the guest disk space, over the
// service's job slot and the environment runtime provided in the registry.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::guest::devicereset {

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::guest::devicereset
