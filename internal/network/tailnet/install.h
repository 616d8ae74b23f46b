// The tailnet panel in the service: GET and POST /api/tailscale and the
// control server choice, over the service's job slot, the environment
// runtime and the service's own host tools provided in the registry.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::network::tailnet {

// The guest program's payload by architecture in place of the build's own
// (a test's), provided in the registry before the installs run.
struct PayloadSource {
  std::function<base::Result<std::string>(std::string_view arch)> payload;
};

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::network::tailnet
