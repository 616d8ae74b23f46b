// Which interface of the computer a proxy node is reached over when it is
// not the uplink: a server on a directly attached private network behind a
// second adapter, or a server on a tailnet (100.64.0.0/10,
// fd7a:115c:a1e0::/48). A node given by address is placed by asking the
// system which local address would reach it; a node given by host name is
// first resolved through its own DNS-over-HTTPS servers (node_dns.h), and
// only a name whose every address leads to the same suitable interface is
// placed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/netip/netip.h"
#include "internal/network/proxy/node_dns.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::network::proxy {

// Which DoH servers resolve node host names.
struct NodeDNSConfig {
  bool ipv6 = false;
  std::vector<std::string> default_resolvers;
  std::vector<std::string> bootstrap_resolvers;
  std::map<std::string, std::vector<std::string>> policies;  // normalised host -> its resolvers
};

NodeDNSConfig NewNodeDNSConfig(bool ipv6, const std::vector<std::string>& proxy_server_nameservers,
                               const std::vector<std::string>& default_nameservers,
                               const std::map<std::string, std::vector<std::string>>& policy);
// From the decoded core configuration: its top-level ipv6 and its dns
// mapping (without one, no host name is ever looked up).
NodeDNSConfig ExtractNodeDNSConfigFromMap(const yaml::Value& config);

// One interface: its name and each address with the prefix length.
struct HostInterface {
  std::string name;
  std::vector<netip::Prefix> prefixes;
};

// The replaceable system probes: the interface list and the local address
// the system would use towards an address. Each setter returns the
// previous function.
using HostInterfacesFunc = std::function<base::Result<std::vector<HostInterface>>()>;
using RouteSourceFunc = std::function<std::optional<netip::IPAddr>(const netip::IPAddr&)>;
HostInterfacesFunc SetHostInterfacesFunc(HostInterfacesFunc f);
RouteSourceFunc SetRouteSourceFunc(RouteSourceFunc f);

// The interfaces that are up, not loopback and named, with their usable
// addresses, in the system's order.
base::Result<std::vector<HostInterface>> SystemHostInterfaces();
// The local address of a connected UDP socket towards ip, port 9 (no packet
// is sent).
std::optional<netip::IPAddr> SystemRouteSourceIP(const netip::IPAddr& ip);

// The state of one binding call: an interface snapshot, the route probes
// and the lookup answers, reused for every proxy entry of the call.
class NodeInterfaceResolver {
 public:
  NodeInterfaceResolver(std::string uplink, NodeDNSConfig dns);

  bool HasCandidateNIC() const { return has_candidate_nic_; }
  const std::vector<HostInterface>& Interfaces() const { return ifaces_; }
  const NodeDNSConfig& DNS() const { return dns_; }
  bool HasActiveCandidateInterface(std::string_view name) const;
  std::optional<netip::IPAddr> RouteSource(const netip::IPAddr& ip);
  DNSLookupResult LookupHost(const std::string& host, bool retry_failed);
  // The resolver list of a host: its policy list, else the defaults.
  const std::vector<std::string>& ResolversFor(const std::string& host) const;

 private:
  friend void PrefetchNodeHosts(const std::vector<std::string>&, std::string_view,
                                std::unique_ptr<NodeInterfaceResolver>&, bool,
                                const NodeDNSConfig&);
  std::string uplink_;
  std::vector<HostInterface> ifaces_;
  bool has_candidate_nic_ = false;
  NodeDNSConfig dns_;
  std::map<netip::IPAddr, netip::IPAddr> sources_;
  std::set<netip::IPAddr> probed_;
  std::map<std::string, DNSLookupResult> call_results_;
};

// The resolver of the slot, made on first need.
NodeInterfaceResolver& InitNodeInterfaceResolver(std::string_view uplink,
                                                 std::unique_ptr<NodeInterfaceResolver>& slot,
                                                 const NodeDNSConfig& dns);

struct NodeInterface {
  std::string name;      // empty: no interface of its own
  bool unknown = false;  // the host name could not be resolved
};

NodeInterface ResolveNodeInterface(std::string_view server, std::string_view dialer_proxy,
                                   std::string_view uplink,
                                   std::unique_ptr<NodeInterfaceResolver>& slot, bool retry_failed,
                                   const NodeDNSConfig& dns);

// Resolves the host names among servers ahead, at most 4 at a time, into the
// resolver's answers; nothing for fewer than 2 names that need a lookup.
void PrefetchNodeHosts(const std::vector<std::string>& servers, std::string_view uplink,
                       std::unique_ptr<NodeInterfaceResolver>& slot, bool retry_failed,
                       const NodeDNSConfig& dns);

std::string NormalizeLookupHostname(std::string_view text);
std::optional<netip::IPAddr> ParseLiteralServerIP(std::string_view text);
bool IsTailscaleAddr(const netip::IPAddr& ip);
bool NeedsRouteInterfaceLookup(const netip::IPAddr& ip);
bool IsCandidateDNSInterface(std::string_view name, const std::vector<netip::Prefix>& prefixes,
                             std::string_view uplink);
bool HasDirectPrivateSubnet(const std::vector<netip::Prefix>& prefixes);
bool IsLocalVirtualInterfaceName(std::string_view name);

std::string SelectNodeRouteInterface(const netip::IPAddr& ip, std::string_view uplink,
                                     const std::vector<HostInterface>& ifaces,
                                     const RouteSourceFunc& source);
std::string SelectHostRouteInterface(const std::vector<netip::IPAddr>& addrs,
                                     std::string_view uplink,
                                     const std::vector<HostInterface>& ifaces,
                                     const RouteSourceFunc& source);

}  // namespace tolv::network::proxy
