#include "internal/agents/agentroutes/install.h"

#include <memory>
#include <string>

#include "internal/agents/agentroutes/native_queue.h"
#include "internal/agents/agentroutes/service_control.h"
#include "internal/agents/agentroutes/workspace_control.h"
#include "internal/foundation/serviceapi/launch_tickets.h"
#include "internal/foundation/serviceapi/locked_reads.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/guest/environment/agent_settings.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/network/gate/gate.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/hosttools/own_tools.h"

namespace tolv::agents::agentroutes {

namespace {

AgentEnv AgentEnvFor(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  const serviceapi::Registry* hood = &s.neighbours;
  jobs::Manager* jobs = &s.jobs;
  AgentEnv env;
  env.find_job = [jobs](std::string_view id) { return jobs->Find(id); };
  env.job_snapshot = [jobs] { return jobs->Snapshot(); };
  env.vm_running = [life, hood] {
    return hood->Get<guest::environment::Runtime>().VMRunning(life->Context());
  };
  env.flags = [life, hood] {
    AgentEnv::Flags f;
    f.ready = life->Ready();
    // The network state takes its own lock: read after the general lock is
    // released.
    if (std::shared_ptr<network::gate::Gate> gate = hood->Find<network::gate::Gate>()) {
      guest::environment::NetworkStatus st = gate->Status();
      f.network_open = st.open;
      f.network_paused = st.paused;
    }
    return f;
  };
  return env;
}

NativeEnv NativeEnvFor(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  serviceapi::Sessions* sessions = &s.sessions;
  const serviceapi::Registry* hood = &s.neighbours;
  NativeEnv env;
  env.trusted_view = [sessions](const web::Request& r) { return sessions->TrustedView(r); };
  env.redeem_ticket = [hood](const std::string& ticket) {
    std::shared_ptr<serviceapi::LaunchTickets> tickets = hood->Find<serviceapi::LaunchTickets>();
    return tickets && tickets->Redeem(ticket);
  };
  env.current_connection = [hood]() -> std::string {
    std::shared_ptr<hosts::remote::Gateway> remote = hood->Find<hosts::remote::Gateway>();
    return remote ? remote->Context().connection_id : std::string("local");
  };
  env.request_connection = [](const web::Request& r) { return hosts::remote::RequestConnection(r); };
  env.lifetime = [life] { return life->Context(); };
  return env;
}

// The guard's reduced reads while the account is locked, over the agents'
// view of the service.
class AgentLockedReads final : public serviceapi::LockedReads {
 public:
  explicit AgentLockedReads(std::shared_ptr<const AgentEnv> env) : env_(std::move(env)) {}
  bool Serve(web::ResponseWriter& w, web::Request& r) override { return LockedAgentRead(*env_, w, r); }

 private:
  std::shared_ptr<const AgentEnv> env_;
};

// The reloads of host tools that the API's plugin switches schedule: the
// service's own host tools closed, and started again when they should run.
std::shared_ptr<ReloadScheduler> HostToolsReloads(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  serviceapi::Registry* hood = &s.neighbours;
  ReloadScheduler::Env env;
  env.op = &life->OperationLock();
  env.closing = [life] { return life->Closing(); };
  env.ready = [life] { return life->Ready(); };
  env.host_tools_on = [life, hood] {
    std::lock_guard lock(life->Lock());
    return hood->Get<guest::environment::ServicePreferences>().Locked().host_tools;
  };
  env.close_host_tools = [hood] { tools::hosttools::CloseServiceTools(*hood); };
  env.ensure_host_tools = [hood] { (void)tools::hosttools::EnsureServiceTools(*hood); };
  return std::make_shared<ReloadScheduler>(std::move(env));
}

// The API that each instance of the service's own host tools starts; a
// plugin change through it reloads them on a task of its own.
class ServiceWorkspaceControl final : public tools::hosttools::WorkspaceControlStart {
 public:
  ServiceWorkspaceControl(serviceapi::Registry& hood, const serviceapi::Facts& facts,
                          std::shared_ptr<ReloadScheduler> reloads)
      : hood_(hood), facts_(facts), reloads_(std::move(reloads)) {}

  base::Result<tools::hosttools::ControlBridge> Start() override {
    auto bridge = StartWorkspaceControlBridge(hood_, facts_.profile, [reloads = reloads_] { reloads->Schedule(); });
    if (!bridge) return base::Fail(bridge.error());
    std::shared_ptr<WorkspaceControlBridge> shared = std::move(*bridge);
    tools::hosttools::ControlBridge out;
    out.close = [shared] { shared->Close(); };
    out.plugin_env = [shared](std::string_view name, std::string_view kind) {
      return WorkspaceControlPluginEnv(shared.get(), name, kind);
    };
    return out;
  }

 private:
  serviceapi::Registry& hood_;
  const serviceapi::Facts& facts_;
  std::shared_ptr<ReloadScheduler> reloads_;
};

}  // namespace

base::Error Install(serviceapi::Service& s) {
  auto env = std::make_shared<const AgentEnv>(AgentEnvFor(s));
  if (base::Error err = s.neighbours.Provide<const AgentEnv>(env)) return err;
  if (base::Error err = s.neighbours.Provide<serviceapi::LockedReads>(std::make_shared<AgentLockedReads>(env)))
    return err;
  s.routes.Handle("GET /api/agent/jobs/{id}", [env](web::ResponseWriter& w, web::Request& r) {
    HandleJob(*env, w, r);
  });
  // The environment routes' view of the service, provided when the
  // environment area registers its routes.
  const serviceapi::Registry* hood = &s.neighbours;
  s.routes.Handle("POST /api/agent/settings", [hood](web::ResponseWriter& w, web::Request& r) {
    std::shared_ptr<const guest::environment::RoutesEnv> renv =
        hood->Find<const guest::environment::RoutesEnv>();
    if (!renv) return webjson::NotBuilt(w, "环境");
    guest::environment::HandleAgentSettings(renv, w, r);
  });

  auto q = std::make_shared<NativeQueue>(NativeEnvFor(s));
  if (base::Error err = s.neighbours.Provide<NativeQueue>(q)) return err;
  s.routes.Handle("GET /api/agent/native", [q](web::ResponseWriter& w, web::Request& r) { q->Claim(w, r); });
  s.routes.Handle("POST /api/agent/native", [q](web::ResponseWriter& w, web::Request& r) { q->Submit(w, r); });
  s.routes.Handle("POST /api/agent/native/window",
                  [q](web::ResponseWriter& w, web::Request& r) { q->RegisterWindow(w, r); });
  s.routes.Handle("GET /api/agent/native/{id}", [q](web::ResponseWriter& w, web::Request& r) { q->Read(w, r); });
  s.routes.Handle("POST /api/agent/native/{id}/complete",
                  [q](web::ResponseWriter& w, web::Request& r) { q->Complete(w, r); });

  // The workspace-control API of the service's own host tools, and the
  // reloads it schedules, which the full close ends at their place.
  std::shared_ptr<ReloadScheduler> reloads = HostToolsReloads(s);
  if (base::Error err = s.neighbours.Provide<tools::hosttools::WorkspaceControlStart>(
          std::make_shared<ServiceWorkspaceControl>(s.neighbours, s.facts, reloads))) {
    return err;
  }
  return s.schedule.AddCloseStep("host-tools-reloads", [reloads] {
    reloads->Close();
    return base::Error{};
  });
}

}  // namespace tolv::agents::agentroutes
