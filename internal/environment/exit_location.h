// The environment's observed internet exit: its location record, the fixed
// table from country to language, and the regional defaults (locale and
// browser language) that follow from a country.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/json/codec.h"

namespace tolv::environment {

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

}  // namespace tolv::environment
