#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/guest/maintenance/maintenance.h"
#include "internal/foundation/web/server.h"

namespace tolv::guest::maintenance {

// The proxy is shared with the request handler and the cancel callback; the server has this one
// owner, and the callback sees it through a bare pointer.
struct ServedProxy::State {
  std::shared_ptr<maintenanceProxy> proxy;
  std::unique_ptr<web::Server> server;
  std::function<bool()> unhook;
};

base::Result<std::unique_ptr<ServedProxy>> ServedProxy::Start(maintenanceProxy::Options options) {
  // Copied out before options is moved into the proxy; the server and the cancel hook need it
  // later.
  const base::Context run_ctx = options.ctx;
  auto state = std::make_unique<State>();
  state->proxy = std::make_shared<maintenanceProxy>(std::move(options));
  web::ServerOptions so;
  so.handler = [proxy = state->proxy](web::ResponseWriter& w, web::Request& r) {
    proxy->ServeHTTP(w, r);
  };
  so.read_header_timeout = std::chrono::seconds(10);
  so.base_context = run_ctx;
  so.error_log = [](std::string_view) {};
  // Port 0 lets the system choose a free port, which port() reports.
  auto server = web::Server::Listen("127.0.0.1:0", std::move(so));
  if (!server) return base::Fail(server.error());
  if (auto err = (*server)->Start()) return base::Fail(err);
  state->server = std::move(*server);
  // Closed as soon as the run is cancelled, and on the way out.
  state->unhook = base::AfterFuncJoined(run_ctx, [proxy = state->proxy, s = state->server.get()] {
    proxy->close();
    (void)s->Close();
  });
  return std::unique_ptr<ServedProxy>(new ServedProxy(std::move(state)));
}

ServedProxy::ServedProxy(std::unique_ptr<State> state) : state_(std::move(state)) {}

ServedProxy::~ServedProxy() {
  // Unhooked while the server still exists, because the callback holds its raw pointer.
  state_->unhook();
  state_->proxy->close();
  (void)state_->server->Close();
}

int ServedProxy::port() const { return state_->server->port(); }

const maintenanceProxy& ServedProxy::proxy() const { return *state_->proxy; }

}  // namespace tolv::guest::maintenance
