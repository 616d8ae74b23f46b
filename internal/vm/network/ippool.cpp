/*
 * Leases subnet addresses to MACs, with each access to the leases under one lock. GetOrAssign
 * looks for the MAC's own lease first and only then scans upward for a free host number, so a MAC
 * with a reserved address gets that one back.
 */
#include "internal/vm/network/ippool.h"

namespace tolv::vm::network {

IPPool::IPPool(const netip::Prefix& base) : base_(base) {
  int width = base.addr.Is4() ? 32 : 128;
  host_bits_ = width - base.bits;
}

std::map<std::string, std::string> IPPool::Leases() const {
  std::lock_guard lock(lock_);
  return leases_;
}

base::Result<netip::IPAddr> IPPool::GetOrAssign(std::string_view mac) {
  std::lock_guard lock(lock_);
  for (const auto& [ip, holder] : leases_) {
    if (holder == mac) return *netip::ParseIP(ip);
  }
  if (host_bits_ >= 63 || !base_.addr.Is4()) {
    return base::Fail("IP pool exceeds maximum number of IP addresses");
  }
  uint64_t count = uint64_t{1} << host_bits_;
  uint32_t network = base_.addr.V4() & (host_bits_ == 32 ? 0u : ~((uint32_t{1} << host_bits_) - 1));
  // Host number 0 is the network and count - 1 the broadcast address.
  for (uint64_t i = 1; i + 1 < count; i++) {
    netip::IPAddr candidate = netip::FromV4(network + static_cast<uint32_t>(i));
    std::string text = candidate.String();
    if (leases_.contains(text)) continue;
    leases_[text] = std::string(mac);
    return candidate;
  }
  return base::Fail("cannot find available IP");
}

void IPPool::Reserve(const netip::IPAddr& ip, std::string_view mac) {
  std::lock_guard lock(lock_);
  leases_[ip.String()] = std::string(mac);
}

}  // namespace tolv::vm::network
