// The control files are the controller package's
// (internal/controller/control_files.h). This header keeps the two names
// that the diagnostics bundle's test takes from here; it goes once that
// test includes the controller header itself.
#pragma once

#include "internal/controller/control_files.h"

namespace tolv::workbench {

using controller::LockController;
using controller::OpenControllerLock;

}  // namespace tolv::workbench
