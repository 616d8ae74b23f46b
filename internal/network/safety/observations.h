// The safety check's observations of the guest: the guest probe's input and
// reply, its failures, the browser audit, the terminal's requests on the
// gate's check channel and the single retry of a timed-out exit sample.
// These only observe; the verdicts judge them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/network/gate/client.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/safety/host.h"

namespace tolv::network::safety {

// The probe's input for one stage.
struct ProbeInput {
  std::string stage;  // "boundary", "environment", "network" or "terminal-egress"
  int64_t control_port = 0;
  std::string nonce;
  std::string management_host;
  std::string private_file;
  std::string shared_file;
  std::string challenge;
  std::string timezone;
  std::string locale;
  std::string proxy_host;
  int64_t proxy_port = 0;
};

constexpr auto JsonFields(const ProbeInput*) {
  using P = ProbeInput;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(
      Field("stage", &P::stage), Field("control_port", &P::control_port, OmitEmpty),
      Field("nonce", &P::nonce, OmitEmpty),
      Field("management_host", &P::management_host, OmitEmpty),
      Field("private_file", &P::private_file, OmitEmpty),
      Field("shared_file", &P::shared_file, OmitEmpty), Field("challenge", &P::challenge, OmitEmpty),
      Field("timezone", &P::timezone, OmitEmpty), Field("locale", &P::locale, OmitEmpty),
      Field("proxy_host", &P::proxy_host, OmitEmpty),
      Field("proxy_port", &P::proxy_port, OmitEmpty));
}

// The management host as the VM's guest sees it.
inline constexpr std::string_view kVMManagementHost = "192.168.5.2";

// The input of stage "boundary".
ProbeInput BoundaryProbeInput(int64_t control_port, std::string nonce, std::string private_file,
                              std::string shared_file, std::string challenge);

// A reply of the gate's check channel.
struct NetworkObservation {
  int64_t status = 0;  // 0: no HTTP answer
  std::string ip;
  std::string error;
  std::string reason;
  std::optional<bool> retryable;
  friend bool operator==(const NetworkObservation&, const NetworkObservation&) = default;
};

constexpr auto JsonFields(const NetworkObservation*) {
  using N = NetworkObservation;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("status", &N::status), Field("ip", &N::ip),
                      Field("error", &N::error, OmitEmpty), Field("reason", &N::reason, OmitEmpty),
                      Field("retryable", &N::retryable, OmitEmpty));
}

struct ResolverObservation {
  int64_t count = 0;  // -1: no resolver file was readable
  bool confined = false;
};

constexpr auto JsonFields(const ResolverObservation*) {
  using R = ResolverObservation;
  return json::Fields(json::Field("count", &R::count), json::Field("confined", &R::confined));
}

// The guest probe's reply; the optional fields tell an absent value from
// false or zero.
struct GuestObservation {
  std::string tz, lang, lc_all;
  std::string system_timezone;
  bool locale_valid = false;
  std::optional<std::string> locale_expected;
  std::optional<bool> locale_generated;
  std::optional<bool> locale_loadable;
  std::optional<std::string> locale_error;
  std::optional<std::string> localtime_target;
  std::optional<int64_t> utc_offset_expected, utc_offset_actual, utc_offset_system;
  bool public_connected = false;
  bool management_connected = false;
  bool ipv6_connected = false;
  int64_t ipv6_default_routes = 0;
  bool udp_attempted = false;
  bool public_dns_answered = false;
  std::string private_file;  // "readable", "unreachable" or "unknown"
  bool shared_file = false;
  NetworkObservation egress, dns;
  std::optional<bool> link_local_connected;
  std::optional<bool> proxy_endpoint_connected;
  bool dns_udp_attempted = false;
  std::optional<bool> dns_tcp_connected, dot_connected;
  ResolverObservation resolvers;
  std::optional<int64_t> ipv6_global_addresses;
};

constexpr auto JsonFields(const GuestObservation*) {
  using G = GuestObservation;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(
      Field("tz", &G::tz), Field("lang", &G::lang), Field("lc_all", &G::lc_all),
      Field("system_timezone", &G::system_timezone), Field("locale_valid", &G::locale_valid),
      Field("locale_expected", &G::locale_expected, OmitEmpty),
      Field("locale_generated", &G::locale_generated, OmitEmpty),
      Field("locale_loadable", &G::locale_loadable, OmitEmpty),
      Field("locale_error", &G::locale_error, OmitEmpty),
      Field("localtime_target", &G::localtime_target, OmitEmpty),
      Field("utc_offset_expected", &G::utc_offset_expected, OmitEmpty),
      Field("utc_offset_actual", &G::utc_offset_actual, OmitEmpty),
      Field("utc_offset_system", &G::utc_offset_system, OmitEmpty),
      Field("public_connected", &G::public_connected),
      Field("management_connected", &G::management_connected),
      Field("ipv6_connected", &G::ipv6_connected),
      Field("ipv6_default_routes", &G::ipv6_default_routes),
      Field("udp_attempted", &G::udp_attempted),
      Field("public_dns_answered", &G::public_dns_answered),
      Field("private_file", &G::private_file), Field("shared_file", &G::shared_file),
      Field("egress", &G::egress), Field("dns", &G::dns),
      Field("link_local_connected", &G::link_local_connected, OmitEmpty),
      Field("proxy_endpoint_connected", &G::proxy_endpoint_connected, OmitEmpty),
      Field("dns_udp_attempted", &G::dns_udp_attempted),
      Field("dns_tcp_connected", &G::dns_tcp_connected, OmitEmpty),
      Field("dot_connected", &G::dot_connected, OmitEmpty), Field("resolvers", &G::resolvers),
      Field("ipv6_global_addresses", &G::ipv6_global_addresses, OmitEmpty));
}

// A probe that did not run to its end. Its text is "客机检测未返回完整结果："
// and its reason; it unwraps to the cause.
class GuestProbeError : public base::ErrorNode {
 public:
  GuestProbeError(std::string kind, int exit, base::Error err)
      : kind_(std::move(kind)), exit_(exit), err_(std::move(err)) {}
  std::string message() const override;
  std::vector<base::Error> causes() const override { return {err_}; }
  // "timeout", "cancelled", "transport", "exit" or "other".
  const std::string& kind() const { return kind_; }
  // The probe command's exit code; -1 when there is none.
  int exit() const { return exit_; }
  const base::Error& err() const { return err_; }
  // The user text of the kind.
  std::string reason() const;

 private:
  std::string kind_;
  int exit_;
  base::Error err_;
};

// The classification of a failed probe run under ctx.
base::Error ClassifyGuestProbeError(const base::Context& ctx, const base::Error& err);

inline constexpr std::string_view kBadProbeOutput = "客机检测返回格式无效";

// The probe's command for one input: `exec bash -lc 'python3 -c <program>
// <base64>'`, every piece shell-quoted.
base::Result<std::string> GuestProbeCommand(const ProbeInput& input);

// Runs the guest probe for the input through the probe runner of the host
// (its own slot, else GuestControl with the label "safety-probe"). A run
// that does not end well is a GuestProbeError (and a warn event); output
// that is not the reply object is kBadProbeOutput.
base::Result<GuestObservation> ObserveGuest(Host& host, const base::Context& ctx,
                                            const ProbeInput& input);

// The browser audit's reply.
struct BrowserObservation {
  std::optional<json::Value> device;
  std::string timezone;
  std::string expected_timezone;
  std::string language;
  std::string platform;
  NetworkObservation network;
};

constexpr auto JsonFields(const BrowserObservation*) {
  using B = BrowserObservation;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("device", &B::device, OmitEmpty), Field("timezone", &B::timezone),
                      Field("expected_timezone", &B::expected_timezone),
                      Field("language", &B::language), Field("platform", &B::platform),
                      Field("network", &B::network));
}

inline constexpr std::string_view kBadBrowserReply =
    "浏览器返回的检测结果格式无效，请更新或重启环境";

// A failed browser audit: "浏览器检测未返回完整结果：" and the cause's
// text redacted for logs; it unwraps to the cause.
class BrowserProbeError : public base::ErrorNode {
 public:
  explicit BrowserProbeError(base::Error err) : err_(std::move(err)) {}
  std::string message() const override;
  std::vector<base::Error> causes() const override { return {err_}; }

 private:
  base::Error err_;
};

// The audit of the guest browser, asked for the configured time zone and,
// with network, a request to the check channel through the browser. On a
// failure the error is a BrowserProbeError and the observation holds
// whatever was decoded.
struct BrowserAudit {
  BrowserObservation observation;
  base::Error err;
};
BrowserAudit ObserveBrowser(Host& host, const base::Context& ctx, bool network,
                            std::string_view timezone);

// The terminal's requests on the check channel, tied to the gate's counts.
struct TerminalNetworkSample {
  GuestObservation observation;  // only egress and dns filled
  base::Error egress_error;
  base::Error dns_error;
  bool egress_counted = false;
  bool dns_counted = false;
};

// The gate's status as the check reads it.
using GateStatusReader = std::function<base::Result<gate::GateStatus>(const base::Context&)>;

// Runs stage "network" (and, once, "terminal-egress" for a retryable exit
// sample) and reads the gate after each run. A status of another check
// ends it with gate::ErrGateObservationStale().
base::Result<TerminalNetworkSample> TerminalNetworkObservation(Host& host,
                                                               const base::Context& ctx,
                                                               const GateStatusReader& read,
                                                               const gate::GateStatus& baseline);

// The user text for a DNS check that did not pass.
std::string DNSFailureEvidence(const TerminalNetworkSample& sample);

// A timed-out exit sample worth one more try.
bool RetryableExitSample(const NetworkObservation& sample);
// Whether ctx leaves at least d plus one second.
bool ExitRetryFits(const base::Context& ctx, std::chrono::nanoseconds d);
// The time an exit sample's retry asks for.
inline constexpr auto kExitRetryNeed = std::chrono::seconds(16);
// Logs and announces the retry, then waits one second or until ctx ends
// (its error then).
base::Error WaitExitRetry(Host& host, const base::Context& ctx, std::string_view stage,
                          const NetworkObservation& sample);

// The user text of the check channel's reason for having no exit address.
std::string DiagnosticFailureDetail(int64_t status, std::string_view error,
                                    std::string_view reason);

}  // namespace tolv::network::safety
