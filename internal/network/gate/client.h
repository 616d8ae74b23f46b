// The program's side of the network gate controller: the gate file
// (tolv-gate.json) in the instance directory, the status and control
// requests on the gate's Unix socket, the observed (epoch-checked)
// commands, and the per-account exit sockets the gate prepares.
//
// A GateClient holds one gate record and nothing else: every call opens its
// own connection, so any number of tasks may use clients at once. Callers
// take a fresh client for each operation (a new gate run writes a new file).
// The token never appears in an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/exit_location.h"
#include "internal/network/gate/report.h"
#include "internal/foundation/json/codec.h"

namespace tolv::network::gate {

// The zero time as a status writes it when the gate gives none.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Counts kept by the gate, all always present.
struct GateCounters {
  uint64_t tcp_denied = 0;
  uint64_t udp_denied = 0;
  uint64_t ipv6_denied = 0;
  uint64_t private_denied = 0;
  uint64_t dns_denied = 0;
  uint64_t probe_tcp = 0;
  uint64_t probe_dns = 0;
  uint64_t fault_tcp = 0;
  uint64_t fault_dns = 0;
  friend bool operator==(const GateCounters&, const GateCounters&) = default;
};

constexpr auto JsonFields(const GateCounters*) {
  using C = GateCounters;
  using json::Field;
  return json::Fields(Field("tcp_denied", &C::tcp_denied), Field("udp_denied", &C::udp_denied),
                      Field("ipv6_denied", &C::ipv6_denied),
                      Field("private_denied", &C::private_denied),
                      Field("dns_denied", &C::dns_denied), Field("probe_tcp", &C::probe_tcp),
                      Field("probe_dns", &C::probe_dns), Field("fault_tcp", &C::fault_tcp),
                      Field("fault_dns", &C::fault_dns));
}

// The gate's status: the reply of GET /status and of every successful
// POST /control, and the "gate" of the service's safety state. Times are
// RFC 3339 texts, compared as instants.
struct GateStatus {
  std::string changed_at;  // left out when empty
  bool supports_observed_close = false;
  uint64_t epoch = 0;
  bool managed_host = false;
  bool policy_verified = false;
  std::string policy;
  std::string run_id;
  std::string check_id;
  std::string check_started_at{kZeroTime};  // always written
  std::string configuration;
  std::string mode;  // "closed", "checking" or "open"
  bool fault = false;
  std::string until{kZeroTime};
  std::string reason;
  GateCounters counters;
  int64_t connections = 0;
  std::optional<SafetyReport> report;

  friend bool operator==(const GateStatus&, const GateStatus&) = default;
};

constexpr auto JsonFields(const GateStatus*) {
  using S = GateStatus;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(
      Field("changed_at", &S::changed_at, OmitEmpty),
      Field("supports_observed_close", &S::supports_observed_close, OmitEmpty),
      Field("epoch", &S::epoch), Field("managed_host", &S::managed_host, OmitEmpty),
      Field("policy_verified", &S::policy_verified), Field("policy", &S::policy),
      Field("run_id", &S::run_id), Field("check_id", &S::check_id, OmitEmpty),
      Field("check_started_at", &S::check_started_at), Field("configuration", &S::configuration),
      Field("mode", &S::mode), Field("fault", &S::fault), Field("until", &S::until),
      Field("reason", &S::reason, OmitEmpty), Field("counters", &S::counters),
      Field("connections", &S::connections), Field("report", &S::report, OmitEmpty));
}

// The body of POST /control: compact, in this order, every key but action
// left out when empty, zero or false.
struct gateCommand {
  uint64_t expected_epoch = 0;
  std::string configuration;
  std::string node;
  std::string action;
  bool fault = false;
  std::string reason;
  std::optional<SafetyReport> report;
  std::string report_id;
};

constexpr auto JsonFields(const gateCommand*) {
  using C = gateCommand;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("expected_epoch", &C::expected_epoch, OmitEmpty),
                      Field("configuration", &C::configuration, OmitEmpty),
                      Field("node", &C::node, OmitEmpty), Field("action", &C::action),
                      Field("fault", &C::fault, OmitEmpty), Field("reason", &C::reason, OmitEmpty),
                      Field("report", &C::report, OmitEmpty),
                      Field("report_id", &C::report_id, OmitEmpty));
}

// The gate file's content.
struct gateRecord {
  std::string socket;
  std::string token;
  std::string run_id;
};

constexpr auto JsonFields(const gateRecord*) {
  using R = gateRecord;
  return json::Fields(json::Field("socket", &R::socket), json::Field("token", &R::token),
                      json::Field("run_id", &R::run_id));
}

// "联网检测所属的授权已失效": a 412 from the gate, or an observation that no
// longer holds. Recognised by identity (base::Is).
const base::Error& ErrGateObservationStale();

// The reason itself up to 200 bytes, else its longest valid UTF-8 prefix
// of at most 200 bytes.
std::string gateCloseReason(std::string_view reason);
// Exactly 24 lower-case hexadecimal digits.
using guest::environment::validNodeID;

class GateClient {
 public:
  const std::string& RunID() const { return record_.run_id; }
  const std::string& Socket() const { return record_.socket; }

  base::Result<GateStatus> Status(const base::Context& ctx) const;
  base::Result<GateStatus> BeginCheck(const base::Context& ctx) const;
  base::Result<GateStatus> SyncProxyRevision(const base::Context& ctx) const;
  base::Result<GateStatus> Grant(const base::Context& ctx, const SafetyReport& report) const;
  base::Result<GateStatus> Renew(const base::Context& ctx, std::string_view report_id) const;
  base::Result<GateStatus> SetFault(const base::Context& ctx, bool fault) const;
  base::Result<GateStatus> Close(const base::Context& ctx, std::string_view reason) const;
  // Closes only the observed state; the fixed 412 error when it no longer
  // holds (nothing is sent for an observation of another run or a closed
  // one).
  base::Result<GateStatus> CloseObserved(const base::Context& ctx, std::string_view reason,
                                         const GateStatus& observed) const;
  // Injects or clears the drill fault of an observed checking state.
  base::Result<GateStatus> SetObservedFault(const base::Context& ctx, bool fault,
                                            const GateStatus& observed) const;
  // No error while the gate shows the observed run, epoch, configuration
  // and mode.
  base::Error CheckObservation(const base::Context& ctx, const GateStatus& observed) const;
  // The host-side path of the account-node socket ("n-" + node beside the
  // gate socket) and the error of asking the gate for it; the path comes
  // back also when the gate refused. A bad node id sends nothing.
  std::pair<std::string, base::Error> PrepareAccountNode(const base::Context& ctx,
                                                         std::string_view node) const;
  // No error when the account node answers HEAD /ready with 204.
  base::Error CheckAccountNode(const base::Context& ctx, std::string_view node) const;

  // The one request of every gate call: GET /status without a command,
  // POST /control with one.
  base::Result<GateStatus> request(const base::Context& ctx,
                                   const std::optional<gateCommand>& command) const;

 private:
  friend base::Result<GateClient> OpenGateClient(const std::string& instance_dir);
  explicit GateClient(gateRecord record) : record_(std::move(record)) {}
  gateRecord record_;
};

// Reads tolv-gate.json in the instance directory. A missing file is
// "网络门槛控制记录不存在：<cause>" with the not-found cause kept.
base::Result<GateClient> OpenGateClient(const std::string& instance_dir);

// An account node's location record and its one reader, which the
// environment's regional overrides read too.
using guest::environment::LoadNodeLocation;
using guest::environment::NodeLocation;

}  // namespace tolv::network::gate
