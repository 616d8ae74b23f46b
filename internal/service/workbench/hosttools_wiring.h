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
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/server.h"

namespace tolv::tools::hosttools {
class Service;
struct InstanceView;
class DefaultPluginState;
class PluginSettings;
class HostToolsApi;
class GuestPlugins;
class PluginDrafts;
class DraftReview;
struct HostToolsView;
}

namespace tolv::service::workbench {

// The client configuration directory: that of the desktop entry's
// configuration file, else the configuration directory. Local plugins and
// their pages live there.
std::string ClientConfigDir(const Server& s);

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

// The service's default-plugin state: it deploys in full mode with a
// configuration directory; a restore closes the host tools and records the
// plugin on.
std::shared_ptr<tools::hosttools::DefaultPluginState> MakeDefaultPlugins(Server& s);

// The service's plugin settings; secrets are sealed under the workbench
// account's master key, taken under the account's lock.
std::shared_ptr<tools::hosttools::PluginSettings> MakePluginSettings(Server& s);

// The service's host-tools API, with its market cache and plugin pages,
// made at the first call.
std::shared_ptr<tools::hosttools::HostToolsApi> HostToolsApiOf(Server& s);

// The service's guest plugins (their commands in the guest, the studio's
// market catalogue), made at the first call.
std::shared_ptr<tools::hosttools::GuestPlugins> GuestPluginsOf(Server& s);
// The service's submitted plugin drafts (listed, fetched and discarded in
// the guest as its work user, snapshotted in the configuration directory)
// and their review routes, made at the first call.
std::shared_ptr<tools::hosttools::PluginDrafts> PluginDraftsOf(Server& s);
std::shared_ptr<tools::hosttools::DraftReview> DraftReviewOf(Server& s);

// hostToolsView of the service: host mode, the built-in tools and every
// installed plugin (loaded or not, with its display name, version and
// problem).
tools::hosttools::HostToolsView HostToolsViewOf(Server& s);

// The host-tools routes: GET and POST /api/host-tools, the page calls, the
// market, the icons, the plugin draft review, the plugin sync and the
// reverse plugin bridge's upgrade.
void RegisterHostToolsRoutes(Server& s, RouteTable& table);

// Closes the reverse plugin bridge's active connection (the full close).
void CloseClientBridge(Server& s);

// Serves /plugin-views/ from the service's plugin pages.
void ServePluginView(Server& s, web::ResponseWriter& w, web::Request& r);

}  // namespace tolv::service::workbench
