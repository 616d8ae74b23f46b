// Wires the remote gateway (internal/hosts/remote) into the service: what the
// gateway needs of the core, and the routes of the remote-host area that sit
// in the service's own route table.
#pragma once

#include <memory>
#include <string>

#include "internal/hosts/remote/manager.h"
#include "internal/service/workbench/routes.h"

namespace tolv::hosts::remote {
class Gateway;
}

namespace tolv::service::workbench {

class Server;

// A gateway for s (its configuration directory and client-only flag; as its
// host, the service's embedding origins, diagnostics-export lock, merge of
// forwarded diagnostic bundles, trusted-view check and controller token)
// whose connections are opened by connect.
// The gateway comes with its remote plugin services attached.
std::shared_ptr<hosts::remote::Gateway> NewRemoteGateway(Server& s, hosts::remote::ConnectFunc connect);

// Attaches the remote plugin services to the gateway (local plugins from
// the client configuration directory, the trusted-view check, the web
// window's approval question) and hands the guard's remote plugin-view
// route to them.
void AttachRemotePluginServices(Server& s, hosts::remote::Gateway& gateway);

// GET /api/remote/manifest (a full service's manifest; 404 without an
// instance id) and GET, POST /api/projects/client-share: in the full mode
// the accepting end of a client's folder share (mounted in the guest), in
// the client-only service and a desktop entry always 404 (they never serve
// the remote end of a folder share).
void RegisterRemoteRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
