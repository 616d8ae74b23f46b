// Wires the remote gateway (internal/hosts/remote) into the service: what the
// gateway needs of the core.
#pragma once

#include <memory>
#include <string>

#include "internal/hosts/remote/manager.h"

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

}  // namespace tolv::service::workbench
