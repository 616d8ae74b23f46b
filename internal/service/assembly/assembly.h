// The areas that install themselves into the service, in the order their
// routes are registered: the list both programs give the service.
#pragma once

#include <vector>

#include "internal/foundation/serviceapi/service.h"

namespace tolv::service::assembly {

std::vector<serviceapi::Install> Installs();

}  // namespace tolv::service::assembly
