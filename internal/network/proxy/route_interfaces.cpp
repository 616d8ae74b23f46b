/*
 * Finds the interface other than the uplink that a proxy node should be bound to, and answers with
 * an empty name when the uplink will do or the evidence is not clear enough. ResolveNodeInterface
 * sends a literal address straight to a route probe and looks for the interface that owns the
 * resulting source address; a host name is looked up first and needs agreement among its
 * addresses. The caller's slot keeps one NodeInterfaceResolver, whose interface snapshot, probe
 * results and lookup answers later calls share. PrefetchNodeHosts fills those answers in parallel,
 * so it pays off only when called before the nodes are resolved. The two replaceable probes share
 * a mutex that is held to copy or swap a function, not while one runs.
 */
#include "internal/network/proxy/route_interfaces.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/foundation/base/blocking_queue.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/net_interfaces.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/settings.h"
#include "internal/network/proxy/source_dns.h"
#include "internal/foundation/url/url.h"

namespace tolv::network::proxy {

namespace {

// The parse result is dereferenced unchecked, so text must be a valid prefix literal.
const netip::Prefix& P(const char* text) {
  // The fixed ranges of this file, parsed once each.
  static std::mutex mu;
  // The returned references outlive the lock: a std::map does not move its nodes on insertion, and
  // an entry is neither erased nor changed once filled.
  static std::map<std::string, netip::Prefix> parsed;
  std::lock_guard lock(mu);
  auto [it, fresh] = parsed.try_emplace(text);
  if (fresh) it->second = *netip::ParsePrefix(text);
  return it->second;
}

// A link-local address has no meaning without its link and a multicast address is no single host,
// so neither can tell which interface leads to a node.
bool IsLinkLocalOrMulticast(const netip::IPAddr& ip) {
  return P("169.254.0.0/16").Contains(ip) || P("fe80::/10").Contains(ip) ||
         P("224.0.0.0/4").Contains(ip) || P("ff00::/8").Contains(ip);
}

// Guards both slots below. The accessors do not lock, so a caller must hold this while it reads or
// swaps the function behind the reference.
std::mutex g_slots_mu;
HostInterfacesFunc& InterfacesSlot() {
  static HostInterfacesFunc f = SystemHostInterfaces;
  return f;
}
RouteSourceFunc& SourceSlot() {
  static RouteSourceFunc f = SystemRouteSourceIP;
  return f;
}

const HostInterface* Owner(const std::vector<HostInterface>& ifaces, const netip::IPAddr& src) {
  for (const HostInterface& i : ifaces)
    for (const netip::Prefix& p : i.prefixes)
      if (p.addr.Unmap() == src) return &i;
  return nullptr;
}

// Accepts a single string as a list of one. Items that are not strings are skipped, and a null
// pointer or any other kind of value gives an empty list.
std::vector<std::string> TextList(const yaml::Value* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (const std::string* s = v->get_string()) {
    if (!s->empty()) out.push_back(*s);
  } else if (const yaml::Sequence* seq = v->get_sequence()) {
    for (const yaml::Value& item : *seq)
      if (const std::string* s = item.get_string()) out.push_back(*s);
  }
  return out;
}

}  // namespace

// A resolver calls this function once, in its constructor, so a swap affects only resolvers made
// afterwards.
HostInterfacesFunc SetHostInterfacesFunc(HostInterfacesFunc f) {
  std::lock_guard lock(g_slots_mu);
  std::swap(InterfacesSlot(), f);
  return f;
}

// Unlike the interface list, this function is fetched again for each address not yet probed, so an
// existing resolver picks up a swap for new addresses.
RouteSourceFunc SetRouteSourceFunc(RouteSourceFunc f) {
  std::lock_guard lock(g_slots_mu);
  std::swap(SourceSlot(), f);
  return f;
}

NodeDNSConfig NewNodeDNSConfig(bool ipv6, const std::vector<std::string>& proxy_server_nameservers,
                               const std::vector<std::string>& default_nameservers,
                               const std::map<std::string, std::vector<std::string>>& policy) {
  NodeDNSConfig c;
  c.ipv6 = ipv6;
  std::vector<std::string> defaults = FilterNodeDNS(default_nameservers);
  // The fallback is decided after filtering, so a list whose entries are all filtered out counts
  // as empty and the default nameservers take over.
  c.default_resolvers = FilterNodeDNS(proxy_server_nameservers);
  if (c.default_resolvers.empty()) c.default_resolvers = defaults;
  for (const std::string& d : defaults) {
    base::Result<url::URL> u = url::Parse(d);
    if (u && netip::ParseIP(u->host, false)) c.bootstrap_resolvers.push_back(d);
  }
  if (c.bootstrap_resolvers.empty())
    c.bootstrap_resolvers.assign(kBuiltinNodeResolvers.begin(), kBuiltinNodeResolvers.end());
  for (const auto& [key, list] : policy) {
    // Keys get the same normalisation as the hosts searched for later, otherwise "Relay-A." would
    // not be found as "relay-a". When two keys normalise alike, the later one in map order wins:
    // "relay-a" replaces "Relay-A".
    std::string name = NormalizeLookupHostname(key);
    if (name.empty()) continue;
    std::vector<std::string> cleaned = FilterNodeDNS(list);
    // Without an entry the host falls back to default_resolvers, which is the wanted result for a
    // policy with no usable server.
    if (cleaned.empty()) continue;
    c.policies[name] = std::move(cleaned);
  }
  return c;
}

NodeDNSConfig ExtractNodeDNSConfigFromMap(const yaml::Value& config) {
  NodeDNSConfig c;
  const yaml::Value* ipv6 = config.find("ipv6");
  // Only a YAML boolean can turn ipv6 on; a value of any other type counts as off.
  bool v6 = ipv6 && ipv6->is_bool() && *ipv6->get_bool();
  const yaml::Value* dns = config.find("dns");
  // Returns without NewNodeDNSConfig, which would fill in the built-in bootstrap list. The empty
  // default_resolvers is what stops ResolveNodeInterface and PrefetchNodeHosts before a lookup.
  if (!dns || !dns->is_mapping()) {
    c.ipv6 = v6;
    return c;
  }
  std::map<std::string, std::vector<std::string>> policy;
  if (const yaml::Value* p = dns->find("proxy-server-nameserver-policy"); p && p->is_mapping())
    for (const yaml::Entry& e : p->as_mapping())
      if (const std::string* k = e.key.get_string()) policy[*k] = TextList(&e.value);
  return NewNodeDNSConfig(v6, TextList(dns->find("proxy-server-nameserver")),
                          TextList(dns->find("default-nameserver")), policy);
}

// Gives the key form used by policies and lookup answers, or an empty string for text that is not
// a plain host name. "  Relay-A. " is trimmed, loses its final dot and becomes "relay-a".
std::string NormalizeLookupHostname(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.front() == '[' || t.find_first_of(" \t\r\n/:") != std::string_view::npos)
    return {};
  if (t.back() == '.') t.remove_suffix(1);
  std::string n = base::AsciiLower(t);
  // Emptiness is tested again because "." passes the first test and loses its single character
  // above.
  if (n.empty() || n == "localhost" || n.ends_with(".localhost")) return {};
  // Addresses must not be sent to a DNS server as names. The legacy test catches short and
  // hexadecimal forms such as 0x7f.1, which stands for 127.0.0.1.
  if (netip::ParseIP(n) || LegacyIPv4(n)) return {};
  return n;
}

std::optional<netip::IPAddr> ParseLiteralServerIP(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  std::optional<netip::IPAddr> ip = netip::ParseIP(t);
  if (!ip) {
    std::optional<uint32_t> legacy = LegacyIPv4(t);
    if (!legacy) return std::nullopt;
    ip = netip::FromV4(*legacy);
  }
  if (netip::IsLoopbackOrUnspecified(*ip) || IsLinkLocalOrMulticast(*ip)) return std::nullopt;
  return ip;
}

bool IsTailscaleAddr(const netip::IPAddr& ip) {
  netip::IPAddr a = ip.Unmap();
  return P("100.64.0.0/10").Contains(a) || P("fd7a:115c:a1e0::/48").Contains(a);
}

// Any other address is left to the uplink, and the selection functions return an empty name for it
// without a probe.
bool NeedsRouteInterfaceLookup(const netip::IPAddr& ip) {
  netip::IPAddr a = ip.Unmap();
  return IsTailscaleAddr(a) || netip::IsPrivate(a);
}

bool HasDirectPrivateSubnet(const std::vector<netip::Prefix>& prefixes) {
  for (const netip::Prefix& p : prefixes) {
    netip::IPAddr a = p.addr.Unmap();
    int width = a.Is4() ? 32 : 128;
    int bits = p.addr.Is4In6() ? p.bits - 96 : p.bits;
    if (netip::IsPrivate(a) && bits >= 1 && bits < width) return true;
  }
  return false;
}

bool IsLocalVirtualInterfaceName(std::string_view raw) {
  // Lower case here is required by the plain substring searches at the end, which do not ignore
  // case as the patterns do.
  std::string name = base::AsciiLower(base::TrimSpace(raw));
  if (name.empty()) return false;
  static const RE2 numbered(
      "(?i)^(?:utun|bridge|vmen|vmenet|vmnet|tap|vuvu|awdl|llw|p2p|gif|stf|anpi|ap)[0-9]+$");
  // The looser families end in .*, the others are exact: br-0a1b2c matches as a hexadecimal suffix
  // but br-xyz does not, and weave matches but weave1 does not.
  static const RE2 named(
      "(?i)^(?:docker.*|br-[0-9a-f]+|virbr.*|podman.*|cni.*|lxcbr.*|lxdbr.*|incusbr.*|"
      "mpqemubr.*|veth.*|flannel.*|cilium.*|cali.*|weave|kube-.*|nodelocaldns|vboxnet.*|"
      "vethernet \\(.*|local area connection\\*.*|本地连接\\*.*|區域連線\\*.*)$");
  // utun names match the pattern and are then let through, so utun3 is not treated as virtual and
  // is judged by its addresses.
  if (RE2::FullMatch(name, numbered) && !name.starts_with("utun")) return true;
  if (RE2::FullMatch(name, named)) return true;
  return name.find("vmware network adapter vmnet") != std::string::npos ||
         name.find("virtualbox host-only") != std::string::npos;
}

bool IsCandidateDNSInterface(std::string_view name, const std::vector<netip::Prefix>& prefixes,
                             std::string_view uplink) {
  if (name.empty() || name == uplink) return false;
  // One address in the benchmark range rules out the whole interface, even beside a tailnet
  // address, so all prefixes are checked before the tailnet loop starts.
  for (const netip::Prefix& p : prefixes)
    if (P("198.18.0.0/15").Contains(p.addr.Unmap())) return false;
  for (const netip::Prefix& p : prefixes)
    if (IsTailscaleAddr(p.addr)) return true;
  if (IsLocalVirtualInterfaceName(name)) return false;
  return HasDirectPrivateSubnet(prefixes);
}

base::Result<std::vector<HostInterface>> SystemHostInterfaces() {
  base::Result<std::vector<platform::InterfaceAddress>> list = platform::InterfaceAddresses();
  if (!list) return base::Fail(list.error());
  std::vector<HostInterface> out;
  for (const platform::InterfaceAddress& a : *list) {
    if (!a.up || a.loopback || a.name.empty()) continue;
    netip::IPAddr ip{a.address};
    int bits = a.PrefixLength();
    // Stores a mapped address as plain IPv4 with its IPv4 length, so /120 becomes /24. With fewer
    // than 96 bits the prefix reaches beyond the mapped range and is left as it is.
    if (ip.Is4In6() && bits >= 96) {
      ip = ip.Unmap();
      bits -= 96;
    }
    if (!ip.Valid()) continue;
    // The source list has one entry per address. A linear search groups them by name and keeps the
    // order of first appearance.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const HostInterface& h) { return h.name == a.name; });
    if (it == out.end()) {
      out.push_back(HostInterface{a.name, {}});
      // push_back may reallocate the vector, so the iterator is taken anew.
      it = out.end() - 1;
    }
    it->prefixes.push_back(netip::Prefix{ip, bits});
  }
  return out;
}

// Connecting a UDP socket makes the kernel choose a route and a source address, which getsockname
// then reads back. A failure at any step, such as no route to the address, gives nullopt.
std::optional<netip::IPAddr> SystemRouteSourceIP(const netip::IPAddr& raw) {
  netip::IPAddr ip = raw.Unmap();
  if (!ip.Valid()) return std::nullopt;
  int fd = ::socket(ip.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(9);
    // The address bytes are already in network order and are copied as they are; only the port
    // needs htons.
    std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(9);
    std::memcpy(&in6->sin6_addr, ip.bytes.data(), 16);
    len = sizeof *in6;
  }
  std::optional<netip::IPAddr> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
      if (local.ss_family == AF_INET)
        out = netip::IPAddr{std::string(
            reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr), 4)};
      else if (local.ss_family == AF_INET6)
        out = netip::IPAddr{std::string(reinterpret_cast<const char*>(
                                            &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr),
                                        16)}
                  .Unmap();
    }
  }
  ::close(fd);
  return out;
}

NodeInterfaceResolver::NodeInterfaceResolver(std::string uplink, NodeDNSConfig dns)
    : uplink_(std::move(uplink)), dns_(std::move(dns)) {
  HostInterfacesFunc list;
  {
    // The function is copied under the lock and called after it is released, so a slow probe does
    // not block the setters and one that calls a setter does not deadlock.
    std::lock_guard lock(g_slots_mu);
    list = InterfacesSlot();
  }
  // A failed list leaves ifaces_ empty and has_candidate_nic_ false, so this resolver places no
  // node.
  if (list)
    if (base::Result<std::vector<HostInterface>> got = list()) ifaces_ = std::move(*got);
  for (const HostInterface& i : ifaces_)
    if (IsCandidateDNSInterface(i.name, i.prefixes, uplink_)) has_candidate_nic_ = true;
}

bool NodeInterfaceResolver::HasActiveCandidateInterface(std::string_view name) const {
  if (name.empty() || name == uplink_) return false;
  for (const HostInterface& i : ifaces_)
    if (i.name == name) return IsCandidateDNSInterface(i.name, i.prefixes, uplink_);
  return false;
}

// probed_ holds every address asked about and sources_ only those with an answer, so a failed
// probe is remembered too and not repeated. Neither is locked; the prefetch workers do not touch
// them.
std::optional<netip::IPAddr> NodeInterfaceResolver::RouteSource(const netip::IPAddr& ip) {
  if (probed_.contains(ip)) {
    auto it = sources_.find(ip);
    if (it == sources_.end()) return std::nullopt;
    return it->second;
  }
  probed_.insert(ip);
  RouteSourceFunc probe;
  {
    std::lock_guard lock(g_slots_mu);
    probe = SourceSlot();
  }
  std::optional<netip::IPAddr> src = probe ? probe(ip) : std::nullopt;
  if (src) sources_[ip] = *src;
  return src;
}

// host must be in normalised form to match a policy key. The reference points into dns_ and is
// valid while the resolver lives.
const std::vector<std::string>& NodeInterfaceResolver::ResolversFor(const std::string& host) const {
  auto it = dns_.policies.find(host);
  if (it != dns_.policies.end() && !it->second.empty()) return it->second;
  return dns_.default_resolvers;
}

// Failed answers are kept as well, so once a name has failed here, a later call returns that
// failure even with retry_failed set.
DNSLookupResult NodeInterfaceResolver::LookupHost(const std::string& host, bool retry_failed) {
  if (auto it = call_results_.find(host); it != call_results_.end()) return it->second;
  DNSLookupResult r = ServerDNS().Lookup(host, ResolversFor(host), dns_.bootstrap_resolvers,
                                         dns_.ipv6, retry_failed);
  call_results_[host] = r;
  return r;
}

NodeInterfaceResolver& InitNodeInterfaceResolver(std::string_view uplink,
                                                 std::unique_ptr<NodeInterfaceResolver>& slot,
                                                 const NodeDNSConfig& dns) {
  // uplink and dns count only for the call that creates the resolver; with a filled slot they are
  // ignored.
  if (!slot) slot = std::make_unique<NodeInterfaceResolver>(std::string(uplink), dns);
  return *slot;
}

std::string SelectNodeRouteInterface(const netip::IPAddr& raw, std::string_view uplink,
                                     const std::vector<HostInterface>& ifaces,
                                     const RouteSourceFunc& source) {
  netip::IPAddr ip = raw.Unmap();
  if (!NeedsRouteInterfaceLookup(ip)) return {};
  std::optional<netip::IPAddr> src = source ? source(ip) : std::nullopt;
  if (!src || netip::IsLoopbackOrUnspecified(src->Unmap())) return {};
  netip::IPAddr s = src->Unmap();
  const HostInterface* owner = Owner(ifaces, s);
  if (!owner || owner->name.empty() || owner->name == uplink) return {};
  // Tailnet interfaces usually hold a /32 or /128, which the subnet test below would refuse, so it
  // is enough that target and source lie in the same tailnet range.
  if ((P("100.64.0.0/10").Contains(ip) && P("100.64.0.0/10").Contains(s)) ||
      (P("fd7a:115c:a1e0::/48").Contains(ip) && P("fd7a:115c:a1e0::/48").Contains(s)))
    return owner->name;
  if (netip::IsPrivate(ip)) {
    for (const netip::Prefix& p : owner->prefixes) {
      netip::Prefix q{p.addr.Unmap(), p.addr.Is4In6() ? p.bits - 96 : p.bits};
      int width = q.addr.Is4() ? 32 : 128;
      // Comparing byte counts keeps IPv4 and IPv6 apart before Contains is asked.
      if (q.addr.bytes.size() == ip.bytes.size() && q.bits >= 1 && q.bits < width && q.Contains(ip))
        return owner->name;
    }
  }
  return {};
}

std::string SelectHostRouteInterface(const std::vector<netip::IPAddr>& addrs,
                                     std::string_view uplink,
                                     const std::vector<HostInterface>& ifaces,
                                     const RouteSourceFunc& source) {
  if (addrs.empty()) return {};
  std::string answer;
  for (size_t i = 0; i < addrs.size(); ++i) {
    netip::IPAddr ip = addrs[i].Unmap();
    if (!ip.Valid() || netip::IsLoopbackOrUnspecified(ip) || IsLinkLocalOrMulticast(ip) ||
        !NeedsRouteInterfaceLookup(ip))
      return {};
    std::optional<netip::IPAddr> src = source ? source(ip) : std::nullopt;
    if (!src || netip::IsLoopbackOrUnspecified(src->Unmap())) return {};
    const HostInterface* owner = Owner(ifaces, src->Unmap());
    if (!owner || owner->name.empty() || owner->name == uplink ||
        !IsCandidateDNSInterface(owner->name, owner->prefixes, uplink))
      return {};
    // This asks source for the same address a second time; through RouteSource the repeat is
    // answered from memory.
    std::string name = SelectNodeRouteInterface(ip, uplink, ifaces, source);
    if (name.empty()) return {};
    if (i == 0)
      answer = name;
    else if (name != answer)
      return {};
  }
  return answer;
}

NodeInterface ResolveNodeInterface(std::string_view server, std::string_view dialer_proxy,
                                   std::string_view uplink,
                                   std::unique_ptr<NodeInterfaceResolver>& slot, bool retry_failed,
                                   const NodeDNSConfig& dns) {
  // Such a node is reached through another proxy, so its own address does not decide the
  // interface.
  if (!base::TrimSpace(dialer_proxy).empty()) return {};
  if (std::optional<netip::IPAddr> ip = ParseLiteralServerIP(server)) {
    // Decided before the resolver is made, so public addresses cost no interface listing.
    if (!NeedsRouteInterfaceLookup(*ip)) return {};
    NodeInterfaceResolver& r = InitNodeInterfaceResolver(uplink, slot, dns);
    if (r.Interfaces().empty()) return {};
    return {SelectNodeRouteInterface(*ip, uplink, r.Interfaces(),
                                     [&r](const netip::IPAddr& a) { return r.RouteSource(a); }),
            false};
  }
  std::string host = NormalizeLookupHostname(server);
  if (host.empty()) return {};
  // The resolver list is read from the given configuration before any
  // resolver exists, so that a host without resolvers makes none.
  NodeDNSConfig probe_cfg = slot ? slot->DNS() : dns;
  // The same choice as ResolversFor, which needs a resolver and so cannot be called yet.
  auto pol = probe_cfg.policies.find(host);
  const std::vector<std::string>& list = pol != probe_cfg.policies.end() && !pol->second.empty()
                                             ? pol->second
                                             : probe_cfg.default_resolvers;
  if (list.empty()) return {};
  NodeInterfaceResolver& r = InitNodeInterfaceResolver(uplink, slot, dns);
  // Without a candidate interface SelectHostRouteInterface could only answer empty, so the DNS
  // query is spared.
  if (!r.HasCandidateNIC()) return {};
  DNSLookupResult found = r.LookupHost(host, retry_failed);
  // unknown separates a failed lookup from a name that resolved but belongs on the uplink; both
  // have an empty interface name.
  if (!found.ok) return {"", true};
  return {SelectHostRouteInterface(found.addrs, uplink, r.Interfaces(),
                                   [&r](const netip::IPAddr& a) { return r.RouteSource(a); }),
          false};
}

void PrefetchNodeHosts(const std::vector<std::string>& servers, std::string_view uplink,
                       std::unique_ptr<NodeInterfaceResolver>& slot, bool retry_failed,
                       const NodeDNSConfig& dns) {
  const NodeDNSConfig& cfg = slot ? slot->DNS() : dns;
  auto list_for = [&](const std::string& host) -> const std::vector<std::string>& {
    auto it = cfg.policies.find(host);
    return it != cfg.policies.end() && !it->second.empty() ? it->second : cfg.default_resolvers;
  };
  std::vector<std::string> names;
  for (const std::string& s : servers) {
    if (ParseLiteralServerIP(s)) continue;
    std::string host = NormalizeLookupHostname(s);
    if (host.empty() || std::find(names.begin(), names.end(), host) != names.end() ||
        list_for(host).empty())
      continue;
    names.push_back(host);
  }
  if (names.empty()) return;
  NodeInterfaceResolver& r = InitNodeInterfaceResolver(uplink, slot, dns);
  if (!r.HasCandidateNIC()) return;
  std::vector<std::string> kept;
  // Skips names this resolver has answered already and names for which the shared cache needs no
  // new lookup.
  for (const std::string& n : names)
    if (!r.call_results_.contains(n) &&
        ServerDNS().NeedsLookup(DNSCacheKey(n, r.ResolversFor(n), r.dns_.ipv6), retry_failed))
      kept.push_back(n);
  // A single name gains nothing from threads and is left to LookupHost.
  if (kept.size() < 2) return;
  // The queue has room for every index, so all of them can be sent before a worker exists. Closing
  // it lets the workers finish once it is drained.
  base::BlockingQueue<size_t> queue(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) queue.Send(i);
  queue.Close();
  // Sized before the workers start: each writes only the elements whose index it received, so the
  // vector needs no lock and is not resized meanwhile.
  std::vector<DNSLookupResult> results(kept.size());
  std::vector<std::thread> workers;
  for (size_t w = 0; w < std::min<size_t>(kept.size(), 4); ++w)
    workers.emplace_back([&] {
      while (std::optional<size_t> i = queue.Recv())
        results[*i] = ServerDNS().Lookup(kept[*i], r.ResolversFor(kept[*i]),
                                         r.dns_.bootstrap_resolvers, r.dns_.ipv6, retry_failed);
    });
  // call_results_ has no lock, so it is written after all workers have ended. The join also keeps
  // alive the locals they capture by reference.
  for (std::thread& t : workers) t.join();
  for (size_t i = 0; i < kept.size(); ++i) r.call_results_[kept[i]] = results[i];
}

}  // namespace tolv::network::proxy
