// The network interfaces of this machine and their addresses.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

// One address of one interface. address and mask are the raw network-order
// bytes (4 for IPv4, 16 for IPv6); an IPv6 address keeps its scope in
// scope_id.
struct InterfaceAddress {
  std::string name;
  unsigned index = 0;  // the interface index, 0 when unknown
  bool up = false;
  bool loopback = false;
  bool point_to_point = false;
  std::string address;
  std::string mask;
  unsigned scope_id = 0;

  // The prefix length of mask (its set bits).
  int PrefixLength() const;
};

// Every IPv4 and IPv6 address of every interface, in the system's order.
base::Result<std::vector<InterfaceAddress>> InterfaceAddresses();

}  // namespace tolv::platform
