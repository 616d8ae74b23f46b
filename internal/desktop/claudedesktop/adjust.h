// A starter's changes to the desktops' view of the service, provided in the
// service's registry before the desktops install themselves (a test
// program's vendor download host and key, its install runner, the pause
// between the plugin applications' download attempts).
#pragma once

#include <functional>

#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/desktop/desktopapps/install.h"

namespace tolv::desktop::claudedesktop {

struct CoreAdjustment {
  std::function<void(Core&)> adjust;
};

struct AppChangeAdjustment {
  std::function<void(desktopapps::ChangeCore&)> adjust;
};

}  // namespace tolv::desktop::claudedesktop
