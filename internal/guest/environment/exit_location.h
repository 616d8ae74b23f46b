// The environment's observed internet exit: its location record, the fixed
// table from country to language, and the regional defaults (locale and
// browser language) that follow from a country.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/codec.h"

namespace tolv::guest::environment {

// The network details of an exit.
struct LocationNetwork {
  std::string asn;
  std::string organization;
  std::string isp;
  std::string source;
};

constexpr auto JsonFields(const LocationNetwork*) {
  using N = LocationNetwork;
  return json::Fields(json::Field("asn", &N::asn, json::OmitEmpty),
                      json::Field("organization", &N::organization, json::OmitEmpty),
                      json::Field("isp", &N::isp, json::OmitEmpty),
                      json::Field("source", &N::source, json::OmitEmpty));
}

// An observed proxy exit, as the safety and probe routes show it.
struct Location {
  std::string ip;
  std::string country;
  std::string country_code;
  std::string region;
  std::string region_code;
  std::string suggested_locale;
  std::string suggested_browser_language;
  std::string city;
  std::string timezone;
  std::string checked_at;  // RFC 3339
  std::optional<LocationNetwork> network;
  std::optional<json::Value> ip_classification;
};

constexpr auto JsonFields(const Location*) {
  using L = Location;
  return json::Fields(
      json::Field("ip", &L::ip), json::Field("country", &L::country),
      json::Field("country_code", &L::country_code), json::Field("region", &L::region),
      json::Field("region_code", &L::region_code, json::OmitEmpty),
      json::Field("suggested_locale", &L::suggested_locale, json::OmitEmpty),
      json::Field("suggested_browser_language", &L::suggested_browser_language, json::OmitEmpty),
      json::Field("city", &L::city), json::Field("timezone", &L::timezone),
      json::Field("checked_at", &L::checked_at, json::OmitEmpty),
      json::Field("network", &L::network, json::OmitEmpty),
      json::Field("ip_classification", &L::ip_classification, json::OmitEmpty));
}

// The language of a two-letter country code (upper case); none for a
// country outside the table.
std::optional<std::string> RegionLanguage(std::string_view country_code);

// The locale and browser language a country suggests ("ja_JP.UTF-8" and
// "ja-JP" for JP); none for a country outside the table.
struct RegionalDefaults {
  std::string locale;
  std::string browser_language;
};
std::optional<RegionalDefaults> RegionDefaults(std::string_view country_code);

// Fills the location's suggestion keys from its country code, or clears
// them for a country outside the table.
void FillSuggestions(Location& location);

// Two endpoint lists are equal when they hold the same strings in the same
// order.
bool EndpointListsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Whether a settings change needs its exit probed through a candidate
// proxy core: the proposal's bootstrap endpoints differ from the current
// configuration's; or, when those are equal, the store names a selected
// node and its bootstrap list (builtin when it has none) differs from the
// proposal's.
bool NeedsBootstrapPreflight(const std::vector<std::string>& current_bootstrap,
                             const std::vector<std::string>& proposed_bootstrap,
                             bool store_selected, const std::vector<std::string>& store_bootstrap,
                             const std::vector<std::string>& builtin_bootstrap);

// Whether the proxy core's DNS settings are out of date for a
// configuration: the store's guest DNS list (builtin_dns when it has none)
// or its bootstrap list (builtin_bootstrap when it has none) differs from
// the configuration's.
bool ProxyDNSOutdated(const std::vector<std::string>& store_dns,
                      const std::vector<std::string>& store_bootstrap,
                      const std::vector<std::string>& config_dns,
                      const std::vector<std::string>& config_bootstrap,
                      const std::vector<std::string>& builtin_dns,
                      const std::vector<std::string>& builtin_bootstrap);

// Whether the system's time-zone database knows the name: a relative name
// without "..", naming a regular TZif file below zoneinfo_dir.
bool KnownTimeZone(std::string_view name, const std::string& zoneinfo_dir = "/usr/share/zoneinfo");

// A proxy node id: exactly 24 lower-case hexadecimal digits.
bool validNodeID(std::string_view id);

// An account node's location record, written outside this program.
struct NodeLocation {
  std::string country_code;
  std::string timezone;
  friend bool operator==(const NodeLocation&, const NodeLocation&) = default;
};

constexpr auto JsonFields(const NodeLocation*) {
  using N = NodeLocation;
  return json::Fields(json::Field("country_code", &N::country_code, json::OmitEmpty),
                      json::Field("timezone", &N::timezone, json::OmitEmpty));
}

// proxy/account-policy/<node>.location.json under the configuration
// directory, trimmed, the code upper-cased; none when the id is bad, the
// file is unreadable, larger than 64 KiB or undecodable, or both are empty.
std::optional<NodeLocation> LoadNodeLocation(const std::string& config_dir, std::string_view node);

// The time zone and browser language a Claude account's proxy node gives
// its guest session; both empty when nothing applies.
struct RegionOverrides {
  std::string timezone;
  std::string browser_language;
};
// The node's location comes from LoadNodeLocation; without a country code
// there, store_country gives the country of the node's exit policy in the
// proxy store ("" when none). A node id LoadNodeLocation refuses gives
// nothing.
RegionOverrides AccountRegionOverrides(
    const std::string& config_dir, std::string_view node_id, bool auto_timezone,
    bool auto_language, const std::function<std::string(std::string_view node_id)>& store_country,
    const std::string& zoneinfo_dir = "/usr/share/zoneinfo");

}  // namespace tolv::guest::environment
