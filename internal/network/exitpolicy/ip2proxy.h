// The classification of an address from a local IP2Proxy database (the
// published BIN layout of that vendor): who operates it, its usage type and
// proxy type. The reader is bounded: the 64-byte header, then at most 128
// positioned reads of the file per lookup, so a corrupt or hostile file
// cannot make it scan without bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/network/exitpolicy/location.h"
#include "internal/foundation/netip/netip.h"

namespace tolv::network::exitpolicy {

// The network details' fields, then the database's codes; each key left
// out when empty.
struct IPClassification {
  uint32_t asn = 0;
  std::string organization;
  std::string isp;
  std::string source;
  std::string country_code;
  std::string usage_type;
  std::string proxy_type;
  friend bool operator==(const IPClassification&, const IPClassification&) = default;
};

constexpr auto JsonFields(const IPClassification*) {
  using C = IPClassification;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("asn", &C::asn, OmitEmpty),
                      Field("organization", &C::organization, OmitEmpty),
                      Field("isp", &C::isp, OmitEmpty), Field("source", &C::source, OmitEmpty),
                      Field("country_code", &C::country_code, OmitEmpty),
                      Field("usage_type", &C::usage_type, OmitEmpty),
                      Field("proxy_type", &C::proxy_type, OmitEmpty));
}

// "IP2Proxy lookup exceeded its read limit".
const base::Error& ErrIP2ProxyReadLimit();

// The fields of one database record that the classification uses.
struct IP2ProxyRecord {
  int is_proxy = -1;  // -1: no answer; 0: not a proxy; 1: a proxy; 2: a data centre
  std::string country_short;
  std::string proxy_type;
  std::string isp;
  std::string usage_type;
  std::string asn;
  std::string as_name;
};

// Looks ip up in the open database fd: its header, then at most max_reads
// positioned reads, each refused once ctx is done.
base::Result<IP2ProxyRecord> IP2ProxyQuery(const base::Context& ctx, int fd,
                                           const netip::IPAddr& ip, int max_reads = 128);

// The classification of address text from the database at db_path; none on
// any failure (a private or link-local address, a missing file, a link, a
// wrong header, a spent read budget, a done context, an empty record).
std::optional<IPClassification> LookupIPClassification(const base::Context& ctx,
                                                       const std::string& db_path,
                                                       const std::string& address);

}  // namespace tolv::network::exitpolicy
