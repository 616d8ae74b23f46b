#include "internal/vm/network/config.h"

namespace tolv::vm::network {

bool Outbound::Allows(std::string_view network, const netip::IPAddr& ip, uint16_t port) const {
  if (!f_) return true;
  return f_(network, ip, port);
}

}  // namespace tolv::vm::network
