#include "internal/workbench/remote_gateway.h"

#include "internal/diagnostics/bundle.h"
#include "internal/eventlog/store.h"
#include "internal/platform/host.h"
#include "internal/platform/private_files.h"
#include "internal/remote/gateway.h"
#include "internal/remote/instance.h"
#include "internal/remote/manifest.h"
#include "internal/version/version.h"
#include "internal/webjson/webjson.h"
#include "internal/workbench/server.h"
#include "internal/workbench/sessions.h"

namespace tolv::workbench {

bool GatewayReadJSON(web::ResponseWriter& w, const web::Request& r,
                     const std::function<base::Error(std::string_view)>& decode) {
  std::string value;
  bool more = false;
  if (!webjson::detail::ReadJSONBody(w, r, webjson::kDefaultBodyLimit, value, more)) return false;
  base::Error err = decode(value);
  remote::WipeString(value);  // bodies may carry a passphrase
  if (err) {
    webjson::detail::AnswerDecodeError(w, err);
    return false;
  }
  if (more) {
    webjson::detail::AnswerTrailingValue(w);
    return false;
  }
  return true;
}

void GatewayJSONReply(web::ResponseWriter& w, base::Result<std::string> encoded) {
  webjson::detail::WriteJSONReply(w, std::move(encoded));
}

std::shared_ptr<remote::Gateway> NewRemoteGateway(Server& s, remote::ConnectFunc connect) {
  remote::GatewayEnv env;
  env.config_dir = s.profile;
  // A desktop entry runs in a folder inside the local environment's
  // configuration directory; folder shares must stay clear of the latter.
  if (s.desktop_entry) env.share_config_dir = platform::DirOf(s.profile);
  env.client_only = s.client_only;
  env.client_platform = std::string(platform::HostPlatform());
  env.connect = std::move(connect);
  env.read_json = GatewayReadJSON;
  env.request_error = [](web::ResponseWriter& w, const base::Error& err) { webjson::RequestError(w, err); };
  env.json_reply = GatewayJSONReply;
  env.not_built = [](web::ResponseWriter& w, std::string_view feature) {
    web::Error(w, NotBuiltText(feature), 501);
  };
  env.set_embed_origins = [&s](std::vector<std::string> origins) {
    s.SetEmbedOrigins(std::move(origins));
  };
  env.has_embed_origins = [&s] { return s.HasEmbedOrigins(); };
  env.log = [](std::string_view level, std::string_view message) {
    eventlog::Log(std::string(level), "remote", std::string(message));
  };
  env.try_diagnostics_export = [&s]() -> std::shared_ptr<void> {
    if (!s.diagnostic_mu.try_lock()) return nullptr;
    return std::shared_ptr<void>(&s.diagnostic_mu,
                                 [](void* mu) { static_cast<std::mutex*>(mu)->unlock(); });
  };
  // A forwarded bundle gains this computer's own events under "desktop/".
  env.merge_diagnostics = [&s](web::ClientResponse& reply) {
    return diagnostics::AddDesktopDiagnosticResponse(s.profile, reply);
  };
  env.has_trusted_view = [&s](const web::Request& r) { return HasTrustedView(s, r); };
  // Only the desktop shell's folder picker holds the controller token, so
  // only it can start a folder share.
  env.controller_token = [&s] { return s.token; };
  return std::make_shared<remote::Gateway>(std::move(env));
}

void RegisterRemoteRoutes(Server& s, RouteTable& table) {
  table.HandleFunc("GET /api/remote/manifest", [&s](web::ResponseWriter& w, web::Request&) {
    if (s.instance_id.empty()) {
      web::NotFound(w);
      return;
    }
    webjson::JSONReply(w, remote::MakeRemoteEntry(s.profile, s.instance_id, version::Version(),
                                         std::string(platform::HostPlatform()), s.origin));
  });
  auto not_found = [](web::ResponseWriter& w, web::Request&) { web::NotFound(w); };
  table.HandleFunc("GET /api/projects/client-share", not_found);
  table.HandleFunc("POST /api/projects/client-share", not_found);
}

}  // namespace tolv::workbench
