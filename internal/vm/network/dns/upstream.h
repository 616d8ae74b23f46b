// The resolver the gateway's DNS server asks for names outside its zones:
// the host's own resolver, or a fake in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/netip/netip.h"

namespace tolv::vm::network::dns {

struct MX {
  std::string host;
  uint16_t preference = 0;
};

struct SRV {
  std::string target;
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
};

class UpstreamResolver {
 public:
  virtual ~UpstreamResolver() = default;
  virtual base::Result<std::vector<netip::IPAddr>> LookupIPAddr(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Result<std::vector<std::string>> LookupNS(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Result<std::string> LookupCNAME(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Result<std::vector<MX>> LookupMX(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx, std::string_view name) = 0;
  // The SRV records of the name itself (no service or protocol labels are
  // put in front of it).
  virtual base::Result<std::vector<SRV>> LookupSRV(const base::Context& ctx, std::string_view name) = 0;
};

// The host's resolver: getaddrinfo for addresses, res_nquery (with state of
// its own on each thread) for the other types. Names come back fully
// qualified.
std::shared_ptr<UpstreamResolver> HostResolver();

}  // namespace tolv::vm::network::dns
