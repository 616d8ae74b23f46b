#include "internal/foundation/platform/net_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>

namespace tolv::platform {

namespace {

std::string RawAddress(const sockaddr* a, unsigned* scope) {
  if (!a) return {};
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (a->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    if (scope) *scope = in6->sin6_scope_id;
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
  }
  return {};
}

}  // namespace

int InterfaceAddress::PrefixLength() const {
  int bits = 0;
  for (unsigned char c : mask) bits += __builtin_popcount(c);
  return bits;
}

base::Result<std::vector<InterfaceAddress>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::SysErr("getifaddrs", errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress e;
    e.name = a->ifa_name ? a->ifa_name : "";
    e.index = e.name.empty() ? 0 : ::if_nametoindex(e.name.c_str());
    e.up = (a->ifa_flags & IFF_UP) != 0;
    e.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    e.point_to_point = (a->ifa_flags & IFF_POINTOPOINT) != 0;
    e.address = RawAddress(a->ifa_addr, &e.scope_id);
    e.mask = RawAddress(a->ifa_netmask, nullptr);
    // A missing mask is a host route of the address's own width.
    if (e.mask.size() != e.address.size()) e.mask.assign(e.address.size(), '\xff');
    out.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tolv::platform
