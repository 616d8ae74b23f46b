// Whether the program may open a connection to an address without a proxy
// in between: only to public addresses of the internet, never to this
// machine, the local network or a special-purpose range, unless a rule of
// the policy allows it. Every doubt refuses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/platform/net_interfaces.h"

namespace tolv::network::egressallow {

// This machine's interface addresses; platform::InterfaceAddresses in the
// program, a table in tests.
using InterfaceAddrsFunc = std::function<base::Result<std::vector<platform::InterfaceAddress>>()>;

// A destination allowed in any case: an address prefix and a port (0: any).
struct Rule {
  netip::Prefix net;
  uint16_t port = 0;
};

class Policy {
 public:
  using Clock = std::chrono::system_clock;

  Policy() = default;
  Policy(bool open, std::vector<Rule> allow, std::vector<std::string> domains = {})
      : open_(open), allow_(std::move(allow)), domains_(std::move(domains)) {}
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  // The decision for a connection over network ("tcp" or "udp") to ip:port.
  // An unset ip is refused unless the policy is open. The interface list is
  // asked afresh for every address that passes the internal test.
  bool Allows(std::string_view network, const netip::IPAddr& ip, uint16_t port,
              const InterfaceAddrsFunc& interfaces) const;

  // Records addresses answered for name so that they stay allowed for ttl
  // (nothing when the name is not an allowed domain).
  void Answered(std::string_view name, const std::vector<netip::IPAddr>& addrs,
                std::chrono::seconds ttl);
  // Whether name is one of the allowed domains or below one (case and a
  // final dot ignored).
  bool Name(std::string_view name) const;

  // The clock of the answered addresses; replaceable for tests.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  bool open_ = false;
  std::vector<Rule> allow_;
  std::vector<std::string> domains_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  mutable std::mutex mu_;
  std::map<netip::IPAddr, Clock::time_point> answered_;
};

// True when ip (IPv4-mapped taken as IPv4) is loopback, private, link-local,
// multicast, unspecified, in one of the special-purpose ranges, or an IPv6
// form whose embedded IPv4 address (NAT64, 6to4, Teredo) is internal. An
// unset address is internal.
bool Internal(const netip::IPAddr& ip);

// True when ip is none of this machine's addresses; false when the list
// fails, is empty or holds an entry that is not a 4- or 16-byte address
// with its mask.
bool OffHost(const netip::IPAddr& ip, const InterfaceAddrsFunc& interfaces);

}  // namespace tolv::network::egressallow
