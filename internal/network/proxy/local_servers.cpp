#include "internal/network/proxy/local_servers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/net_interfaces.h"
#include "internal/foundation/url/url.h"

namespace tolv::network::proxy {

namespace {

std::string SystemHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

base::Result<std::vector<std::string>> SystemInterfaceAddrs() {
  base::Result<std::vector<platform::InterfaceAddress>> list = platform::InterfaceAddresses();
  if (!list) return base::Fail(list.error());
  std::vector<std::string> out;
  for (const platform::InterfaceAddress& a : *list) {
    out.push_back(IPAddr{a.address}.String() + "/" + std::to_string(a.PrefixLength()));
  }
  return out;
}

std::mutex g_probe_mu;
HostNameFunc& HostSlot() {
  static HostNameFunc f = SystemHostName;
  return f;
}
InterfaceAddrsFunc& AddrSlot() {
  static InterfaceAddrsFunc f = SystemInterfaceAddrs;
  return f;
}

bool IsLocalName(std::string_view n) {
  return n == "localhost" || (n.size() > 10 && n.ends_with(".localhost")) ||
         n == "localhost.localdomain" || n == "ip6-localhost" || n == "ip6-loopback";
}

// Parses one part of a legacy IPv4 spelling: decimal, or octal, hex or binary
// by its prefix ("0", "0o", "0x", "0b"); no underscores or signs.
std::optional<uint64_t> LegacyPart(std::string_view p) {
  if (p.empty() || p.find('_') != std::string_view::npos || p.find('+') != std::string_view::npos)
    return std::nullopt;
  int base = 10;
  if (p.size() >= 2 && p[0] == '0') {
    char c = static_cast<char>(p[1] | 0x20);
    if (c == 'x') {
      base = 16;
      p.remove_prefix(2);
    } else if (c == 'b') {
      base = 2;
      p.remove_prefix(2);
    } else if (c == 'o') {
      base = 8;
      p.remove_prefix(2);
    } else {
      base = 8;
      p.remove_prefix(1);
    }
    if (p.empty()) return std::nullopt;
  }
  uint64_t v = 0;
  for (char c : p) {
    int d = base::HexDigitValue(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

}  // namespace

HostNameFunc SetHostNameFunc(HostNameFunc f) {
  std::lock_guard lock(g_probe_mu);
  std::swap(HostSlot(), f);
  return f;
}

InterfaceAddrsFunc SetInterfaceAddrsFunc(InterfaceAddrsFunc f) {
  std::lock_guard lock(g_probe_mu);
  std::swap(AddrSlot(), f);
  return f;
}

bool IsIPv6Literal(std::string_view s) {
  std::optional<IPAddr> a = ParseIP(s, true);
  return a && !a->Is4();
}

LocalServers::LocalServers() {
  HostNameFunc f;
  {
    std::lock_guard lock(g_probe_mu);
    f = HostSlot();
  }
  std::string h = base::AsciiLower(f ? f() : std::string());
  if (!h.empty() && h.back() == '.') h.pop_back();
  host_ = std::move(h);
}

bool LocalServers::HasAddr(const IPAddr& a) {
  if (!listed_) {
    listed_ = true;
    InterfaceAddrsFunc f;
    {
      std::lock_guard lock(g_probe_mu);
      f = AddrSlot();
    }
    base::Result<std::vector<std::string>> list = f ? f() : std::vector<std::string>{};
    if (list) {
      for (const std::string& prefix : *list) {
        size_t slash = prefix.rfind('/');
        if (slash == std::string::npos) continue;
        std::string_view bits = std::string_view(prefix).substr(slash + 1);
        if (bits.empty() || bits.size() > 3 ||
            bits.find_first_not_of("0123456789") != std::string_view::npos)
          continue;
        std::optional<IPAddr> ip = ParseIP(std::string_view(prefix).substr(0, slash), true);
        if (!ip) continue;
        int n = std::stoi(std::string(bits));
        if (n > (ip->Is4() ? 32 : 128)) continue;
        addrs_.insert(*ip);
      }
    }
  }
  return addrs_.contains(a);
}

bool LocalServers::Contains(std::string_view name) {
  std::string_view t = base::TrimSpace(name);
  if (!t.empty() && t.back() == '.') t.remove_suffix(1);
  std::string n = base::AsciiLower(t);
  if (n.empty()) return false;
  if (IsLocalName(n)) return true;
  if (!host_.empty()) {
    std::string_view first = std::string_view(host_).substr(0, host_.find('.'));
    if (n == host_ || n == first || n == std::string(first) + ".local") return true;
  }
  std::string_view bare = n;
  if (bare.starts_with('[')) bare.remove_prefix(1);
  if (bare.ends_with(']')) bare.remove_suffix(1);
  std::optional<IPAddr> ip = ParseIP(bare, true);
  if (!ip) {
    std::optional<uint32_t> legacy = LegacyIPv4(n);
    if (!legacy) return false;
    uint32_t v = htonl(*legacy);
    ip = IPAddr{std::string(reinterpret_cast<const char*>(&v), 4)};
  }
  if (netip::IsLoopbackOrUnspecified(*ip)) return true;
  return HasAddr(*ip);
}

std::optional<uint32_t> LegacyIPv4(std::string_view s) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 4) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::optional<uint64_t> v = LegacyPart(parts[i]);
    if (!v) return std::nullopt;
    if (i + 1 < parts.size()) {
      if (*v > 255) return std::nullopt;
      value |= *v << (8 * (3 - i));
    } else {
      int bits = 32 - 8 * static_cast<int>(i);
      if (bits < 32 && *v >= (uint64_t{1} << bits)) return std::nullopt;
      value |= *v;
    }
  }
  return static_cast<uint32_t>(value);
}

BlockedMap BlockedNodes(const Store& s) {
  LocalServers local;
  std::unordered_map<std::string, std::vector<std::string>> dependents;
  BlockedMap blocked;
  std::deque<std::string> work;
  for (const Source& src : s.sources) {
    for (const auto& [key, group] : src.relays)
      for (const std::string& id : group.node_ids) dependents[id].push_back(key);
    for (const Node& n : src.nodes) {
      if (local.Contains(ConfigString(n.config, "server"))) {
        if (!blocked.contains(n.id)) {
          blocked[n.id] = ErrLocalProxyNode().message();
          work.push_back(n.id);
        } else {
          blocked[n.id] = ErrLocalProxyNode().message();
        }
      }
      std::string_view d = ConfigString(n.config, "dialer-proxy");
      if (!d.empty()) dependents[std::string(d)].push_back(n.id);
    }
  }
  while (!work.empty()) {
    std::string x = std::move(work.front());
    work.pop_front();
    auto it = dependents.find(x);
    if (it == dependents.end()) continue;
    for (const std::string& y : it->second) {
      if (blocked.contains(y)) continue;
      blocked[y] = std::string(kLocalChainText);
      work.push_back(y);
    }
  }
  return blocked;
}

base::Error CheckRouteNodes(const Store& s, const std::vector<std::string>& ids,
                            const BlockedMap& blocked) {
  for (const std::string& id : ids) {
    auto it = blocked.find(id);
    if (it == blocked.end() || it->second.empty()) continue;
    const Node* n = FindNode(s, id);
    std::string name = n ? n->name : std::string();
    return base::WithCause(
        "节点 " + base::Quote(name) + " 需要迁移：" + ErrLocalProxyNode().message(),
        ErrLocalProxyNode());
  }
  return {};
}

std::string NodePassword(const Store& s, std::string_view node_id) {
  std::string user = "node-" + std::string(node_id);
  crypto::SecureBytes mac = crypto::HmacSha256(crypto::AsBytes(s.auth), crypto::AsBytes(user));
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

base::Result<std::string> NodeEndpoint(const Store& s, std::string_view node_id) {
  const Node* n = FindNode(s, node_id);
  if (!n) return base::Fail("账号绑定的代理节点已移除，请重新选择");
  if (n->NeedsRelay()) return base::Fail(ErrNodeNeedsRelay());
  if (BlockedNodes(s).contains(node_id)) return base::Fail(ErrLocalProxyNode());
  url::URL u;
  u.scheme = "socks5";
  u.user = "node-" + std::string(node_id);
  u.password = NodePassword(s, node_id);
  u.has_user = true;
  u.has_password = true;
  u.host = "127.0.0.1";
  u.port = std::to_string(s.port);
  return u.String();
}

}  // namespace tolv::network::proxy
