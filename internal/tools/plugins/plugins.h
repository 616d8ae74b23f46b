// What the service asks of the plugins area: installing the default
// plugins at start-up, restarting the plugins after an unlock, and closing
// the plugin bridge in the full close. AbsentPlugins is the service
// without plugins.
#pragma once

#include "internal/foundation/base/error.h"

namespace tolv::tools::plugins {

class Plugins {
 public:
  virtual ~Plugins() = default;

  // Installs the default plugins that are missing.
  virtual base::Error EnsureDefaults() = 0;
  // Restarts the plugins after the account is unlocked.
  virtual void RestartAfterUnlock() = 0;
  // Closes the plugin bridge (the full close).
  virtual void CloseBridge() = 0;
};

// The service without plugins: nothing to install, restart or close.
class AbsentPlugins : public Plugins {
 public:
  base::Error EnsureDefaults() override { return {}; }
  void RestartAfterUnlock() override {}
  void CloseBridge() override {}
};

}  // namespace tolv::tools::plugins
