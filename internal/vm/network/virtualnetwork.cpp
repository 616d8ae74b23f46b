/*
 * Builds the gateway side of a user-mode network from the bottom up. New checks the configuration,
 * then makes the address pool, the link endpoint joined to the switch, the optional capture and
 * the stack; AddServices puts the forwarders, DNS, DHCP, port forwards and control API on top. The
 * parts reach each other through raw pointers while the network owns them, so both the order of
 * building and the order of members matter. Guest traffic enters through the Accept methods, which
 * differ only in the framing they name to the switch. Close undoes the work from the services down
 * to the stack and also runs on a network that was built only in part.
 */
#include "internal/vm/network/virtualnetwork.h"

#include <atomic>
#include <filesystem>
#include <limits>

#include "internal/foundation/base/log.h"
#include "internal/vm/network/dhcp/server.h"
#include "internal/vm/network/dns/server.h"
#include "internal/vm/network/forwarder/tcp.h"
#include "internal/vm/network/forwarder/udp.h"
#include "internal/vm/network/portfwd.h"
#include "internal/vm/network/sshtunnel/sshtunnel.h"
#include "internal/vm/network/stack/stack.h"
#include "internal/vm/network/switch/link_endpoint.h"
#include "internal/vm/network/switch/switch.h"

namespace tolv::vm::network {
namespace {

constexpr size_t kMaxTCPAttemptsInFlight = 10;

// An IPv4 address text; anything else is refused.
base::Result<netip::IPAddr> ParseIPv4(std::string_view what, std::string_view text) {
  auto ip = netip::ParseIP(text);
  // An IPv6 text such as "fd00::2" parses but fails Is4, so it gets the same message as a text
  // that is no address at all; what names the setting at fault.
  if (!ip || !ip->Is4()) return base::Fail(std::string(what) + " is not an IPv4 address: \"" + std::string(text) + "\"");
  return *ip;
}

// Stops at the first entry that does not parse, so a table is either complete or not returned. It
// is shared because the TCP and UDP forwarders are both given the same one.
base::Result<std::shared_ptr<forwarder::NATTable>> parseNATTable(const std::map<std::string, std::string>& nat) {
  auto table = std::make_shared<forwarder::NATTable>();
  for (const auto& [from, to] : nat) {
    auto a = ParseIPv4("NAT address", from);
    if (!a) return std::unexpected(a.error());
    auto b = ParseIPv4("NAT target", to);
    if (!b) return std::unexpected(b.error());
    table->entries[*a] = *b;
  }
  return table;
}

netip::Prefix Masked(const netip::Prefix& p) {
  // A /0 needs its own case because shifting a 32-bit value by 32 is undefined. For /24 the shift
  // is 8 and the mask 0xffffff00.
  uint32_t mask = p.bits == 0 ? 0u : ~uint32_t{0} << (32 - p.bits);
  return netip::Prefix{netip::FromV4(p.addr.V4() & mask), p.bits};
}

// SSH tunnels that run through the gateway's stack into the VM.
class GuestSSHDialer final : public sshtunnel::SSHDialer {
 public:
  explicit GuestSSHDialer(forwarder::GuestTCPDialer dial) : dial_(std::move(dial)) {}
  base::Result<std::unique_ptr<web::Conn>> DialContextTCP(const base::Context& ctx, std::string_view address) override {
    return dial_(ctx, address);
  }

 private:
  forwarder::GuestTCPDialer dial_;
};

// Fits a tunnel to the interface the port forwarder expects. The string passed to Tunnel is
// ignored, because the remote was already fixed when the tunnel was created.
class TunnelForward final : public forwarder::SSHForward {
 public:
  explicit TunnelForward(std::unique_ptr<sshtunnel::SSHForward> f) : f_(std::move(f)) {}
  base::Result<std::unique_ptr<web::Conn>> Tunnel(const base::Context& ctx, const std::string&) override {
    return f_->Tunnel(ctx);
  }
  void Close() override { f_->Close(); }

 private:
  std::unique_ptr<sshtunnel::SSHForward> f_;
};

forwarder::SSHForwardFactory TunnelFactory(std::string known_hosts_file) {
  // The file name is captured by value, so the factory can outlive the options it came from.
  return [known_hosts_file](const base::Context& ctx, const url::URL& remote, const std::string& key,
                            const std::string& passphrase,
                            forwarder::GuestTCPDialer dial) -> base::Result<std::shared_ptr<forwarder::SSHForward>> {
    auto f = sshtunnel::CreateSSHForwardPassphrase(ctx, url::URL{}, remote, key, passphrase,
                                                   std::make_shared<GuestSSHDialer>(std::move(dial)),
                                                   known_hosts_file);
    if (!f) return std::unexpected(f.error());
    return std::shared_ptr<forwarder::SSHForward>(std::make_shared<TunnelForward>(std::move(*f)));
  };
}

}  // namespace

base::Result<std::unique_ptr<VirtualNetwork>> VirtualNetwork::New(Configuration configuration,
                                                                  VirtualNetworkOptions options) {
  // Held by a unique_ptr from the start: an early return below runs the destructor, whose Close
  // skips the parts that do not exist yet.
  std::unique_ptr<VirtualNetwork> n(new VirtualNetwork());
  n->configuration_ = std::move(configuration);
  // Refers to the member, not to the parameter, which has been moved from.
  const Configuration& c = n->configuration_;

  auto subnet = netip::ParsePrefix(c.Subnet);
  if (!subnet) {
    return base::Fail(base::Wrap(base::Error::New("invalid CIDR address: " + c.Subnet), "cannot parse subnet cidr"));
  }
  if (!subnet->addr.Is4()) {
    return base::Fail(base::Wrap(base::Error::New("only IPv4 subnets: " + c.Subnet), "cannot parse subnet cidr"));
  }
  auto gateway = ParseIPv4("gateway address", c.GatewayIP);
  if (!gateway) return std::unexpected(gateway.error());

  n->ipPool_ = std::make_unique<IPPool>(*subnet);
  // Reservations are made here, before AddServices gives the pool to the DHCP server.
  n->ipPool_->Reserve(*gateway, c.GatewayMacAddress);
  for (const auto& [ip, mac] : c.DHCPStaticLeases) {
    auto addr = netip::ParseIP(ip);
    if (!addr) return base::Fail("invalid static lease address: \"" + ip + "\"");
    n->ipPool_->Reserve(*addr, mac);
  }

  // Checked before the cast to uint32_t below, which would turn -1 into 4294967295. Zero passes.
  if (c.MTU < 0 || c.MTU > std::numeric_limits<int32_t>::max()) return base::Fail("mtu is out of range");

  auto endpoint = tap::LinkEndpoint::New(c.Debug, static_cast<uint32_t>(c.MTU), c.GatewayMacAddress, c.GatewayIP,
                                         c.GatewayVirtualIPs);
  if (!endpoint) return base::Fail(base::Wrap(endpoint.error(), "cannot create tap endpoint"));
  n->endpoint_ = std::move(*endpoint);
  n->networkSwitch_ = std::make_unique<tap::Switch>(c.Debug);
  // The two hold plain pointers to each other, so both calls are needed for frames to pass in both
  // directions.
  n->endpoint_->Connect(n->networkSwitch_.get());
  n->networkSwitch_->Connect(n->endpoint_.get());

  if (!c.CaptureFile.empty()) {
    std::error_code ignored;
    // With the old file gone, Create makes a new one instead of taking over the old one's bytes
    // and mode. The error is ignored because a missing file is the usual case.
    std::filesystem::remove(c.CaptureFile, ignored);
    auto capture = PcapWriter::Create(c.CaptureFile);
    if (!capture) return base::Fail(base::Wrap(capture.error(), "cannot create capture file"));
    n->capture_ = std::move(*capture);
  }

  std::vector<netip::IPAddr> virtual_ips;
  for (const std::string& v : c.GatewayVirtualIPs) {
    auto ip = ParseIPv4("gateway virtual address", v);
    if (!ip) return base::Fail(base::Wrap(ip.error(), "cannot create network stack"));
    virtual_ips.push_back(*ip);
  }
  stack::StackOptions so;
  so.endpoint = n->endpoint_.get();
  // The stack gets the masked network, while the pool above got the prefix as it was written.
  so.subnet = Masked(*subnet);
  so.gateway = *gateway;
  so.virtual_ips = std::move(virtual_ips);
  // Null when no capture file is configured.
  so.capture = n->capture_.get();
  n->stack_ = std::make_unique<stack::Stack>(std::move(so));

  // The stack speaks IPv4 only: IPv6 frames go to the hook when there is one.
  if (c.DroppedIPv6) n->networkSwitch_->SetDroppedIPv6(c.DroppedIPv6);

  // A base::Error tests true when it holds a failure. Returning here destroys n, which stops the
  // loops that had already started.
  if (base::Error err = n->AddServices(options)) return base::Fail(base::Wrap(err, "cannot add network services"));
  return n;
}

base::Error VirtualNetwork::AddServices(const VirtualNetworkOptions& options) {
  const Configuration& c = configuration_;
  auto nat = parseNATTable(c.NAT);
  if (!nat) return nat.error();
  // Dereferenced without a check because New has already parsed this text and refused a bad one.
  netip::IPAddr gateway = *netip::ParseIP(c.GatewayIP);

  forwarder::TCPOptions tcp;
  tcp.ec2MetadataAccess = c.Ec2MetadataAccess;
  tcp.nat = *nat;
  tcp.dial = c.DialContext;
  tcp.begin = c.DialBegin;
  tcp.outbound = c.Outbound;
  forwarder::TCPForwarders forwarders = forwarder::TCPWithStart(std::move(tcp));
  stack_->SetTCPForwarder(kMaxTCPAttemptsInFlight, std::move(forwarders.forward), std::move(forwarders.start));

  forwarder::UDPOptions udp;
  udp.ec2MetadataAccess = c.Ec2MetadataAccess;
  udp.nat = *nat;
  udp.outbound = c.Outbound;
  stack_->SetUDPForwarder(stack::kMaxUDPFlows, forwarder::UDP(std::move(udp)));

  auto udp53 = stack_->ListenUDP(gateway, 53, false);
  if (!udp53) return udp53.error();
  auto tcp53 = stack_->ListenTCP(gateway, 53);
  if (!tcp53) return tcp53.error();
  dns_ = std::make_unique<dns::Server>(std::move(*udp53), std::move(*tcp53), c.DNS,
                                       options.upstream ? options.upstream : dns::HostResolver());
  // The exchange and the policy are set before the serving loops start, so no loop reads them
  // while they change.
  if (c.DNSExchange) dns_->SetExchange(c.DNSExchange);
  dns_->SetPolicy(c.DNSNames, c.DNSAnswered);

  auto dhcp = dhcp::New(c, *stack_, *ipPool_);
  if (!dhcp) return dhcp.error();
  dhcp_ = std::move(*dhcp);

  // The serving loops end with an error only when their sockets close; the
  // end is logged unless the network itself is going away.
  auto closing = closing_;
  // Each loop keeps its own reference to the flag, and so does not depend on the network object to
  // read it.
  auto serve = [closing](const char* what, std::function<base::Error()> loop) {
    return [closing, what, loop = std::move(loop)] {
      base::Error err = loop();
      if (!closing->load()) base::log::Err(std::string(what) + ": " + (err ? err.message() : "stopped"));
    };
  };
  // The loops use plain pointers to the servers. tasks_ is declared last in the class, so it is
  // destroyed before the servers are.
  dns::Server* d = dns_.get();
  dhcp::Server* h = dhcp_.get();
  if (base::Error err = tasks_.Go(serve("dns udp server", [d] { return d->Serve(); }))) return err;
  if (base::Error err = tasks_.Go(serve("dns tcp server", [d] { return d->ServeTCP(); }))) return err;
  if (base::Error err = tasks_.Go(serve("dhcp server", [h] { return h->Serve(); }))) return err;

  ports_ = std::make_unique<forwarder::PortsForwarder>(
      *stack_, gateway, options.ssh ? options.ssh : TunnelFactory(options.known_hosts_file));
  for (const auto& [local, remote] : c.Forwards) {
    bool udp = local.starts_with("udp:");
    base::Error err = udp ? ports_->Expose("udp", local.substr(4), remote) : ports_->Expose("tcp", local, remote);
    if (err) return err;
  }

  ControlAPIOptions api;
  api.sw = networkSwitch_.get();
  api.pool = ipPool_.get();
  stack::Stack* st = stack_.get();
  api.stack_stats = [st] { return st->Stats(); };
  api.dial_guest = [st, gateway](const base::Context& ctx, const netip::IPAddr& ip, uint16_t port) {
    return st->DialTCP(ctx, gateway, ip, port);
  };
  // The control API takes the handlers of the port forwarder, DHCP and DNS, so it has to be built
  // after all three.
  api.forwarder = ports_->Mux();
  api.dhcp = dhcp_->Mux();
  api.dns = dns_->Mux();
  api.protocol = c.Protocol;
  api_ = std::make_unique<ControlAPI>(std::move(api));
  return {};
}

VirtualNetwork::~VirtualNetwork() { Close(); }

void VirtualNetwork::Close() {
  // The serving loops end when their sockets close; then the stack stops.
  closing_->store(true);
  // The null checks serve a network whose building failed midway. After an explicit Close the
  // destructor runs all this again, so each part has to bear a second Close.
  if (ports_) ports_->Close();
  if (dns_) dns_->Close();
  if (dhcp_) dhcp_->Close();
  // Has to follow the closing of the sockets, since that is what ends the loops, and to precede
  // the stack's end.
  tasks_.Close();
  if (stack_) stack_->Close();
}

// The name given to the switch selects how frames are delimited on conn; the three Accept methods
// are otherwise the same.
base::Error VirtualNetwork::AcceptQemu(const base::Context& ctx, std::shared_ptr<web::Conn> conn) {
  return networkSwitch_->Accept(ctx, std::move(conn), "qemu");
}

base::Error VirtualNetwork::AcceptBess(const base::Context& ctx, std::shared_ptr<web::Conn> conn) {
  return networkSwitch_->Accept(ctx, std::move(conn), "bess");
}

base::Error VirtualNetwork::AcceptVnet(const base::Context& ctx, std::shared_ptr<web::Conn> conn) {
  return networkSwitch_->Accept(ctx, std::move(conn), "vnet");
}

base::Result<std::unique_ptr<web::Conn>> VirtualNetwork::DialContextTCP(const base::Context& ctx,
                                                                        std::string_view network,
                                                                        std::string_view address) const {
  return api_->DialContextTCP(ctx, network, address);
}

web::HandlerFunc VirtualNetwork::ServicesMux() const { return api_->ServicesMux(); }
web::HandlerFunc VirtualNetwork::Mux() const { return api_->Mux(); }

}  // namespace tolv::vm::network
