// Which server names and addresses are this machine, the nodes a store must
// not use because of that, and each usable node's own SOCKS5 endpoint on the
// core's loopback port.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/netip/netip.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

// The text of nodes and relay groups blocked only because they chain
// through a blocked node.
inline constexpr std::string_view kLocalChainText =
    "原代理链包含本机代理端口。请导入各跳的具体节点后重建代理链";

// The machine's host name (empty when unknown) and its interface addresses
// in prefix notation ("192.0.2.7/24", "fe80::1%eth0/64"). Replaceable so that
// tests can inject them; each setter returns the previous function.
using HostNameFunc = std::function<std::string()>;
using InterfaceAddrsFunc = std::function<base::Result<std::vector<std::string>>()>;
HostNameFunc SetHostNameFunc(HostNameFunc f);
InterfaceAddrsFunc SetInterfaceAddrsFunc(InterfaceAddrsFunc f);

// IP addresses are the values of the netip package: IPAddr, and ParseIP,
// which drops an IPv6 zone and unmaps IPv4-mapped addresses by default.
using netip::IPAddr;
using netip::ParseIP;
// True for IPv6 text (with or without zone) that is not IPv4-mapped.
bool IsIPv6Literal(std::string_view s);

// The test whether a name or address is this machine, with the host name
// read when made and the interface addresses on the first address test.
class LocalServers {
 public:
  LocalServers();
  bool Contains(std::string_view name);

 private:
  bool HasAddr(const IPAddr& a);

  std::string host_;
  bool listed_ = false;
  std::set<IPAddr> addrs_;
};

// The IPv4 address of a legacy spelling ("127.1", "0x7f.1", "2130706433",
// "0177.0.0.1"); nothing for any other text.
std::optional<uint32_t> LegacyIPv4(std::string_view s);

// Node id or relay-group key -> refusal text, for everything a store must
// not use because its server is this machine or it chains through one.
using BlockedMap = std::map<std::string, std::string, std::less<>>;
BlockedMap BlockedNodes(const Store& s);

// The ids unchanged, and "节点 %q 需要迁移：%w" (wrapping ErrLocalProxyNode)
// for the first blocked one.
base::Error CheckRouteNodes(const Store& s, const std::vector<std::string>& ids,
                            const BlockedMap& blocked);

// The node user's password: hex HMAC-SHA256 keyed with the auth text over
// "node-<id>".
std::string NodePassword(const Store& s, std::string_view node_id);
// socks5://node-<id>:<password>@127.0.0.1:<port>, or the refusal for a
// removed node, a node that needs a relay or a blocked node.
base::Result<std::string> NodeEndpoint(const Store& s, std::string_view node_id);

}  // namespace tolv::network::proxy
