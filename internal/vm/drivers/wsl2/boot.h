// The scripts the WSL2 driver runs in a distribution: the boot script that
// hands over to the instance's start-up data, and the boot scripts the
// driver carries for guests without cloud-init.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::vm::drivers::wsl2 {

// The bash script that logs to /var/log/vuvu-init.log, sets
// VUVU_CIDATA_MNT to the guest path of the host's cidata folder and runs
// its boot.sh. The host path goes in as one shell word, taken literally.
base::Result<std::string> WslBootScript(std::string_view cidata_path);

// The driver's own boot scripts by file name ("boot.Linux/...").
std::map<std::string, std::string> BootScripts();

}  // namespace tolv::vm::drivers::wsl2
