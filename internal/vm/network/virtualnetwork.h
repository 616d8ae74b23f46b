// One running user-mode network, built from its configuration: the address
// pool, the gateway's link endpoint on the virtual switch, the optional
// packet capture, the gateway's TCP/IP stack and the gateway's services
// (TCP forwarding, DNS on UDP and TCP port 53, DHCP) with the control API
// over all of them.
//
// VM connections are handed to the switch with AcceptQemu or AcceptBess;
// the control API is served by whoever holds the network. Destroying the
// network stops its services and its stack.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/task_group.h"
#include "internal/vm/network/capture.h"
#include "internal/vm/network/config.h"
#include "internal/vm/network/control_api.h"
#include "internal/vm/network/ippool.h"
#include "internal/vm/network/portfwd.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/http.h"

namespace tolv::vm::network {

namespace tap {
class LinkEndpoint;
class Switch;
}  // namespace tap
namespace stack {
class Stack;
}
namespace dns {
class Server;
class UpstreamResolver;
}  // namespace dns
namespace dhcp {
class Server;
}


// What a test may put in place of the host's facilities.
struct VirtualNetworkOptions {
  // The resolver of the DNS server; the host's own when empty.
  std::shared_ptr<dns::UpstreamResolver> upstream;
  // Makes the SSH connections of "ssh-tunnel" exposes; without it such
  // exposes are refused.
  forwarder::SSHForwardFactory ssh;
  // The known_hosts file of the tunnels' host key check; empty for the
  // user's own.
  std::string known_hosts_file;
};

class VirtualNetwork {
 public:
  // Builds the network and starts its services. The first failure is
  // returned and nothing keeps running.
  static base::Result<std::unique_ptr<VirtualNetwork>> New(Configuration configuration,
                                                           VirtualNetworkOptions options = {});
  // Closes the network.
  ~VirtualNetwork();
  // Stops the services and the stack: streams into the VM fail from then
  // on. The switch and the control API stay until the network is gone.
  void Close();
  VirtualNetwork(const VirtualNetwork&) = delete;
  VirtualNetwork& operator=(const VirtualNetwork&) = delete;

  // Serve conn as a switch port with the four-byte length framing, or one
  // frame per datagram, until it ends or ctx ends.
  base::Error AcceptQemu(const base::Context& ctx, std::shared_ptr<web::Conn> conn);
  base::Error AcceptBess(const base::Context& ctx, std::shared_ptr<web::Conn> conn);
  // One frame per datagram behind the virtio-net header of a TAP descriptor
  // opened with IFF_VNET_HDR.
  base::Error AcceptVnet(const base::Context& ctx, std::shared_ptr<web::Conn> conn);

  // A TCP connection from the gateway to "ip:port" in the VM.
  base::Result<std::unique_ptr<web::Conn>> DialContextTCP(const base::Context& ctx, std::string_view network,
                                                          std::string_view address) const;
  // The control API without and with "/connect".
  web::HandlerFunc ServicesMux() const;
  web::HandlerFunc Mux() const;

  const Configuration& configuration() const { return configuration_; }
  IPPool& ipPool() { return *ipPool_; }
  tap::Switch& networkSwitch() { return *networkSwitch_; }
  stack::Stack& gatewayStack() { return *stack_; }

 private:
  VirtualNetwork() = default;
  base::Error AddServices(const VirtualNetworkOptions& options);

  Configuration configuration_;
  // Declared in the order they are built; destroyed in the reverse one.
  std::unique_ptr<IPPool> ipPool_;
  std::unique_ptr<tap::LinkEndpoint> endpoint_;
  std::unique_ptr<tap::Switch> networkSwitch_;
  std::unique_ptr<PcapWriter> capture_;
  std::unique_ptr<stack::Stack> stack_;
  std::unique_ptr<dns::Server> dns_;
  std::unique_ptr<dhcp::Server> dhcp_;
  std::unique_ptr<forwarder::PortsForwarder> ports_;
  std::unique_ptr<ControlAPI> api_;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  base::TaskGroup tasks_;  // the DNS and DHCP serving loops
};

}  // namespace tolv::vm::network
