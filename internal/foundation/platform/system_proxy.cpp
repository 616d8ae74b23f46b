/*
 * Returns the default answer, direct with empty lists, and never fails.
 */
#include "internal/foundation/platform/system_proxy.h"

namespace tolv::platform {

base::Result<SystemProxyAnswer> SystemProxyFor(std::string_view) { return SystemProxyAnswer{}; }

}  // namespace tolv::platform
