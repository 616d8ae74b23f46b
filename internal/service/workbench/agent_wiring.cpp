#include "internal/service/workbench/agent_wiring.h"

#include <memory>

#include "internal/agents/agentroutes/agentroutes.h"
#include "internal/guest/environment/settings.h"
#include "internal/tools/hosttools/drafts.h"
#include "internal/tools/hosttools/plugin_off.h"
#include "internal/service/workbench/hosttools_wiring.h"

namespace tolv::service::workbench {

std::function<bool(web::ResponseWriter&, web::Request&)> LockedAgentReadFor(Server& s) {
  // The agents' view of the service, which the agent routes' install
  // provided.
  return [sp = &s](web::ResponseWriter& w, web::Request& r) {
    std::shared_ptr<const agents::agentroutes::AgentEnv> env =
        sp->registry.Find<const agents::agentroutes::AgentEnv>();
    return env && agents::agentroutes::LockedAgentRead(*env, w, r);
  };
}

base::Error SetHostPluginOn(Server& s, const std::string& folder, bool on) {
  std::string current;
  {
    std::lock_guard lock(s.mu);
    current = s.preferences.host_plugins_off;
  }
  return tools::hosttools::SetHostPluginOn(
      s.profile, folder, on, current, [&s](const std::string& off_list) -> base::Error {
        return guest::environment::Writer().Update(
            s.RuntimeHost(), [&off_list](guest::environment::Preferences& p) { p.host_plugins_off = off_list; });
      });
}

base::Result<std::unique_ptr<agents::agentroutes::WorkspaceControlBridge>> StartWorkspaceControlBridge(
    Server& s, std::function<void()> reload) {
  agents::agentroutes::WorkspaceControlEnv env;
  env.config_dir = s.profile;
  env.default_home_page = std::string(guest::environment::kDefaultHomePage);
  env.preferences = [&s] {
    std::lock_guard lock(s.mu);
    return s.preferences;
  };
  // Through the one preferences writer: a key another part of the service
  // changes meanwhile survives.
  env.update_preferences = [&s](const std::function<void(guest::environment::Preferences&)>& change)
      -> base::Result<guest::environment::Preferences> {
    guest::environment::Preferences result;
    if (base::Error err = guest::environment::Writer().Update(s.RuntimeHost(), [&](guest::environment::Preferences& p) {
          change(p);
          result = p;
        })) {
      return base::Fail(err);
    }
    return result;
  };
  env.set_plugin_on = [&s](const std::string& folder, bool on) {
    return SetHostPluginOn(s, folder, on);
  };
  env.view = [&s] { return WorkspaceControlView(s); };
  env.pending_drafts = [&s](const base::Context& ctx) -> base::Result<int64_t> {
    std::shared_ptr<tools::hosttools::PluginDrafts> drafts = PluginDraftsOf(s);
    if (!drafts) return int64_t{0};
    tools::hosttools::DraftListing listed = drafts->ListSubmittedDrafts(ctx);
    if (listed.err) return base::Fail(listed.err);
    return static_cast<int64_t>(listed.drafts.size());
  };
  env.schedule_reload = std::move(reload);
  return agents::agentroutes::WorkspaceControlBridge::Start(std::move(env));
}

}  // namespace tolv::service::workbench
