// Wires the remote gateway (internal/remote) into the service: what the
// gateway needs of the core, and the routes of the remote-host area that sit
// in the service's own route table.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/remote/manager.h"
#include "internal/workbench/routes.h"

namespace tolv::remote {
class Gateway;
}

namespace tolv::web {
class ResponseWriter;
struct Request;
}  // namespace tolv::web

namespace tolv::workbench {

// The service's JSON body reader for the gateways: it answers a bad body
// itself (false) and wipes the body text after decoding, since switch and
// connect bodies may carry a passphrase.
bool GatewayReadJSON(web::ResponseWriter& w, const web::Request& r,
                     const std::function<base::Error(std::string_view)>& decode);
// The service's JSON reply for the gateways.
void GatewayJSONReply(web::ResponseWriter& w, base::Result<std::string> encoded);

class Server;

// A gateway for s (its configuration directory, client-only flag, JSON
// helpers, embedding origins, event log, diagnostics-export lock and the
// merge of forwarded diagnostic bundles) whose connections are opened by
// connect.
std::shared_ptr<remote::Gateway> NewRemoteGateway(Server& s, remote::ConnectFunc connect);

// GET /api/remote/manifest (a full service's manifest; 404 without an
// instance id) and GET, POST /api/projects/client-share (always 404: this
// program never serves the remote end of a folder share).
void RegisterRemoteRoutes(Server& s, RouteTable& table);

}  // namespace tolv::workbench
