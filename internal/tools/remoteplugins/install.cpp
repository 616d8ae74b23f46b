#include "internal/tools/remoteplugins/install.h"

#include <memory>
#include <utility>

#include "internal/foundation/serviceapi/client_config.h"
#include "internal/foundation/serviceapi/plugin_views.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/tools/approvals/approvals.h"
#include "internal/tools/approvals/web_broker.h"
#include "internal/tools/remoteplugins/session_services.h"

namespace tolv::tools::remoteplugins {

base::Error Install(serviceapi::Service& s) {
  std::shared_ptr<hosts::remote::Gateway> gateway = s.neighbours.Find<hosts::remote::Gateway>();
  if (!gateway) return {};
  serviceapi::Sessions* sessions = &s.sessions;
  const serviceapi::Registry* hood = &s.neighbours;
  SessionServicesEnv env;
  env.client_dir = serviceapi::ClientConfigDir(s.facts);
  env.origin = [origin = s.facts.origin] { return origin; };
  env.trusted_view = [sessions](const web::Request& r) { return sessions->TrustedView(r); };
  // The web window's question, when the service has its broker by then.
  env.web_ask = [hood](const base::Context& ctx, const approvals::WebRequest& req) {
    std::shared_ptr<approvals::Approvals> found = hood->Find<approvals::Approvals>();
    std::shared_ptr<approvals::WebBroker> broker = found ? found->WebQuestions() : nullptr;
    return broker ? broker->Ask(ctx, req) : approvals::Answer{};
  };
  env.bridge = ManagedClientBridge;
  auto services = std::make_shared<RemotePluginServices>(*gateway, std::move(env));
  gateway->SetPluginServices(services);
  if (std::shared_ptr<serviceapi::PluginViews> views = s.neighbours.Find<serviceapi::PluginViews>()) {
    views->RouteRemote([services](web::ResponseWriter& w, web::Request& r) {
      return services->RouteRemotePluginView(w, r);
    });
  }
  return {};
}

}  // namespace tolv::tools::remoteplugins
