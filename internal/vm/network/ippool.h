// The address pool of a user-mode network: IPv4 addresses of the subnet
// leased to MAC addresses. Leases never expire; a MAC keeps its address for
// the life of the network.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/netip/netip.h"

namespace tolv::vm::network {

class IPPool {
 public:
  // An IPv4 subnet.
  explicit IPPool(const netip::Prefix& base);

  // A copy of the leases: dotted address text to MAC text.
  std::map<std::string, std::string> Leases() const;
  // The address leased to mac, or the lowest free host address of the
  // subnet, which is then leased to it. Neither the network address nor the
  // broadcast address is ever handed out.
  base::Result<netip::IPAddr> GetOrAssign(std::string_view mac);
  // Leases ip to mac, replacing any previous holder.
  void Reserve(const netip::IPAddr& ip, std::string_view mac);

 private:
  netip::Prefix base_;
  int host_bits_;
  mutable std::mutex lock_;  // a leaf: guards leases_
  std::map<std::string, std::string> leases_;
};

}  // namespace tolv::vm::network
