// Binding the proxy core to the computer's physical uplink: choosing the
// uplink from the adapters and IPv4 default routes, writing it into the
// core's configuration before each start, reading the running configuration
// back and deciding whether the binding still holds.
//
// The ranking is one set of pure functions over recorded tables (adapters
// with index, name, hardware mark, preferred IPv4, MAC and metric; default
// routes with gateway and metric). Windows fills them from IP Helper; this
// build's provider reads them from rtnetlink (internal/foundation/platform/uplink.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::network::proxy {

// "No usable physical IPv4 adapter".
const base::Error& ErrNoPhysicalIPv4Interface();

// The running core's binding no longer matches the current uplink. Built
// by the proxy settings; recognised with base::As.
class StaleInterfaceError : public base::ErrorNode {
 public:
  StaleInterfaceError(std::string bound, std::string current)
      : bound_(std::move(bound)), current_(std::move(current)) {}
  std::string message() const override;
  const std::string& bound() const { return bound_; }
  const std::string& current() const { return current_; }

 private:
  std::string bound_;
  std::string current_;
};

// ---- Ranking -------------------------------------------------------------------

// One ranked candidate.
struct Uplink {
  std::string name;
  bool physical = false;
  bool ipv4 = false;
  bool routed = false;
  uint64_t metric = 0;  // lowest route metric plus interface metric seen
  uint32_t order = 0;   // tie-break: the interface index
};

// The names of the physical, IPv4, routed uplinks: metric, then order, then
// name ascending.
std::vector<std::string> RankUplinks(std::vector<Uplink> uplinks);
// The first ranked name; empty when none.
std::string BestUplink(const std::map<uint32_t, std::shared_ptr<Uplink>>& uplinks);

// An address of an adapter as IP Helper reports it: the duplicate-address
// state and the raw socket address (family in the first two bytes, host
// order, as SOCKADDR_IN / SOCKADDR_IN6 lay it out).
struct AdapterAddress {
  int dad_state = 0;  // 4: preferred
  std::string sockaddr;
};
inline constexpr int kDadPreferred = 4;
inline constexpr int kAFInet = 2;
inline constexpr int kAFInet6Windows = 23;

// Whether one of the addresses is a preferred IPv4 address (or IPv4-mapped
// IPv6) that is not link-local, loopback or unspecified.
bool HasPreferredIPv4(const std::vector<AdapterAddress>& addresses);

// One adapter as enumerated.
struct AdapterInfo {
  uint32_t index = 0;
  std::string name;
  std::string description;
  uint32_t metric = 0;
  bool hardware = false;
  bool ipv4 = false;
  std::string mac;  // at most 8 bytes
};

// An adapter as the system's adapter table holds it, before filtering.
struct AdapterRecord {
  uint32_t index = 0;
  int oper_status = 1;  // 1: up
  std::string name;
  std::string description;
  std::string mac;
  uint32_t metric = 0;
  std::vector<AdapterAddress> addresses;
};
// The interface row of an index: its status and hardware mark; absent when
// the query failed.
struct InterfaceRow {
  int oper_status = 1;
  bool hardware = false;
};

// One call of the system's adapter query with a buffer of `size` bytes: its
// result code, the size it asks for, and the adapters when it succeeded.
struct AdapterQuery {
  uint32_t code = 0;  // 0 success, 111 buffer overflow, 232 no data
  uint32_t needed = 0;
  std::vector<AdapterRecord> adapters;
};
using AdapterQueryFunc = std::function<AdapterQuery(uint32_t size)>;
// The adapter table: a 15000-byte buffer first, and while the query asks for
// a larger one, that size, at most 4 calls in all; "no data" is an empty
// table, any other failure an error. The context is checked before each
// call.
base::Result<std::vector<AdapterRecord>> QueryAdapters(const base::Context& ctx,
                                                       const AdapterQueryFunc& query);

// The adapters that are up in both tables, as AdapterInfo; the context is
// checked before each adapter.
base::Result<std::vector<AdapterInfo>> PhysicalAdapters(
    const base::Context& ctx, const std::vector<AdapterRecord>& adapters,
    const std::map<uint32_t, InterfaceRow>& rows);

// A valid MAC: six bytes, not all zero, unicast.
bool ValidMAC(std::string_view mac);
// "Hyper-V Virtual Ethernet Adapter", optionally " #<digits>".
bool IsHyperVVirtualEthernet(std::string_view description);

struct PhysicalAdapter {
  std::string name;
  uint32_t metric = 0;
};
// The uplink candidates by index: hardware adapters with IPv4, a virtual
// switch's adapter carrying exactly one hardware port's MAC, else the
// Hyper-V fallback.
std::map<uint32_t, PhysicalAdapter> UplinkAdapters(const std::vector<AdapterInfo>& adapters);

// One row of the IPv4 route table.
struct RouteRow {
  uint32_t interface_index = 0;
  int destination_family = kAFInet;
  int prefix_length = 0;
  int next_hop_family = kAFInet;
  std::array<uint8_t, 4> next_hop{};
  uint32_t metric = 0;
  bool loopback = false;
};

// The candidates as uplinks, routed by their cheapest default route with a
// gateway.
std::map<uint32_t, std::shared_ptr<Uplink>> SelectPhysicalInterface(
    const std::map<uint32_t, PhysicalAdapter>& candidates, const std::vector<RouteRow>& routes);

// What a provider reads from its system, and the word it names the system
// with in its failure texts ("Windows", "Linux").
struct UplinkSource {
  std::string system;
  std::function<base::Result<std::vector<AdapterInfo>>(const base::Context&)> adapters;
  // nullopt: no route table.
  std::function<base::Result<std::optional<std::vector<RouteRow>>>(const base::Context&)> routes;
};
// The uplink's name under one 10 s deadline.
base::Result<std::string> ChoosePhysicalInterface(const base::Context& ctx,
                                                  const UplinkSource& source);

// The real provider of this build: rtnetlink links, addresses and main-table
// default routes; "hardware" means <sysfs>/<name>/device exists.
UplinkSource LinuxUplinkSource(std::string sysfs_root = "/sys/class/net");
base::Result<std::string> LinuxPhysicalInterface(const base::Context& ctx);

// ---- The running configuration ---------------------------------------------------

// proxy/config.yaml of the configuration directory.
std::string RuntimePath(const std::string& config_dir);

// A dialer-proxy or interface-name value of a proxy entry: a text, or
// invalid when it is not a text scalar.
struct RouteField {
  std::string value;
  bool invalid = false;
};

struct RuntimeProxy {
  std::string server;
  RouteField dialer_proxy;
  RouteField interface;
};

// The part of the running configuration that is read back.
struct RuntimeBindings {
  std::string interface;
  bool ipv6 = false;
  std::vector<std::string> default_nameserver;
  std::vector<std::string> proxy_server_nameserver;
  std::map<std::string, std::vector<std::string>> proxy_server_nameserver_policy;
  std::vector<RuntimeProxy> proxies;
};

// The bindings of the file, through one cached reader for the package: an
// unchanged file is not decoded again.
base::Result<std::shared_ptr<const RuntimeBindings>> ReadRuntimeBindings(const std::string& path);
// Decodes configuration bytes (what ReadRuntimeBindings caches).
base::Result<RuntimeBindings> ParseRuntimeBindings(std::string_view bytes);

// The configuration with the top-level interface-name set and each proxy's
// own interface chosen.
base::Result<std::string> BindInterface(std::string_view config, const std::string& name);
// The interface-name of the file; ErrLocalProxyNode when a proxy's server is
// this computer.
base::Result<std::string> BoundInterface(const std::string& path);
// The file is bound to name and every per-proxy binding is still the one
// the node route interfaces would choose.
bool BindingMatches(const std::string& path, const std::string& name);
// The named interface is up, running, not loopback and holds a usable IPv4.
bool InterfaceAvailable(const std::string& name);

}  // namespace tolv::network::proxy
