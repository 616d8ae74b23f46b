// The service's own host tools (internal/tools/hosttools): the instance's view of
// the service, its guest link and its neighbours, and the calls that keep
// the instance in line (the environment's attach and monitor, the account's
// unlock, the environment's stop and the full close).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agents/agentroutes/workspace_control.h"
#include "internal/foundation/web/http.h"
#include "internal/service/workbench/server.h"

namespace tolv::tools::hosttools {
class Service;
struct InstanceView;
class GuestPlugins;
class PluginDrafts;
struct HostToolsView;
}

namespace tolv::service::workbench {

// The host tools of a full-mode service whose neighbours bring none.
std::shared_ptr<tools::hosttools::Service> MakeHostTools(Server& s);

// ensureHostTools on the service's own host tools, and its failure; nothing
// without them.
base::Error EnsureHostTools(Server& s);

// The host-tools view as the workspace-control status shows it: its
// folders, then one summary for each plugin of the view in its order (the
// built-in entry, then every installed plugin, loaded or not), named in the
// API's form, with its display name made neutral (neutralCatalogText).
agents::agentroutes::HostToolsView WorkspaceControlView(const tools::hosttools::HostToolsView& view);
// The same of the service's own host tools; empty without them.
agents::agentroutes::HostToolsView WorkspaceControlView(Server& s);

// The service's guest plugins and submitted plugin drafts, and its
// hostToolsView, from the host tools' install (provided in the registry);
// none before the route table is built.
std::shared_ptr<tools::hosttools::GuestPlugins> GuestPluginsOf(Server& s);
std::shared_ptr<tools::hosttools::PluginDrafts> PluginDraftsOf(Server& s);
tools::hosttools::HostToolsView HostToolsViewOf(Server& s);

}  // namespace tolv::service::workbench
