// The network client the VM driver uses: it finds the guest's lease,
// forwards a host loopback port to the guest's SSH port and removes it
// again, waits for a guest port, and publishes host names in the gateway's
// DNS. It also names a network's subnet and turns host tables into zones.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/netip/netip.h"
#include "internal/vm/config/doradize/instance.h"
#include "internal/vm/network/config.h"
#include "internal/vm/network/client/client.h"

namespace tolv::vm::network::usernet {

class Client {
 public:
  // A client of the control socket at socket_path for the network whose
  // subnet address is subnet (192.168.5.0 for the built-in one).
  static base::Result<std::unique_ptr<Client>> Create(const std::string& socket_path, const netip::IPAddr& subnet);

  // Finds the guest's address, forwards 127.0.0.1:ssh_port to its port 22
  // (none for port 0) and adds "<hostname>.internal", "host.vuvu.internal"
  // and the instance's host table to the DNS.
  base::Error ConfigureDriver(const base::Context& ctx, const config::doradize::Instance& instance, int ssh_port);
  base::Error ResolveAndForwardSSH(const std::string& ip, int ssh_port);
  base::Error UnExposeSSH(int ssh_port);
  // The address leased to mac (compared exactly), polled every 500 ms for
  // up to VUVU_USERNET_RESOLVE_IP_ADDRESS_TIMEOUT minutes (2 by default).
  base::Result<std::string> ResolveIPAddress(const base::Context& ctx, const std::string& mac);
  base::Result<std::map<std::string, std::string>> Leases(const base::Context& ctx);
  base::Error WaitOpeningSSHPort(const base::Context& ctx, const config::doradize::Instance& instance);
  // Sets "host.vuvu.internal" in hosts to the gateway and adds the zones of
  // the table.
  base::Error AddDNSHosts(std::map<std::string, std::string>& hosts);

 private:
  Client(std::shared_ptr<web::Client> http, std::string base, netip::IPAddr subnet)
      : client_(http), delegate_(http, base), base_(std::move(base)), subnet_(std::move(subnet)) {}

  std::shared_ptr<web::Client> client_;
  network::client::Client delegate_;
  std::string base_;
  netip::IPAddr subnet_;
};

// The client of a network of networks.yaml; none when its socket path or
// subnet cannot be found.
std::unique_ptr<Client> NewClientByName(std::string_view name);

// The subnet address of a network of networks.yaml: its gateway with the
// host bits of its netmask cleared.
base::Result<netip::IPAddr> Subnet(std::string_view name);

// The base address with the prefix length of an IPv4 netmask (0 for a mask
// whose one bits do not run unbroken from the top), parsed as a CIDR.
base::Result<std::pair<netip::IPAddr, netip::Prefix>> NetmaskToCidr(const std::optional<netip::IPAddr>& base,
                                                                    const netip::IPAddr& mask);

// The zones of a host table (host name to an address or another name).
std::vector<ZoneJSON> ExtractZones(const std::map<std::string, std::string>& hosts);
// The address of a name of the table, following aliases; none for a
// missing or empty value, or a chain longer than the table.
std::optional<netip::IPAddr> HostIP(const std::map<std::string, std::string>& hosts, const std::string& name);

}  // namespace tolv::vm::network::usernet
