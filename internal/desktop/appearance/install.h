// The workbench appearance in the service: GET and POST /api/appearance,
// GET /api/appearance/codex and POST /api/appearance/guest-theme over the
// configuration directory, and the guest theme sync (provided in the
// registry for the environment's attach), which every save reaches and the
// full close ends.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::desktop::appearance {

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::desktop::appearance
