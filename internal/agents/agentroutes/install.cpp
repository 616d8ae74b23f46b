#include "internal/agents/agentroutes/install.h"

#include <memory>
#include <string>

#include "internal/agents/agentroutes/native_queue.h"
#include "internal/foundation/serviceapi/launch_tickets.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/guest/environment/agent_settings.h"
#include "internal/guest/environment/runtime.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/network/gate/gate.h"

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

}  // namespace

base::Error Install(serviceapi::Service& s) {
  auto env = std::make_shared<const AgentEnv>(AgentEnvFor(s));
  if (base::Error err = s.neighbours.Provide<const AgentEnv>(env)) return err;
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
  return {};
}

}  // namespace tolv::agents::agentroutes
