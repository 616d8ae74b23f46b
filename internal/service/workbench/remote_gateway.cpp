#include "internal/service/workbench/remote_gateway.h"

#include "internal/browser/browser/extension_import.h"
#include "internal/browser/browser/saved_list.h"
#include "internal/service/diagnostics/bundle.h"
#include "internal/service/diagnostics/export_slot.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/hosts/remote/instance.h"
#include "internal/service/workbench/guard.h"
#include "internal/tools/hosttools/install.h"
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
  // The remote plugin services attach themselves to the gateway found here.
  (void)s.registry.Provide<hosts::remote::Gateway>(gateway);
  // What the remote pages leave is served from this computer's plugins in
  // every mode: a desktop entry bound to the local environment serves that
  // environment's pages.
  auto hooks = std::make_shared<GuardHooks>();
  if (s.guard_hooks) *hooks = *s.guard_hooks;
  hooks->serve_plugin_view = [&s](web::ResponseWriter& w, web::Request& r) {
    if (auto area = s.registry.Find<tools::hosttools::HostToolsArea>()) area->ServePluginView(w, r);
  };
  s.guard_hooks = std::move(hooks);
  return gateway;
}

}  // namespace tolv::service::workbench
