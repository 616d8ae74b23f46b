// An observed exit and who operates its address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/foundation/json/codec.h"

namespace tolv::network::exitpolicy {

// Who operates an address.
struct NetworkDetails {
  uint32_t asn = 0;
  std::string organization;
  std::string isp;
  std::string source;  // the geolocation service's name, or "IP2Proxy"

  bool Empty() const { return asn == 0 && organization.empty() && isp.empty(); }
  friend bool operator==(const NetworkDetails&, const NetworkDetails&) = default;
};

constexpr auto JsonFields(const NetworkDetails*) {
  using N = NetworkDetails;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("asn", &N::asn, OmitEmpty),
                      Field("organization", &N::organization, OmitEmpty),
                      Field("isp", &N::isp, OmitEmpty), Field("source", &N::source, OmitEmpty));
}

// An observed exit (in memory only).
struct Location {
  std::string ip;
  std::string country_code;
  std::string region;
  std::string city;
  std::string country;  // the country's name
  std::string region_code;
  std::string timezone;  // IANA zone name
  std::chrono::system_clock::time_point checked_at{};
  std::optional<NetworkDetails> network;
};

}  // namespace tolv::network::exitpolicy
