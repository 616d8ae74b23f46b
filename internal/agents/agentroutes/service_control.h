// The workspace-control API of the service: over the service's preferences
// and their one writer, its plugin switches, the view of its own host tools
// and the plugin drafts submitted in the guest, all found in the registry
// when the API is asked.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/agents/agentroutes/workspace_control.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::tools::hosttools {
struct HostToolsView;
}

namespace tolv::agents::agentroutes {

// The host-tools view as the status shows it: its folders, then one summary
// for each plugin of the view in its order (the built-in entry, then every
// installed plugin, loaded or not), named in the API's form, with its
// display name made neutral (NeutralCatalogText).
HostToolsView WorkspaceControlView(const tools::hosttools::HostToolsView& view);

// The workspace-control API of the service whose registry this is and whose
// configuration directory is config_dir, for host tools to start with each
// of their instances (and close with it). Its plugin switches write
// host_plugins_off; its reloads go to reload (empty: none). Its view is
// empty while the service runs no host tools of its own.
base::Result<std::unique_ptr<WorkspaceControlBridge>> StartWorkspaceControlBridge(
    serviceapi::Registry& registry, std::string config_dir, std::function<void()> reload);

}  // namespace tolv::agents::agentroutes
