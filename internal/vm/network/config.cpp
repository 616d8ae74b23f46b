/*
 * Derives the gateway address from a subnet, applies the outbound hook and prints UDP endpoints.
 */
#include "internal/vm/network/config.h"

namespace tolv::vm::network {

std::string GatewayIP(const netip::IPAddr& subnet) {
  netip::IPAddr v4 = subnet.Unmap();
  // An IPv6 subnet gives an empty string.
  if (!v4.Is4()) return {};
  return netip::FromV4(v4.V4() + 2).String();
}

bool Outbound::Allows(std::string_view network, const netip::IPAddr& ip, uint16_t port) const {
  if (!f_) return true;
  return f_(network, ip, port);
}

}  // namespace tolv::vm::network

#include "internal/vm/network/packet_conn.h"

namespace tolv::vm::network {

std::string UDPAddr::String() const {
  std::string host = ip.String();
  // Brackets keep the address's own colons apart from the port's, as in [fd00::1]:53.
  if (ip.Is6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace tolv::vm::network
