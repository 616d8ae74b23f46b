// The QEMU driver's own defaults and checks of an instance configuration:
// the mount type (reverse SSHFS), the network and audio fields QEMU ignores,
// and the options under vmOpts.qemu. They run after the general defaults.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"
#include "internal/vm/config/doradize/config.h"

namespace tolv::vm::drivers::qemu {

// Fills QEMU's defaults (vmType, the VNC display, the mount type, virtio-fs
// queue sizes), moves a top-level cpuType into vmOpts.qemu, then checks with
// ValidateConfig. Changes made before a failure stay.
base::Error FillConfig(config::doradize::ZeviZEZI* y, const std::string& instance_dir);

// The QEMU checks alone; warnings for the fields QEMU ignores.
base::Error ValidateConfig(const config::doradize::ZeviZEZI* y);

base::Error ValidateMountType(const config::doradize::ZeviZEZI& y);

}  // namespace tolv::vm::drivers::qemu
