// The service's own host tools (internal/hosttools): the instance's view of
// the service, its guest link and its neighbours, and the calls that keep
// the instance in line (the environment's attach and monitor, the account's
// unlock, the environment's stop and the full close).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agentroutes/workspace_control.h"
#include "internal/workbench/server.h"

namespace tolv::hosttools {
class Service;
struct InstanceView;
class DefaultPluginState;
class PluginSettings;
}

namespace tolv::workbench {

// The host tools of a full-mode service whose neighbours bring none.
std::shared_ptr<hosttools::Service> MakeHostTools(Server& s);

// ensureHostTools on the service's own host tools; nothing without them.
void EnsureHostTools(Server& s);

// The host tools as the workspace-control status shows them: the folders
// host tools work in; then, unless on a managed host, the built-in
// "commands" entry (its seven tools; loaded while the instance serves agents
// and it is on); then every plugin the current instance runs, by name.
agentroutes::HostToolsView WorkspaceControlView(const std::vector<std::string>& folders,
                                                const hosttools::InstanceView& instance,
                                                const std::string& plugins_off, bool managed_host);
// The same of the service's own host tools; empty without them.
agentroutes::HostToolsView WorkspaceControlView(Server& s);

// The service's default-plugin state: it deploys in full mode with a
// configuration directory; a restore closes the host tools and records the
// plugin on.
std::shared_ptr<hosttools::DefaultPluginState> MakeDefaultPlugins(Server& s);

// The service's plugin settings; secrets are sealed under the workbench
// account's master key, taken under the account's lock.
std::shared_ptr<hosttools::PluginSettings> MakePluginSettings(Server& s);

}  // namespace tolv::workbench
