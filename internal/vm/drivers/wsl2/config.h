// The WSL2 driver's check of an instance configuration (filled with
// defaults): what WSL cannot do fails, what it ignores is named in warnings.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/vm/config/doradize/config.h"

namespace tolv::vm::drivers::wsl2 {

// None when the driver can run the configuration. The first failing rule
// answers its error: no configuration, a mount type other than "wsl2", a
// Windows guest, an architecture other than x86_64, a TPM, or (with a VM
// type set) an image of the configured architecture that is not a tar
// archive of a root filesystem. Set fields the driver does not use (top
// level, images, mounts, networks, audio) are logged at warning level as
// "Ignoring: vmType <type>: ...".
base::Error ValidateConfig(const config::doradize::ZeviZEZI* y);

}  // namespace tolv::vm::drivers::wsl2
