/*
 * Gives the workspace control bridge its access to the service as a set of callbacks and starts
 * it. The callbacks look up what they need in the registry each time they run, so they see the
 * state of that moment. The host tools view is first reduced to the smaller form that the bridge
 * works with.
 */
#include "internal/agents/agentroutes/service_control.h"

#include <utility>

#include "internal/guest/environment/service_preferences.h"
#include "internal/guest/environment/settings.h"
#include "internal/tools/hosttools/api.h"
#include "internal/tools/hosttools/drafts.h"
#include "internal/tools/hosttools/guest_plugins.h"
#include "internal/tools/hosttools/install.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/own_tools.h"

namespace tolv::agents::agentroutes {

// Keeps the order of the plugins but not their tool lists: a plugin with three tools becomes a
// summary with tool_count 3. Both names are converted on the way, so they may differ from those in
// the source view.
HostToolsView WorkspaceControlView(const tools::hosttools::HostToolsView& view) {
  HostToolsView out;
  out.project_folders = view.folders;
  for (const tools::hosttools::HostPluginView& p : view.plugins) {
    ExtensionSummary e;
    e.name = ExtensionName(p.name);
    e.display_name = tools::hosttools::NeutralCatalogText(p.display_name);
    e.version = p.version;
    e.enabled = p.enabled;
    e.loaded = p.loaded;
    e.tool_count = static_cast<int64_t>(p.tools.size());
    e.core = p.built_in;
    out.extensions.push_back(std::move(e));
  }
  return out;
}

// The callbacks keep a plain pointer to the registry, which must therefore outlive the bridge.
base::Result<std::unique_ptr<WorkspaceControlBridge>> StartWorkspaceControlBridge(
    serviceapi::Registry& registry, std::string config_dir, std::function<void()> reload) {
  serviceapi::Registry* hood = &registry;
  WorkspaceControlEnv env;
  // Copied and not moved, because set_plugin_on below still captures config_dir.
  env.config_dir = config_dir;
  env.default_home_page = std::string(guest::environment::kDefaultHomePage);
  env.preferences = [hood] { return hood->Get<guest::environment::ServicePreferences>().Copy(); };
  // Through the one preferences writer: a key another part of the service
  // changes meanwhile survives.
  env.update_preferences = [hood](const std::function<void(guest::environment::Preferences&)>& change)
      -> base::Result<guest::environment::Preferences> {
    guest::environment::Preferences result;
    if (base::Error err = hood->Get<guest::environment::ServicePreferences>().Update(
            [&](guest::environment::Preferences& p) {
              change(p);
              // Taken inside the update, so the caller gets the preferences exactly as this change
              // left them; a separate read afterwards could include a later writer's change. If
              // the update fails, the copy is discarded and the error returned.
              result = p;
            })) {
      return base::Fail(err);
    }
    return result;
  };
  env.set_plugin_on = [hood, config_dir](const std::string& folder, bool on) {
    return tools::hosttools::SetServicePluginOn(*hood, config_dir, folder, on);
  };
  env.view = [hood]() -> HostToolsView {
    // Without the service, or without its tools area, the bridge sees an empty view and not an
    // error.
    if (!hood->Find<tools::hosttools::Service>()) return {};
    std::shared_ptr<tools::hosttools::HostToolsArea> area = hood->Find<tools::hosttools::HostToolsArea>();
    return WorkspaceControlView(area ? area->View() : tools::hosttools::HostToolsView{});
  };
  env.pending_drafts = [hood](const base::Context& ctx) -> base::Result<int64_t> {
    std::shared_ptr<tools::hosttools::HostToolsArea> area = hood->Find<tools::hosttools::HostToolsArea>();
    std::shared_ptr<tools::hosttools::PluginDrafts> drafts = area ? area->Drafts() : nullptr;
    // No area or no draft store counts as zero drafts. A listing that fails is returned as an
    // error, so it cannot be mistaken for zero.
    if (!drafts) return int64_t{0};
    tools::hosttools::DraftListing listed = drafts->ListSubmittedDrafts(ctx);
    if (listed.err) return base::Fail(listed.err);
    return static_cast<int64_t>(listed.drafts.size());
  };
  env.schedule_reload = std::move(reload);
  return WorkspaceControlBridge::Start(std::move(env));
}

}  // namespace tolv::agents::agentroutes
