// The guest-profile routes (routes.h) in the service: GET
// /api/environment/guest-profile and POST
// /api/environment/guest-profile/preview, over the configuration directory,
// the trusted desktop window and the environment runtime's answers about
// the environment.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::guest::guestprofile {

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::guest::guestprofile
