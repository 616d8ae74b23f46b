// The outside services the program's own probes use, in one table: the DoH
// resolvers, the exit-address echo services, the connectivity check, the
// geolocation services and the name the DNS check resolves. The product
// uses the compiled-in table; a test build or tool may load a whole
// replacement from a JSON file. Nothing is read from the environment.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::network::egress {

// One exit-address echo service: its id in log lines, its label in failure
// texts, its HTTPS endpoint and whether it answers a trace document
// ("key=value" lines) instead of the bare address.
struct ExitService {
  std::string id;
  std::string name;
  std::string endpoint;
  bool trace = false;
};

constexpr auto JsonFields(const ExitService*) {
  return json::Fields(json::Field("id", &ExitService::id), json::Field("name", &ExitService::name),
                      json::Field("endpoint", &ExitService::endpoint),
                      json::Field("trace", &ExitService::trace));
}

// One geolocation service: its display name and HTTPS origin.
struct GeoService {
  std::string name;
  std::string origin;
};

constexpr auto JsonFields(const GeoService*) {
  return json::Fields(json::Field("name", &GeoService::name),
                      json::Field("origin", &GeoService::origin));
}

struct Settings {
  // Row 1 is the primary service, row 4 a trace service at a literal IP.
  std::vector<ExitService> exit_services;
  // Answers 204 with no content.
  std::string connectivity_check;
  std::vector<GeoService> geolocation;
  // The host name the DNS endpoint check resolves.
  std::string dns_check_target;
  std::string default_doh;
  std::string public_fallback_doh;
  std::vector<std::string> bootstrap_doh;
  // Extra PEM roots every TLS client of a tool run trusts (not in the file).
  std::string extra_roots_pem;
};

constexpr auto JsonFields(const Settings*) {
  using S = Settings;
  using json::Field;
  return json::Fields(
      Field("exit_services", &S::exit_services),
      Field("connectivity_check", &S::connectivity_check), Field("geolocation", &S::geolocation),
      Field("dns_check_target", &S::dns_check_target), Field("default_doh", &S::default_doh),
      Field("public_fallback_doh", &S::public_fallback_doh),
      Field("bootstrap_doh", &S::bootstrap_doh));
}

// The compiled-in table.
const Settings& DefaultSettings();

// The table of a JSON file: the keys it has replace those of the
// compiled-in table; unknown keys are refused. At most 64 KiB.
base::Result<Settings> LoadSettingsFile(const std::string& path);

}  // namespace tolv::network::egress
