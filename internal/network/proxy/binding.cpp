#include "internal/network/proxy/binding.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "internal/foundation/base/text.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/platform/uplink.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/node_options.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/route_interfaces.h"
#include "internal/network/proxy/store.h"
#include "internal/foundation/yaml/json_bridge.h"
#include "internal/foundation/yaml/yaml.h"

namespace tolv::network::proxy {

const base::Error& ErrNoPhysicalIPv4Interface() {
  return base::Sentinel<ErrNoPhysicalIPv4Interface>(
      "未找到可用的物理 IPv4 网卡。请连接以太网或 Wi-Fi；仅有虚拟网卡的虚拟机和云主机"
      "暂不可用。Tolv 外网保持关闭");
}

std::string StaleInterfaceError::message() const {
  if (!bound_.empty() && !current_.empty() && bound_ != current_)
    return "代理核心当前绑定的出口网卡（" + bound_ + "）已失效或不再是默认物理网卡（当前为 " +
           current_ + "）；请重启代理核心以重新绑定";
  return "代理核心当前绑定的出口网卡或节点路由接口已变化；请重启代理核心以重新绑定";
}

// ---- Ranking -------------------------------------------------------------------

std::vector<std::string> RankUplinks(std::vector<Uplink> uplinks) {
  std::erase_if(uplinks, [](const Uplink& u) {
    return u.name.empty() || !u.physical || !u.ipv4 || !u.routed;
  });
  std::stable_sort(uplinks.begin(), uplinks.end(), [](const Uplink& a, const Uplink& b) {
    if (a.metric != b.metric) return a.metric < b.metric;
    if (a.order != b.order) return a.order < b.order;
    return a.name < b.name;
  });
  std::vector<std::string> names;
  for (const Uplink& u : uplinks) names.push_back(u.name);
  return names;
}

std::string BestUplink(const std::map<uint32_t, std::shared_ptr<Uplink>>& uplinks) {
  std::vector<Uplink> list;
  for (const auto& [key, u] : uplinks)
    if (u) list.push_back(*u);
  std::vector<std::string> ranked = RankUplinks(std::move(list));
  return ranked.empty() ? std::string() : ranked.front();
}

namespace {

bool UsableIPv4(const netip::IPAddr& ip) {
  if (!ip.Is4()) return false;
  uint32_t v = ip.V4();
  if (v == 0) return false;                            // unspecified
  if ((v >> 24) == 127) return false;                  // loopback
  if ((v >> 16) == ((169u << 8) | 254)) return false;  // link-local
  return true;
}

netip::IPAddr AddrOf(std::string_view bytes) { return netip::IPAddr{std::string(bytes)}; }

}  // namespace

bool HasPreferredIPv4(const std::vector<AdapterAddress>& addresses) {
  for (const AdapterAddress& a : addresses) {
    if (a.dad_state != kDadPreferred || a.sockaddr.size() < 2) continue;
    const auto* b = reinterpret_cast<const uint8_t*>(a.sockaddr.data());
    int family = b[0] | (b[1] << 8);
    netip::IPAddr ip;
    if (family == kAFInet) {
      if (a.sockaddr.size() < 16) continue;
      ip = AddrOf(std::string_view(a.sockaddr).substr(4, 4));
    } else if (family == kAFInet6Windows) {
      if (a.sockaddr.size() < 28) continue;
      netip::IPAddr six = AddrOf(std::string_view(a.sockaddr).substr(8, 16));
      if (!six.Is4In6()) continue;
      ip = six.Unmap();
    } else {
      continue;
    }
    if (UsableIPv4(ip)) return true;
  }
  return false;
}

base::Result<std::vector<AdapterRecord>> QueryAdapters(const base::Context& ctx,
                                                       const AdapterQueryFunc& query) {
  constexpr uint32_t kOverflow = 111, kNoData = 232;
  uint32_t size = 15000;
  AdapterQuery q;
  for (int call = 0; call < 4; ++call) {
    if (ctx.done()) return base::Fail(ctx.err());
    q = query(size);
    if (q.code == kOverflow && q.needed > size && call < 3) {
      size = q.needed;
      continue;
    }
    break;
  }
  if (q.code == kNoData) return std::vector<AdapterRecord>{};
  if (q.code != 0)
    return base::Fail(base::SysErr("GetAdaptersAddresses", static_cast<int>(q.code)));
  return std::move(q.adapters);
}

base::Result<std::vector<AdapterInfo>> PhysicalAdapters(
    const base::Context& ctx, const std::vector<AdapterRecord>& adapters,
    const std::map<uint32_t, InterfaceRow>& rows) {
  std::vector<AdapterInfo> out;
  for (const AdapterRecord& a : adapters) {
    if (ctx.done()) return base::Fail(ctx.err());
    if (a.index == 0 || a.oper_status != 1) continue;
    auto row = rows.find(a.index);
    if (row == rows.end() || row->second.oper_status != 1) continue;
    AdapterInfo info;
    info.index = a.index;
    info.name = a.name;
    info.description = a.description;
    info.metric = a.metric;
    info.hardware = row->second.hardware;
    info.ipv4 = HasPreferredIPv4(a.addresses);
    info.mac = a.mac.substr(0, std::min<size_t>(a.mac.size(), 8));
    out.push_back(std::move(info));
  }
  return out;
}

bool ValidMAC(std::string_view mac) {
  if (mac.size() != 6) return false;
  if (std::all_of(mac.begin(), mac.end(), [](char c) { return c == 0; })) return false;
  return (static_cast<uint8_t>(mac[0]) & 1) == 0;
}

bool IsHyperVVirtualEthernet(std::string_view description) {
  constexpr std::string_view kBase = "Hyper-V Virtual Ethernet Adapter";
  std::string_view d = base::TrimSpace(description);
  if (d == kBase) return true;
  if (!d.starts_with(kBase)) return false;
  d.remove_prefix(kBase.size());
  if (!d.starts_with(" #")) return false;
  d.remove_prefix(2);
  return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::map<uint32_t, PhysicalAdapter> UplinkAdapters(const std::vector<AdapterInfo>& adapters) {
  std::vector<std::string> switch_macs;
  for (const AdapterInfo& a : adapters)
    if (a.hardware && !a.ipv4 && ValidMAC(a.mac)) switch_macs.push_back(a.mac);
  std::map<uint32_t, PhysicalAdapter> out;
  for (const AdapterInfo& a : adapters) {
    if (a.index == 0 || a.name.empty() || !a.ipv4) continue;
    bool candidate = a.hardware;
    if (!a.hardware && ValidMAC(a.mac))
      candidate = std::count(switch_macs.begin(), switch_macs.end(), a.mac) == 1;
    if (candidate) out[a.index] = PhysicalAdapter{a.name, a.metric};
  }
  if (!out.empty()) return out;
  for (const AdapterInfo& a : adapters) {
    if (a.index == 0 || a.name.empty() || a.hardware || !a.ipv4 || !ValidMAC(a.mac) ||
        !IsHyperVVirtualEthernet(a.description))
      continue;
    out[a.index] = PhysicalAdapter{a.name, a.metric};
  }
  return out;
}

std::map<uint32_t, std::shared_ptr<Uplink>> SelectPhysicalInterface(
    const std::map<uint32_t, PhysicalAdapter>& candidates, const std::vector<RouteRow>& routes) {
  std::map<uint32_t, std::shared_ptr<Uplink>> uplinks;
  for (const auto& [index, c] : candidates) {
    auto u = std::make_shared<Uplink>();
    u->name = c.name;
    u->physical = true;
    u->ipv4 = true;
    u->order = index;
    uplinks[index] = u;
  }
  for (const RouteRow& r : routes) {
    auto c = candidates.find(r.interface_index);
    if (c == candidates.end()) continue;
    if (r.destination_family != kAFInet || r.prefix_length != 0) continue;
    if (r.next_hop_family != kAFInet || r.loopback) continue;
    if (r.next_hop == std::array<uint8_t, 4>{}) continue;
    uint64_t metric = static_cast<uint64_t>(r.metric) + c->second.metric;
    Uplink& u = *uplinks[r.interface_index];
    if (!u.routed || metric < u.metric) {
      u.routed = true;
      u.metric = metric;
    }
  }
  return uplinks;
}

base::Result<std::string> ChoosePhysicalInterface(const base::Context& ctx,
                                                  const UplinkSource& source) {
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  const std::string& sys = source.system;
  base::Result<std::vector<AdapterInfo>> adapters = source.adapters(c);
  if (!adapters)
    return base::Fail(base::WithCause(
        "无法读取 " + sys + " 物理网卡信息；Tolv 外网保持关闭: " + adapters.error().message(),
        adapters.error()));
  if (c.done())
    return base::Fail(base::WithCause(
        sys + " 物理网卡查询超时；Tolv 外网保持关闭: " + c.err().message(), c.err()));
  std::map<uint32_t, PhysicalAdapter> candidates = UplinkAdapters(*adapters);
  if (candidates.empty()) return base::Fail(ErrNoPhysicalIPv4Interface());
  base::Result<std::optional<std::vector<RouteRow>>> routes = source.routes(c);
  if (!routes)
    return base::Fail(base::WithCause(
        "无法读取 " + sys + " IPv4 路由；Tolv 外网保持关闭: " + routes.error().message(),
        routes.error()));
  if (c.done())
    return base::Fail(base::WithCause(
        sys + " IPv4 路由查询超时；Tolv 外网保持关闭: " + c.err().message(), c.err()));
  if (!*routes) return base::Fail(ErrNoPhysicalIPv4Interface());
  std::string best = BestUplink(SelectPhysicalInterface(candidates, **routes));
  if (best.empty()) return base::Fail(ErrNoPhysicalIPv4Interface());
  return best;
}

UplinkSource LinuxUplinkSource(std::string sysfs_root) {
  UplinkSource s;
  s.system = "Linux";
  s.adapters = [sysfs_root](const base::Context& ctx) -> base::Result<std::vector<AdapterInfo>> {
    base::Result<std::vector<platform::NetLink>> links = platform::ListLinks(ctx);
    if (!links) return base::Fail(links.error());
    base::Result<std::vector<platform::NetLinkAddress>> addrs = platform::ListIPv4Addresses(ctx);
    if (!addrs) return base::Fail(addrs.error());
    std::vector<AdapterInfo> out;
    for (const platform::NetLink& l : *links) {
      if (ctx.done()) return base::Fail(ctx.err());
      if (l.index == 0 || !l.up || !l.running || l.loopback) continue;
      AdapterInfo a;
      a.index = l.index;
      a.name = l.name;
      struct stat st {};
      a.hardware = !l.name.empty() && l.name.find('/') == std::string::npos &&
                   ::stat((sysfs_root + "/" + l.name + "/device").c_str(), &st) == 0;
      a.mac = l.mac.substr(0, std::min<size_t>(l.mac.size(), 8));
      for (const platform::NetLinkAddress& ad : *addrs) {
        if (ad.index != l.index || ad.tentative) continue;
        std::string bytes(reinterpret_cast<const char*>(ad.address.data()), 4);
        if (UsableIPv4(AddrOf(bytes))) a.ipv4 = true;
      }
      out.push_back(std::move(a));
    }
    return out;
  };
  s.routes = [](const base::Context& ctx) -> base::Result<std::optional<std::vector<RouteRow>>> {
    base::Result<std::vector<platform::DefaultRoute>> routes = platform::ListIPv4DefaultRoutes(ctx);
    if (!routes) return base::Fail(routes.error());
    std::vector<RouteRow> rows;
    for (const platform::DefaultRoute& d : *routes) {
      RouteRow r;
      r.interface_index = d.index;
      r.next_hop_family = d.has_gateway ? kAFInet : 0;
      r.next_hop = d.gateway;
      r.metric = d.priority;
      rows.push_back(r);
    }
    return std::optional<std::vector<RouteRow>>(std::move(rows));
  };
  return s;
}

base::Result<std::string> LinuxPhysicalInterface(const base::Context& ctx) {
  static const UplinkSource source = LinuxUplinkSource();
  return ChoosePhysicalInterface(ctx, source);
}

// ---- The running configuration ---------------------------------------------------

std::string RuntimePath(const std::string& config_dir) { return config_dir + "/proxy/config.yaml"; }

namespace {

const base::Error& ErrInvalidRuntime() {
  return base::Sentinel<ErrInvalidRuntime>("代理运行配置无效");
}

// A scalar as text (null: empty); nullopt for a collection.
std::optional<std::string> ScalarText(const yaml::Value* v) {
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_scalar()) return std::nullopt;
  if (const std::string* s = v->get_string()) return *s;
  return yaml::Text(*v);
}

base::Error TextList(const yaml::Value* v, std::vector<std::string>& out, std::string_view key) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_sequence())
    return base::Error::New("yaml: " + std::string(key) + " must be a list of text");
  for (const yaml::Value& item : v->as_sequence()) {
    std::optional<std::string> t = ScalarText(&item);
    if (!t) return base::Error::New("yaml: " + std::string(key) + " must be a list of text");
    out.push_back(std::move(*t));
  }
  return {};
}

RouteField FieldOf(const yaml::Value* v) {
  std::optional<std::string> t = ScalarText(v);
  if (!t) return RouteField{"", true};
  return RouteField{std::move(*t), false};
}

std::string StringOf(const yaml::Value* v) {
  if (v != nullptr)
    if (const std::string* s = v->get_string()) return *s;
  return "";
}

}  // namespace

base::Result<RuntimeBindings> ParseRuntimeBindings(std::string_view bytes) {
  base::Result<yaml::Value> doc = yaml::Read(bytes);
  if (!doc) return base::Fail(doc.error());
  RuntimeBindings b;
  if (doc->is_null()) return b;
  if (!doc->is_mapping()) return base::Fail("yaml: the configuration is not a mapping");
  std::optional<std::string> iface = ScalarText(doc->find("interface-name"));
  if (!iface) return base::Fail("yaml: interface-name must be text");
  b.interface = std::move(*iface);
  if (const yaml::Value* v6 = doc->find("ipv6"); v6 && !v6->is_null()) {
    if (!v6->is_bool()) return base::Fail("yaml: ipv6 must be a boolean");
    b.ipv6 = *v6->get_bool();
  }
  if (const yaml::Value* dns = doc->find("dns"); dns && !dns->is_null()) {
    if (!dns->is_mapping()) return base::Fail("yaml: dns must be a mapping");
    if (base::Error e =
            TextList(dns->find("default-nameserver"), b.default_nameserver, "default-nameserver"))
      return base::Fail(e);
    if (base::Error e = TextList(dns->find("proxy-server-nameserver"), b.proxy_server_nameserver,
                                 "proxy-server-nameserver"))
      return base::Fail(e);
    if (const yaml::Value* pol = dns->find("proxy-server-nameserver-policy");
        pol && !pol->is_null()) {
      if (!pol->is_mapping()) return base::Fail("yaml: the name server policy must be a mapping");
      for (const yaml::Entry& e : pol->as_mapping()) {
        std::vector<std::string> list;
        if (e.value.is_scalar() && !e.value.is_null()) {
          list.push_back(*ScalarText(&e.value));
        } else if (base::Error err = TextList(&e.value, list, "proxy-server-nameserver-policy")) {
          return base::Fail(err);
        }
        b.proxy_server_nameserver_policy[yaml::Text(e.key)] = std::move(list);
      }
    }
  }
  if (const yaml::Value* proxies = doc->find("proxies"); proxies && !proxies->is_null()) {
    if (!proxies->is_sequence()) return base::Fail("yaml: proxies must be a list");
    for (const yaml::Value& p : proxies->as_sequence()) {
      if (!p.is_mapping()) return base::Fail("yaml: a proxy must be a mapping");
      RuntimeProxy rp;
      std::optional<std::string> server = ScalarText(p.find("server"));
      if (!server) return base::Fail("yaml: server must be text");
      rp.server = std::move(*server);
      rp.dialer_proxy = FieldOf(p.find("dialer-proxy"));
      rp.interface = FieldOf(p.find("interface-name"));
      b.proxies.push_back(std::move(rp));
    }
  }
  return b;
}

base::Result<std::shared_ptr<const RuntimeBindings>> ReadRuntimeBindings(const std::string& path) {
  static ParsedConfig<std::shared_ptr<const RuntimeBindings>> cache;
  auto [value, err] = cache.Read(path, -1, [](std::string_view bytes) {
    base::Result<RuntimeBindings> b = ParseRuntimeBindings(bytes);
    if (!b)
      return std::pair<std::shared_ptr<const RuntimeBindings>, base::Error>{nullptr, b.error()};
    return std::pair<std::shared_ptr<const RuntimeBindings>, base::Error>{
        std::make_shared<const RuntimeBindings>(std::move(*b)), base::Error()};
  });
  if (err) return base::Fail(err);
  if (!value) return base::Fail(ErrInvalidRuntime());
  return value;
}

base::Result<std::string> BindInterface(std::string_view config, const std::string& name) {
  if (name.empty()) return base::Fail("缺少物理网卡，不能启动代理");
  base::Result<yaml::Value> doc = yaml::Read(config);
  if (!doc || !doc->is_mapping()) return base::Fail(ErrInvalidRuntime());
  doc->set("interface-name", name);
  NodeDNSConfig dns = ExtractNodeDNSConfigFromMap(*doc);
  std::unique_ptr<NodeInterfaceResolver> slot;
  yaml::Value* proxies = doc->find("proxies");
  if (proxies && proxies->is_sequence()) {
    std::vector<std::string> servers;
    for (const yaml::Value& p : proxies->as_sequence()) {
      if (!p.is_mapping()) continue;
      std::string server = StringOf(p.find("server"));
      if (!base::TrimSpace(StringOf(p.find("dialer-proxy"))).empty() || server.empty()) continue;
      servers.push_back(server);
    }
    PrefetchNodeHosts(servers, name, slot, true, dns);
    for (yaml::Value& p : *proxies->get_sequence()) {
      if (!p.is_mapping()) continue;
      NodeInterface ni = ResolveNodeInterface(
          StringOf(p.find("server")), StringOf(p.find("dialer-proxy")), name, slot, true, dns);
      if (!ni.name.empty()) {
        p.set("interface-name", ni.name);
      } else if (p.contains("interface-name")) {
        p.set("interface-name", name);
      }
      // Only an SSH node can have its host key algorithms pinned; the others
      // skip the round trip through JSON.
      if (StringOf(p.find("type")) != "ssh") continue;
      base::Result<json::Value> j = yaml::ToJson(p);
      if (!j) return base::Fail(j.error());
      PinSSHHostKeyAlgorithms(*j);
      base::Result<yaml::Value> back = yaml::FromJson(*j);
      if (!back) return base::Fail(back.error());
      p = std::move(*back);
    }
  }
  return yaml::Emit(*doc);
}

base::Result<std::string> BoundInterface(const std::string& path) {
  base::Result<std::shared_ptr<const RuntimeBindings>> b = ReadRuntimeBindings(path);
  if (!b) return base::Fail(b.error());
  LocalServers local;
  for (const RuntimeProxy& p : (*b)->proxies)
    if (local.Contains(p.server)) return base::Fail(ErrLocalProxyNode());
  return (*b)->interface;
}

bool BindingMatches(const std::string& path, const std::string& name) {
  if (name.empty()) return false;
  base::Result<std::shared_ptr<const RuntimeBindings>> read = ReadRuntimeBindings(path);
  if (!read) return false;
  const RuntimeBindings& b = **read;
  if (b.interface != name) return false;
  LocalServers local;
  std::vector<std::string> hosts;
  for (const RuntimeProxy& p : b.proxies) {
    if (p.dialer_proxy.invalid || p.interface.invalid) return false;
    if (local.Contains(p.server)) return false;
    if (base::TrimSpace(p.dialer_proxy.value).empty()) hosts.push_back(p.server);
  }
  NodeDNSConfig dns = NewNodeDNSConfig(b.ipv6, b.proxy_server_nameserver, b.default_nameserver,
                                       b.proxy_server_nameserver_policy);
  std::unique_ptr<NodeInterfaceResolver> slot;
  PrefetchNodeHosts(hosts, name, slot, false, dns);
  for (const RuntimeProxy& p : b.proxies) {
    NodeInterface ni = ResolveNodeInterface(p.server, p.dialer_proxy.value, name, slot, false, dns);
    std::string configured = p.interface.value == name ? std::string() : p.interface.value;
    if (ni.unknown) {
      if (configured.empty()) continue;
      if (!InitNodeInterfaceResolver(name, slot, dns).HasActiveCandidateInterface(configured))
        return false;
      continue;
    }
    if (configured != ni.name) return false;
  }
  return true;
}

bool InterfaceAvailable(const std::string& name) {
  if (name.empty()) return false;
  base::Result<std::vector<platform::NetLink>> links = Ops().interfaces();
  if (!links) return false;
  for (const platform::NetLink& l : *links) {
    if (l.name != name || !l.up || !l.running || l.loopback) continue;
    base::Result<std::vector<std::string>> addrs = Ops().addresses(l);
    if (!addrs) return false;
    for (const std::string& text : *addrs) {
      std::optional<netip::Prefix> p = netip::ParsePrefix(text);
      if (!p) continue;
      if (UsableIPv4(p->addr.Unmap())) return true;
    }
    return false;
  }
  return false;
}

}  // namespace tolv::network::proxy
