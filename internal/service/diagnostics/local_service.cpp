// The diagnostics command's way to a running service of its configuration
// directory: the controller client authenticates with the control record, a
// session is opened with the launch ticket, and the export route answers the
// bundle.
#include "internal/service/diagnostics/local_service.h"

#include <chrono>
#include <memory>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/hosts/controller/controller_client.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/hosts/controller/controller_client.h"

namespace tolv::service::diagnostics {
namespace {

using hosts::controller::ConnectController;
using hosts::controller::ControllerClient;
using hosts::controller::kControllerRequestTimeout;

constexpr auto kExportTimeout = std::chrono::seconds(30);

}  // namespace

base::Result<diagnostics::DiagnosticsService> ConnectLocalDiagnosticsService(
    const std::string& config_path, bool) {
  auto connected = ConnectController(platform::DirOf(config_path));
  if (!connected) return base::Fail(connected.error());
  std::shared_ptr<ControllerClient> client = std::move(*connected);

  diagnostics::DiagnosticsService service;
  // The export's time limit ends when the service is closed.
  auto export_cancel = std::make_shared<base::CancelFunc>();
  service.close = [client, export_cancel] {
    if (*export_cancel) (*export_cancel)();
    client->CloseIdle();
  };
  service.fetch = [client, export_cancel](const std::string& connection_id,
                                          bool link) -> base::Result<web::ClientResponse> {
    if (link) {
      client->connection_id = "local";
    } else {
      // A session, then the connection the command names: a switched or
      // unavailable connection is refused before the export is asked for.
      auto [sctx, scancel] =
          base::WithTimeout(base::Context::Background(), kControllerRequestTimeout);
      base::Error refused = [&, &ctx = sctx]() -> base::Error {
        auto session = OpenSession(*client, ctx);
        if (!session) return session.error();
        if (session->status != 200) {
          return base::Error::New(std::string(diagnostics::kExportSessionFailed));
        }
        auto bound = BindConnection(*client, ctx, connection_id);
        return bound ? base::Error{} : bound.error();
      }();
      scancel();
      if (refused) return base::Fail(refused);
    }
    // The export's time limit covers reading the body too, so the context
    // lives on with the reply (its deadline ends it).
    auto [ectx, ecancel] = base::WithTimeout(base::Context::Background(), kExportTimeout);
    *export_cancel = ecancel;
    auto req = NewControllerRequest(*client, ectx, "GET", "/api/diagnostics/export");
    if (!req) return base::Fail(req.error());
    // The context above is the only limit: the client's own 5 s would cut a
    // large bundle short.
    return client->WithTimeout(std::chrono::nanoseconds(0)).Do(std::move(*req));
  };
  return service;
}

}  // namespace tolv::service::diagnostics
