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
// whose connections are opened by connect. It is provided in the registry,
// where the remote plugin services find it when they install themselves;
// the guard serves the plugin views left to it from this computer's plugins.
std::shared_ptr<hosts::remote::Gateway> NewRemoteGateway(Server& s, hosts::remote::ConnectFunc connect);

}  // namespace tolv::service::workbench
