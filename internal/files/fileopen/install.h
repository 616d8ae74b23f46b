// Desktop file open in the service: POST /api/input/files/desktop/open, the
// route that claims a guest desktop's open request (desktop_file.h), over
// the service's readiness, the environment runtime, the guest desktop's
// file service and the projects provided in the registry.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::files::fileopen {

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::files::fileopen
