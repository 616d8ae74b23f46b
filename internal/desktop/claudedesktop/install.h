// Claude Desktop in the service: the desktops area and the plugin desktop
// applications' operations (both provided in the registry), the Claude
// Desktop, desktop instance and desktop application routes, and their close
// steps. After the displays: the default session's display is theirs.
#pragma once

#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::desktop::claudedesktop {

// What the desktops area needs of the service s (its neighbours looked up in
// the registry when they are needed; the displays as s has them now).
Core CoreFor(serviceapi::Service& s);

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::desktop::claudedesktop
