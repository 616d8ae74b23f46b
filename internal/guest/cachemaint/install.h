// Cache maintenance in the service: POST
// /api/environment/cache/{inventory,clean,restore}, over the service's
// operation lock, its readiness, the environment run key and the guest of
// the environment runtime provided in the registry.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::guest::cachemaint {

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::guest::cachemaint
