// The tables the physical uplink is chosen from, read over rtnetlink: the
// links with their flags, hardware address and kind, their IPv4 addresses
// with the address flags, and the IPv4 default routes of the main table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::platform {

struct NetLink {
  uint32_t index = 0;
  std::string name;
  bool up = false;
  bool running = false;
  bool loopback = false;
  std::string mac;  // raw bytes of IFLA_ADDRESS
};

struct NetLinkAddress {
  uint32_t index = 0;
  std::array<uint8_t, 4> address{};
  int prefix_length = 0;
  bool tentative = false;  // IFA_F_TENTATIVE or IFA_F_DADFAILED
};

struct DefaultRoute {
  uint32_t index = 0;  // the output interface
  std::array<uint8_t, 4> gateway{};
  bool has_gateway = false;
  uint32_t priority = 0;
};

// Each dump runs until the context ends at the latest.
base::Result<std::vector<NetLink>> ListLinks(const base::Context& ctx);
base::Result<std::vector<NetLinkAddress>> ListIPv4Addresses(const base::Context& ctx);
// The IPv4 routes of the main table with a zero-length destination.
base::Result<std::vector<DefaultRoute>> ListIPv4DefaultRoutes(const base::Context& ctx);

}  // namespace tolv::platform
