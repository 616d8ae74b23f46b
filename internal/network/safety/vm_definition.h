// The running VM's definition as the safety check reads it on the host: the
// instance's vuvu.yaml and the environment folder as the workspace.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/runtime.h"
#include "internal/network/safety/host.h"

namespace tolv::network::safety {

// The environment folder is the workspace; the instance's vuvu.yaml is
// named from the configuration directory and it.
base::Result<Host::VMDefinition> ReadVMDefinition(guest::environment::Runtime& runtime,
                                                  const std::string& config_dir);
// Whether the VM shares the environment folder in the current layout (a
// definition that cannot be read: no).
bool TransferShareCurrent(guest::environment::Runtime& runtime, const std::string& config_dir);

}  // namespace tolv::network::safety
