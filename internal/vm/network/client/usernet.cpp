/*
 * Drives a network's control socket over HTTP on behalf of a VM instance. ConfigureDriver is the
 * main path: it takes the guest's MAC address, polls the DHCP leases until that address appears,
 * asks for an SSH forward to the leased IP and then sends the host table as DNS zones.
 * WaitOpeningSSHPort repeats the lease search before it asks for the port wait. Lease and port
 * requests go through client_, forwards and zones through delegate_, both built on the same HTTP
 * client. The free functions derive a subnet from a gateway and netmask and turn host names into
 * zones.
 */
#include "internal/vm/network/client/usernet.h"

#include <cstdlib>

#include "internal/foundation/json/codec.h"
#include "internal/vm/config/httpclientutil/httpclientutil.h"
#include "internal/vm/config/zevizezi/zevizezi.h"
#include "internal/vm/network/config.h"
#include "internal/vm/network/networks/networks.h"

namespace tolv::vm::network::usernet {
namespace {

constexpr std::string_view kBase = "http://vuvu";

// A MAC address set in the configuration wins; otherwise one is computed from the instance
// directory.
std::string GuestMAC(const config::doradize::Instance& instance) {
  if (instance.config && instance.config->guest_identity) return instance.config->guest_identity->mac_address;
  return config::zevizezi::MACAddress(instance.dir);
}

// Minutes from the environment: a decimal integer with an optional sign.
std::chrono::nanoseconds SearchTime() {
  std::chrono::nanoseconds fallback = std::chrono::minutes(2);
  const char* v = std::getenv("VUVU_USERNET_RESOLVE_IP_ADDRESS_TIMEOUT");
  if (!v || !*v) return fallback;
  std::string_view s(v);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fallback;
  int64_t minutes = 0;
  for (char c : s) {
    // One bad character discards the whole value: "5m" gives the two-minute default, not 5.
    if (c < '0' || c > '9') return fallback;
    if (minutes > 1000000000) return fallback;
    minutes = minutes * 10 + (c - '0');
  }
  return std::chrono::minutes(negative ? -minutes : minutes);
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::Create(const std::string& socket_path, const netip::IPAddr& subnet) {
  auto http = config::httpclientutil::NewHTTPClientWithSocketPath(socket_path);
  if (!http) return std::unexpected(http.error());
  return std::unique_ptr<Client>(new Client(*http, std::string(kBase), subnet));
}

base::Error Client::ConfigureDriver(const base::Context& ctx, const config::doradize::Instance& instance,
                                    int ssh_port) {
  auto ip = ResolveIPAddress(ctx, GuestMAC(instance));
  if (!ip) return ip.error();
  // The forward and the DNS entry both need the IP, so the lease search comes first. A failed
  // forward returns before the host table is touched.
  if (ssh_port != 0) {
    if (base::Error err = ResolveAndForwardSSH(*ip, ssh_port)) return err;
  }
  std::map<std::string, std::string> local;
  // Binds to the config's own table when there is one, so the entries added here and in
  // AddDNSHosts stay in the configuration after the call. Without a config they go to a local map
  // that is dropped.
  std::map<std::string, std::string>& hosts = instance.config ? instance.config->host_resolver.hosts : local;
  hosts[instance.hostname + ".internal"] = *ip;
  return AddDNSHosts(hosts);
}

base::Error Client::ResolveAndForwardSSH(const std::string& ip, int ssh_port) {
  return delegate_.Expose(ExposeRequest{"127.0.0.1:" + std::to_string(ssh_port), ip + ":22", "tcp"});
}

// The local address is spelled as in ResolveAndForwardSSH, so the same port number names the same
// forward.
base::Error Client::UnExposeSSH(int ssh_port) {
  return delegate_.Unexpose(UnexposeRequest{"127.0.0.1:" + std::to_string(ssh_port), "tcp"});
}

base::Result<std::string> Client::ResolveIPAddress(const base::Context& ctx, const std::string& mac) {
  auto [deadline, cancel] = base::WithTimeout(ctx, SearchTime());
  auto next = std::chrono::steady_clock::now();
  while (true) {
    // Moves a fixed schedule on, so the first query comes 500 ms after the call and a query that
    // took 200 ms is followed by a wait of 300 ms.
    next += std::chrono::milliseconds(500);
    auto wait = next - std::chrono::steady_clock::now();
    // A query slower than 500 ms makes wait negative; it is raised to zero and the next query
    // follows at once.
    if (deadline.done() || deadline.wait_for(std::max<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(0)))) {
      cancel();
      return base::Fail("usernet unable to resolve IP for SSH forwarding");
    }
    auto leases = Leases(deadline);
    // A failed request ends the search; a missing lease just leads to another poll.
    if (!leases) {
      cancel();
      return std::unexpected(leases.error());
    }
    for (const auto& [ip, leased] : *leases) {
      if (leased == mac) {
        cancel();
        return ip;
      }
    }
  }
}

base::Result<std::map<std::string, std::string>> Client::Leases(const base::Context& ctx) {
  auto resp = config::httpclientutil::Get(ctx, *client_, base_ + "/services/dhcp/leases");
  if (!resp) return std::unexpected(resp.error());
  auto body = web::ReadAll(resp->body.get());
  // Closed before the read result is looked at, so a failed read releases the body too.
  resp->body->Close();
  if (!body) return std::unexpected(body.error());
  std::map<std::string, std::string> out;
  if (base::Error err = json::DecodeLenient(*body, out)) return base::Fail(err);
  return out;
}

base::Error Client::WaitOpeningSSHPort(const base::Context& ctx, const config::doradize::Instance& instance) {
  auto [deadline, cancel] = base::WithTimeout(ctx, std::chrono::minutes(10));
  auto ip = ResolveIPAddress(deadline, GuestMAC(instance));
  if (!ip) {
    cancel();
    return ip.error();
  }
  // The remote side is asked to give up after 599 seconds, one second short of the 600 allowed
  // here for the lease search and this request together.
  auto resp = config::httpclientutil::Get(deadline, *client_,
                                          base_ + "/extension/wait_port?ip=" + *ip + "&port=22&timeout=599");
  cancel();
  if (!resp) return resp.error();
  int status = resp->status;
  resp->body->Close();
  if (status != 200) return base::Error::New("failed to wait for SSH port");
  return {};
}

base::Error Client::AddDNSHosts(std::map<std::string, std::string>& hosts) {
  // Replaces an entry of the same name in the caller's map.
  hosts["host.vuvu.internal"] = GatewayIP(subnet_);
  for (const ZoneJSON& zone : ExtractZones(hosts)) {
    // Zones go out one at a time in name order; a failure stops here and leaves the earlier ones
    // added.
    if (base::Error err = delegate_.AddDNS(zone)) return err;
  }
  return {};
}

// A failure of Create gives null as well, and the error text is dropped in each case.
std::unique_ptr<Client> NewClientByName(std::string_view name) {
  auto sock = networks::Sock(name, "ep");
  if (!sock) return nullptr;
  auto subnet = Subnet(name);
  if (!subnet) return nullptr;
  auto client = Client::Create(*sock, *subnet);
  if (!client) return nullptr;
  return std::move(*client);
}

base::Result<netip::IPAddr> Subnet(std::string_view name) {
  const auto& cfg = networks::LoadCache();
  if (!cfg) return std::unexpected(cfg.error());
  // Must come before at(), which throws for a name the map lacks.
  if (base::Error err = cfg->Check(name)) return base::Fail(err);
  const networks::Network& network = cfg->networks->at(std::string(name));
  auto mask = netip::ParseIP(network.netmask).value_or(netip::IPAddr{});
  auto cidr = NetmaskToCidr(netip::ParseIP(network.gateway), mask);
  if (!cidr) return std::unexpected(cidr.error());
  return cidr->second.addr;
}

base::Result<std::pair<netip::IPAddr, netip::Prefix>> NetmaskToCidr(const std::optional<netip::IPAddr>& base,
                                                                    const netip::IPAddr& mask) {
  netip::IPAddr m4 = mask.Unmap();
  int bits = 0;
  if (m4.Is4()) {
    uint32_t m = m4.V4();
    while (bits < 32 && (m & (0x80000000u >> bits))) bits++;
    // The rest must be zero.
    if (bits < 32 && (m << bits) != 0) bits = 0;
  }
  // A missing base becomes text that is no address, so ParsePrefix fails and the error shows it.
  std::string text = (base ? base->String() : std::string("<nil>")) + "/" + std::to_string(bits);
  auto prefix = netip::ParsePrefix(text);
  if (!prefix) return base::Fail("invalid CIDR address: " + text);
  netip::IPAddr addr = prefix->addr;
  // The network: the address with its host bits cleared.
  netip::Prefix network = *prefix;
  if (addr.Is4()) {
    uint32_t keep = prefix->bits == 0 ? 0 : ~uint32_t{0} << (32 - prefix->bits);
    network.addr = netip::FromV4(addr.V4() & keep);
  } else {
    for (int i = 0; i < 16; i++) {
      // The prefix bits that remain for byte i. Length 20 keeps bytes 0 and 1 whole, the top four
      // bits of byte 2 (0xf0) and nothing after.
      int left = prefix->bits - 8 * i;
      uint8_t keep = left >= 8 ? 0xff : left <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - left));
      network.addr.bytes[i] = static_cast<char>(static_cast<uint8_t>(network.addr.bytes[i]) & keep);
    }
  }
  return std::make_pair(addr, network);
}

std::vector<ZoneJSON> ExtractZones(const std::map<std::string, std::string>& hosts) {
  std::map<std::string, ZoneJSON> zones;
  for (const auto& [host, value] : hosts) {
    size_t dot = host.rfind('.');
    // "host.vuvu.internal" is split at its last dot into zone "internal." and label "host.vuvu". A
    // name without a dot becomes a zone of its own, with no trailing dot.
    std::string zone_name = dot == std::string::npos ? host : host.substr(dot + 1) + ".";
    ZoneJSON& zone = zones[zone_name];
    zone.Name = zone_name;
    auto ip = HostIP(hosts, host);
    // A name that does not resolve still gets its entry, with an empty IP.
    std::string ip_text = ip ? ip->Unmap().String() : std::string();
    // A name such as ".internal" has no label before its dot, so its IP becomes the zone's default
    // instead of a record.
    if (dot != std::string::npos && dot > 0) {
      if (!zone.Records) zone.Records.emplace();
      zone.Records->push_back(RecordJSON{host.substr(0, dot), ip_text, ""});
    } else if (zone.DefaultIP.empty()) {
      zone.DefaultIP = ip_text;
    }
  }
  std::vector<ZoneJSON> out;
  for (auto& [name, zone] : zones) out.push_back(std::move(zone));
  return out;
}

std::optional<netip::IPAddr> HostIP(const std::map<std::string, std::string>& hosts, const std::string& name) {
  std::string current = name;
  // A chain that comes back on itself ends after as many hops as the table
  // has entries.
  for (size_t hops = 0; hops <= hosts.size(); hops++) {
    auto it = hosts.find(current);
    if (it == hosts.end() || it->second.empty()) return std::nullopt;
    if (auto ip = netip::ParseIP(it->second, false)) return ip;
    current = it->second;
  }
  return std::nullopt;
}

}  // namespace tolv::vm::network::usernet
