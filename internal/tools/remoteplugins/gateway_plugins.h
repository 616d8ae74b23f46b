// What the remote gateway asks of the remote plugin services: the one
// interface through which the gateway reaches this area. The gateway calls
// Ensure for every request it forwards to a remote workbench, hands the two
// client plugin routes to ClientRequest, drains ended sessions after a
// connection change and closes the services last.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/web/http.h"

namespace tolv::hosts::remote {
class Session;
}

namespace tolv::tools::remoteplugins {

class GatewayPlugins {
 public:
  virtual ~GatewayPlugins();

  // The plugin services of this session, made on first need (an older
  // set is closed in the background); host_name is asked only then.
  virtual void Ensure(const std::shared_ptr<hosts::remote::Session>& session,
                      const std::function<std::string()>& host_name) = 0;
  // Answers "plugins/sync" and "plugins/bridge" below /api/client/.
  virtual void ClientRequest(std::string_view path, web::ResponseWriter& w, web::Request& r) = 0;
  // Closes the current set when its session has ended, and waits.
  virtual void DrainClosed() = 0;
  // Closes the current set, and waits.
  virtual void Close() = 0;
};

}  // namespace tolv::tools::remoteplugins
