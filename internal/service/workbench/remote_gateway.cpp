#include "internal/service/workbench/remote_gateway.h"

#include "internal/browser/browser/extension_import.h"
#include "internal/browser/browser/saved_list.h"
#include "internal/service/diagnostics/bundle.h"
#include "internal/service/diagnostics/export_slot.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/files/projects/client_share_mounts.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/hosts/remote/instance.h"
#include "internal/hosts/remote/manifest.h"
#include "internal/tools/remoteplugins/session_services.h"
#include "internal/tools/approvals/approvals.h"
#include "internal/tools/approvals/web_broker.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/hosttools_wiring.h"
#include "internal/service/workbench/projects_wiring.h"
#include "internal/foundation/version/version.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/service/workbench/server.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {

namespace {

// What the remote gateway needs of the service.
class ServiceGatewayHost : public hosts::remote::GatewayHost {
 public:
  explicit ServiceGatewayHost(Server& s) : s_(s) {}

  void SetEmbedOrigins(std::vector<std::string> origins) override {
    s_.SetEmbedOrigins(std::move(origins));
  }
  bool HasEmbedOrigins() override { return s_.HasEmbedOrigins(); }

  std::shared_ptr<void> TryDiagnosticsExport() override {
    return s_.registry.Get<diagnostics::ExportSlot>().TryHold();
  }
  // A forwarded bundle gains this computer's own events under "desktop/".
  base::Error MergeDiagnostics(web::ClientResponse& reply) override {
    return diagnostics::AddDesktopDiagnosticResponse(s_.profile, reply);
  }

  bool HasTrustedView(const web::Request& r) override { return workbench::HasTrustedView(s_, r); }

  // Only the desktop shell's folder picker holds the controller token, so
  // only it can start a folder share.
  std::string ControllerToken() override { return s_.token; }

 private:
  Server& s_;
};

}  // namespace

std::shared_ptr<hosts::remote::Gateway> NewRemoteGateway(Server& s, hosts::remote::ConnectFunc connect) {
  hosts::remote::GatewayOptions options;
  options.config_dir = s.profile;
  options.serve_saved_downloads = [](web::ResponseWriter& w, const std::string& profile) {
    browser::browser::ServeSavedDownloads(w, profile);
  };
  options.browser_extensions = [](web::ResponseWriter& w, web::Request& r) {
    browser::browser::LocalBrowserExtensions(w, r);
  };
  // A desktop entry runs in a folder inside the local environment's
  // configuration directory; folder shares must stay clear of the latter.
  if (s.desktop_entry) options.share_config_dir = platform::DirOf(s.profile);
  options.client_only = s.client_only;
  options.client_platform = std::string(platform::HostPlatform());
  options.connect = std::move(connect);
  auto gateway = std::make_shared<hosts::remote::Gateway>(std::move(options), std::make_shared<ServiceGatewayHost>(s));
  AttachRemotePluginServices(s, *gateway);
  return gateway;
}

void AttachRemotePluginServices(Server& s, hosts::remote::Gateway& gateway) {
  tools::remoteplugins::SessionServicesEnv env;
  env.client_dir = ClientConfigDir(s);
  env.origin = [&s] { return s.origin; };
  env.trusted_view = [&s](const web::Request& r) { return workbench::HasTrustedView(s, r); };
  // The web window's question, when the service has its broker by then.
  env.web_ask = [&s](const base::Context& ctx, const tools::approvals::WebRequest& req) {
    std::shared_ptr<tools::approvals::WebBroker> broker = s.Approvals().WebQuestions();
    return broker ? broker->Ask(ctx, req) : tools::approvals::Answer{};
  };
  env.bridge = tools::remoteplugins::ManagedClientBridge;
  auto services = std::make_shared<tools::remoteplugins::RemotePluginServices>(gateway, std::move(env));
  gateway.SetPluginServices(services);
  auto hooks = std::make_shared<GuardHooks>();
  if (s.guard_hooks) *hooks = *s.guard_hooks;
  hooks->route_remote_plugin_view = [services](web::ResponseWriter& w, web::Request& r) {
    return services->RouteRemotePluginView(w, r);
  };
  // What the remote pages leave is served from this computer's plugins in
  // every mode: a desktop entry bound to the local environment serves that
  // environment's pages.
  hooks->serve_plugin_view = [&s](web::ResponseWriter& w, web::Request& r) { ServePluginView(s, w, r); };
  s.guard_hooks = std::move(hooks);
}

void RegisterRemoteRoutes(Server& s, RouteTable& table) {
  table.HandleFunc("GET /api/remote/manifest", [&s](web::ResponseWriter& w, web::Request&) {
    if (s.instance_id.empty()) {
      web::NotFound(w);
      return;
    }
    webjson::JSONReply(w, hosts::remote::MakeRemoteEntry(s.profile, s.instance_id, version::Version(),
                                         std::string(platform::HostPlatform()), s.origin));
  });
  // Only the service that owns the environment mounts a client's folder
  // share in its guest; the other kinds never serve its remote end.
  if (!s.client_only && !s.desktop_entry) {
    auto mounts = std::make_shared<files::projects::ClientShareMounts>(ProjectsCoreFor(s));
    table.HandleFunc("POST /api/projects/client-share",
                     [mounts](web::ResponseWriter& w, web::Request& r) { mounts->Accept(w, r); });
    table.HandleFunc("GET /api/projects/client-share",
                     [mounts](web::ResponseWriter& w, web::Request& r) { mounts->Confirm(w, r); });
    return;
  }
  auto not_found = [](web::ResponseWriter& w, web::Request&) { web::NotFound(w); };
  table.HandleFunc("GET /api/projects/client-share", not_found);
  table.HandleFunc("POST /api/projects/client-share", not_found);
}

}  // namespace tolv::service::workbench
