// The managed host's isolation probe: the operator's verification program
// run with "--json" under a 10 s limit, its reply read leniently and judged
// strictly (all green only with at least six checks, all passed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::network::safety {

struct HostIsolationCheck {
  std::string id;
  std::string name;
  std::string status;  // "passed", the program's own word in lower case, or "failed"
  std::string detail;
  friend bool operator==(const HostIsolationCheck&, const HostIsolationCheck&) = default;
};

constexpr auto JsonFields(const HostIsolationCheck*) {
  using C = HostIsolationCheck;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("id", &C::id), Field("name", &C::name, OmitEmpty),
                      Field("status", &C::status), Field("detail", &C::detail, OmitEmpty));
}

struct HostIsolationReport {
  int64_t passed_count = 0;
  int64_t total_count = 0;
  bool all_green = false;
  std::string verified_at;  // RFC 3339
  std::vector<HostIsolationCheck> checks;
  std::string error;
};

constexpr auto JsonFields(const HostIsolationReport*) {
  using R = HostIsolationReport;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("passed_count", &R::passed_count),
                      Field("total_count", &R::total_count), Field("all_green", &R::all_green),
                      Field("verified_at", &R::verified_at), Field("checks", &R::checks, OmitEmpty),
                      Field("error", &R::error, OmitEmpty));
}

// A report and its failure; the failure's text equals the report's error.
struct HostIsolationResult {
  HostIsolationReport report;
  base::Error err;
};

inline constexpr std::string_view kDefaultIsolationProbe = "/usr/local/bin/verify-isolation.sh";

// TOLV_MANAGED_PROBE_PATH trimmed, else the default; absolute and free of
// NUL, CR and LF, else "宿主机隔离探针路径无效".
base::Result<std::string> HostIsolationProbePath();

// The program's reply judged (no verified_at when it gave no usable time).
HostIsolationResult ParseHostIsolationReport(std::string_view output);

// A replacement of running the program (the `hostIsolationProbe` slot):
// its output and its failure.
struct ProbeOutput {
  std::string out;
  base::Error err;
};
using HostIsolationRunner = std::function<ProbeOutput(const base::Context&)>;

// Runs the probe (runner, when set, instead of the program) and judges it.
// The report is always filled; now stamps a report without a time.
HostIsolationResult ProbeHostIsolation(
    const base::Context& ctx, const HostIsolationRunner& runner = {},
    const std::function<std::chrono::system_clock::time_point()>& now = {});

}  // namespace tolv::network::safety
