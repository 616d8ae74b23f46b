// The running core's interface binding as the proxy settings check it.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tolv::proxy {

// The interface the running core configuration is bound to; a
// StaleInterfaceError {bound, current} when that is no longer the current
// physical interface. Errors of reading the configuration (a missing file
// among them) are passed on.
base::Result<std::string> CheckProxyInterfaceBindingName(const base::Context& ctx,
                                                         const std::string& config_dir);

}  // namespace tolv::proxy
