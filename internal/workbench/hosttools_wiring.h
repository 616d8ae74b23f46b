// The service's own host tools (internal/hosttools): the instance's view of
// the service, its guest link and its neighbours, and the calls that keep
// the instance in line (the environment's attach and monitor, the account's
// unlock, the environment's stop and the full close).
#pragma once

#include <memory>

#include "internal/workbench/server.h"

namespace tolv::hosttools {
class Service;
class DefaultPluginState;
class PluginSettings;
}

namespace tolv::workbench {

// The host tools of a full-mode service whose neighbours bring none.
std::shared_ptr<hosttools::Service> MakeHostTools(Server& s);

// ensureHostTools on the service's own host tools; nothing without them.
void EnsureHostTools(Server& s);

// The service's default-plugin state: it deploys in full mode with a
// configuration directory; a restore closes the host tools and records the
// plugin on.
std::shared_ptr<hosttools::DefaultPluginState> MakeDefaultPlugins(Server& s);

// The service's plugin settings; secrets are sealed under the workbench
// account's master key, taken under the account's lock.
std::shared_ptr<hosttools::PluginSettings> MakePluginSettings(Server& s);

}  // namespace tolv::workbench
