// The safety report: the result of one network safety check and the only
// thing that lets the network gate open. A report is bound to one gate
// run, one configuration fingerprint and one day (Authorizes).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::network::gate {

inline constexpr std::string_view kSafetyPolicy = "tolv-safety/3";

// One check of a report. state is "passed", "failed" or "unknown"; times
// are RFC 3339 texts, compared as instants.
struct SafetyCheck {
  std::string id;
  std::string title;
  std::string state;
  bool critical = false;
  std::string evidence;
  std::string remedy;  // left out when empty
  std::string checked_at;

  friend bool operator==(const SafetyCheck&, const SafetyCheck&) = default;
};

constexpr auto JsonFields(const SafetyCheck*) {
  using C = SafetyCheck;
  using json::Field;
  return json::Fields(Field("id", &C::id), Field("title", &C::title), Field("state", &C::state),
                      Field("critical", &C::critical), Field("evidence", &C::evidence),
                      Field("remedy", &C::remedy, json::OmitEmpty),
                      Field("checked_at", &C::checked_at));
}

struct SafetyReport {
  std::string policy;
  std::string id;
  std::string run_id;
  std::string check_id;
  std::string configuration;
  std::string created_at;
  std::vector<SafetyCheck> checks;

  // No error when the report authorises the run and configuration at now;
  // else the user's message of the first rule broken.
  base::Error Authorizes(std::string_view run_id, std::string_view configuration,
                         std::chrono::system_clock::time_point now) const;

  friend bool operator==(const SafetyReport&, const SafetyReport&) = default;
};

constexpr auto JsonFields(const SafetyReport*) {
  using R = SafetyReport;
  using json::Field;
  return json::Fields(Field("policy", &R::policy), Field("id", &R::id),
                      Field("run_id", &R::run_id), Field("check_id", &R::check_id),
                      Field("configuration", &R::configuration),
                      Field("created_at", &R::created_at), Field("checks", &R::checks));
}

// One entry of the check catalogue.
struct CatalogEntry {
  std::string_view id;
  std::string_view title;        // the report's title
  std::string_view short_title;  // the name in refusals; empty when none
  bool required;
};

// The catalogue in report order: the eleven required checks, then
// host_isolation, third_party_reputation and language_suggestion.
const std::vector<CatalogEntry>& Catalogue();
// The catalogue entry of id; none outside the catalogue.
std::optional<CatalogEntry> CatalogueEntry(std::string_view id);

// A time as reports write it: RFC 3339 in the local offset, up to nine
// fraction digits.
std::string ReportTime(std::chrono::system_clock::time_point t);

// A report at its start: the eleven required checks, and host_isolation on
// a managed host, all unknown and critical with the starting evidence and
// remedy, checked at created_at.
SafetyReport NewSafetyReport(std::string id, std::string run_id, std::string check_id,
                             std::string configuration, std::chrono::system_clock::time_point created,
                             bool managed_host);
// The third-party reputation check as it is added at the end of a run.
SafetyCheck ReputationCheck(std::chrono::system_clock::time_point now);
// The language suggestion check as it is added right after it.
SafetyCheck LanguageSuggestionCheck(std::chrono::system_clock::time_point now);

}  // namespace tolv::network::gate
