// Whether the service runs on a managed cloud host: the environment
// configuration's mark, or the switch TOLV_MANAGED_HOST.
#pragma once

#include <string_view>

#include "internal/guest/environment/network.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

// Whether a value of TOLV_MANAGED_HOST turns the switch on: trimmed and
// case-folded, "1", "on", "yes" or "true".
bool ManagedHostSwitch(std::string_view value);

// A loaded configuration's answer: its managed-host mark or, failing that,
// the switch in the environment. An empty configuration therefore answers
// from the switch alone.
bool ConfigIsManagedHost(const guest::environment::NetworkConfig& config);

// Whether the service runs on a managed host: the answer of the environment
// configuration (at the Server's configuration path) when it loads, else
// that of an empty configuration. Read afresh on every call.
bool IsManagedHost(const Server& s);

}  // namespace tolv::service::workbench
