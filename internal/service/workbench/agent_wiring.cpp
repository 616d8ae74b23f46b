#include "internal/service/workbench/agent_wiring.h"

#include <memory>

#include "internal/agents/agentroutes/agentroutes.h"
#include "internal/agents/agentroutes/native_queue.h"
#include "internal/guest/environment/agent_settings.h"
#include "internal/guest/environment/settings.h"
#include "internal/tools/hosttools/drafts.h"
#include "internal/tools/hosttools/plugin_off.h"
#include "internal/network/gate/gate.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/service/workbench/environment_wiring.h"
#include "internal/service/workbench/hosttools_wiring.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {

namespace {

agents::agentroutes::AgentEnv AgentEnvFor(Server& s) {
  agents::agentroutes::AgentEnv env;
  env.find_job = [&s](std::string_view id) { return s.Jobs().Find(id); };
  env.job_snapshot = [&s] { return s.Jobs().Snapshot(); };
  env.vm_running = [&s] { return s.Runtime().VMRunning(s.LifetimeContext()); };
  env.flags = [&s] {
    agents::agentroutes::AgentEnv::Flags f;
    {
      std::lock_guard lock(s.mu);
      f.ready = s.ready;
    }
    // The network state takes its own lock: read after mu is released.
    guest::environment::NetworkStatus st = s.Gate().Status();
    f.network_open = st.open;
    f.network_paused = st.paused;
    return f;
  };
  return env;
}

agents::agentroutes::NativeEnv NativeEnvFor(Server& s) {
  agents::agentroutes::NativeEnv env;
  env.trusted_view = [&s](const web::Request& r) { return HasTrustedView(s, r); };
  env.redeem_ticket = [&s](const std::string& ticket) { return s.tickets.Redeem(ticket).second; };
  env.current_connection = [&s]() -> std::string {
    return s.remote ? s.remote->Context().connection_id : std::string("local");
  };
  env.request_connection = [](const web::Request& r) { return hosts::remote::RequestConnection(r); };
  env.lifetime = [&s] { return s.LifetimeContext(); };
  return env;
}

}  // namespace

std::function<bool(web::ResponseWriter&, web::Request&)> LockedAgentReadFor(Server& s) {
  auto env = std::make_shared<agents::agentroutes::AgentEnv>(AgentEnvFor(s));
  return [env](web::ResponseWriter& w, web::Request& r) {
    return agents::agentroutes::LockedAgentRead(*env, w, r);
  };
}

void RegisterAgentRoutes(Server& s, RouteTable& table) {
  auto env = std::make_shared<agents::agentroutes::AgentEnv>(AgentEnvFor(s));
  table.HandleFunc("GET /api/agent/jobs/{id}", [env](web::ResponseWriter& w, web::Request& r) {
    agents::agentroutes::HandleJob(*env, w, r);
  });
  table.HandleFunc("POST /api/agent/settings",
                   [renv = EnvironmentRoutesEnv(s)](web::ResponseWriter& w, web::Request& r) {
                     guest::environment::HandleAgentSettings(renv, w, r);
                   });

  s.native_queue = std::make_shared<agents::agentroutes::NativeQueue>(NativeEnvFor(s));
  std::shared_ptr<agents::agentroutes::NativeQueue> q = s.native_queue;
  (void)s.registry.Provide<agents::agentroutes::NativeQueue>(q);
  table.HandleFunc("GET /api/agent/native",
                   [q](web::ResponseWriter& w, web::Request& r) { q->Claim(w, r); });
  table.HandleFunc("POST /api/agent/native",
                   [q](web::ResponseWriter& w, web::Request& r) { q->Submit(w, r); });
  table.HandleFunc("POST /api/agent/native/window",
                   [q](web::ResponseWriter& w, web::Request& r) { q->RegisterWindow(w, r); });
  table.HandleFunc("GET /api/agent/native/{id}",
                   [q](web::ResponseWriter& w, web::Request& r) { q->Read(w, r); });
  table.HandleFunc("POST /api/agent/native/{id}/complete",
                   [q](web::ResponseWriter& w, web::Request& r) { q->Complete(w, r); });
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
    tools::hosttools::DraftListing listed = PluginDraftsOf(s)->ListSubmittedDrafts(ctx);
    if (listed.err) return base::Fail(listed.err);
    return static_cast<int64_t>(listed.drafts.size());
  };
  env.schedule_reload = std::move(reload);
  return agents::agentroutes::WorkspaceControlBridge::Start(std::move(env));
}

}  // namespace tolv::service::workbench
