/*
 * Collects what the safety check observes in the guest and turns failures into errors with user
 * texts. ObserveGuest builds a shell command, runs it through the host and decodes the JSON it
 * prints; ObserveBrowser does the same with an audit request. TerminalNetworkObservation combines
 * a guest probe with the gate's counters, so that a reply counts just when the gate also saw the
 * traffic, and allows one retry. The probe must come before the gate reading it is compared with.
 * Nothing is kept between calls.
 */
#include "internal/network/safety/observations.h"

#include <memory>
#include <span>
#include <utility>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/base/exit_error.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/network/safety/guest_probe.h"
#include "internal/network/safety/record_text.h"

namespace tolv::network::safety {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kProbeSource = "safety-probe";
constexpr std::string_view kGuestProbePrefix = "客机检测未返回完整结果：";
constexpr std::string_view kBrowserProbePrefix = "浏览器检测未返回完整结果：";
constexpr std::string_view kRetryMessage = "出口检测暂时超时，正在重试一次；外网保持关闭…";

// The reasons of the check channel and their user texts.
struct ReasonDetail {
  std::string_view reason;
  std::string_view detail;
};
constexpr ReasonDetail kReasonDetails[] = {
    {"timeout", "内部检测超时"},
    {"proxy_bind", "内部检测未能经本机网卡发出连接"},
    {"tls_timeout", "内部检测 TLS 握手超时"},
    {"probe_failed", "内部检测未能经代理取得出口"},
    {"reality_auth", "内部检测代理节点 REALITY 认证失败"},
    {"proxy_connect", "内部检测代理连接失败"},
    {"proxy_resolve", "内部检测未能解析代理节点地址"},
    {"tls_handshake", "内部检测 TLS 握手失败"},
    {"interface_dial", "内部检测本机网卡无法连接代理节点"},
    {"proxy_handshake", "内部检测与代理节点握手失败"},
    {"node.connect.timeout", "连接代理节点超时"},
    {"node.handshake.timeout", "与代理节点握手超时"},
};
constexpr std::string_view kProxyUnavailableDetail = "内部检测未能经代理取得出口";

int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}


// The same check still holds the gate.
bool SameCheck(const gate::GateStatus& now, const gate::GateStatus& baseline) {
  // All three identifiers must match as well as the mode. A newer check is also in mode
  // "checking", but its different check_id makes the observation stale.
  return now.mode == "checking" && !now.fault && now.run_id == baseline.run_id &&
         now.epoch == baseline.epoch && now.check_id == baseline.check_id;
}

}  // namespace

std::string CountersText(const gate::GateCounters& c) {
  return "{TCPDenied:" + std::to_string(c.tcp_denied) + " UDPDenied:" +
         std::to_string(c.udp_denied) + " IPv6Denied:" + std::to_string(c.ipv6_denied) +
         " PrivateDenied:" + std::to_string(c.private_denied) + " DNSDenied:" +
         std::to_string(c.dns_denied) + " ProbeTCP:" + std::to_string(c.probe_tcp) +
         " ProbeDNS:" + std::to_string(c.probe_dns) + " FaultTCP:" + std::to_string(c.fault_tcp) +
         " FaultDNS:" + std::to_string(c.fault_dns) + "}";
}

const base::Error& ErrEnvironmentNotRunning() {
  return base::Sentinel<ErrEnvironmentNotRunning>("Tolv 环境未运行");
}

// This default and those down to ProbeDelay fail with one error, so a host that leaves out an
// override yields a failed observation and not a passed one.
base::Result<std::string> Host::GuestControl(const base::Context&, const std::string&,
                                             const std::string&) {
  return base::Fail(ErrEnvironmentNotRunning());
}

base::Result<std::string> Host::BrowserAudit(const base::Context&, const std::string&) {
  return base::Fail(ErrEnvironmentNotRunning());
}

base::Result<guest::environment::Location> Host::ProbeLocationForIP(const base::Context&,
                                                             const std::string&, bool,
                                                             const guest::environment::Config&) {
  return base::Fail(ErrEnvironmentNotRunning());
}

base::Result<Host::ContainerConfinement> Host::InspectContainer(const base::Context&) {
  return base::Fail(ErrEnvironmentNotRunning());
}

base::Result<Host::VMDefinition> Host::ReadVMDefinition() {
  return base::Fail(ErrEnvironmentNotRunning());
}

base::Result<int64_t> Host::ProbeDelay(const base::Context&, const std::string&,
                                       const std::string&, std::chrono::milliseconds) {
  return base::Fail(ErrEnvironmentNotRunning());
}

ProbeInput BoundaryProbeInput(int64_t control_port, std::string nonce, std::string private_file,
                              std::string shared_file, std::string challenge) {
  // Only this stage fills in the port, files and challenge; the network stages below send just
  // their stage name.
  ProbeInput in;
  in.stage = "boundary";
  in.control_port = control_port;
  in.nonce = std::move(nonce);
  in.management_host = std::string(kVMManagementHost);
  in.private_file = std::move(private_file);
  in.shared_file = std::move(shared_file);
  in.challenge = std::move(challenge);
  return in;
}

std::string GuestProbeError::reason() const {
  if (kind_ == "timeout") return "等待检测结果超时";
  if (kind_ == "cancelled") return "检测已取消";
  if (kind_ == "transport") return "检测通道的 SSH 连接中断，退出码 255";
  if (kind_ == "exit") return "检测程序退出码 " + std::to_string(exit_);
  // For the kind "other" the underlying error's own text becomes the reason. The other kinds use
  // fixed wording, with the code added for "exit": code 3 gives "检测程序退出码 3".
  return err_.message();
}

std::string GuestProbeError::message() const { return std::string(kGuestProbePrefix) + reason(); }

base::Error ClassifyGuestProbeError(const base::Context& ctx, const base::Error& err) {
  std::string kind = "other";
  // Minus one means the error carried no exit status, which leads to the kind "other" if neither a
  // timeout nor a cancellation applies.
  int exit = -1;
  if (const auto* status = base::As<base::ExitStatusError>(err)) exit = status->exit_code();
  const base::Error& ended = ctx.err();
  // The end of the context is tested before the exit code, because a program stopped at its
  // deadline may also report a status. With the deadline passed and code 137, the kind is
  // "timeout", and 137 is still kept in the error.
  if (base::Is(ended, base::ErrDeadlineExceeded()) || base::Is(err, base::ErrDeadlineExceeded())) {
    kind = "timeout";
  } else if (ended || base::Is(err, base::ErrCanceled())) {
    // Reaching this branch with an ended context means it ended for a reason other than its
    // deadline.
    kind = "cancelled";
  } else if (exit == 255) {
    // SSH itself exits with 255 when the connection fails, so a probe program that returned 255
    // would be classed here as well.
    kind = "transport";
  } else if (exit >= 0) {
    kind = "exit";
  }
  return base::Error(std::make_shared<GuestProbeError>(std::move(kind), exit, err));
}

// The text passes two shells, hence two rounds of quoting: the program and its argument for the
// inner bash, then the whole inner line for the outer shell. Base64 keeps quotes and line breaks
// of the JSON out of the command line. With exec the outer shell is replaced, so the exit status
// is that of bash.
base::Result<std::string> GuestProbeCommand(const ProbeInput& input) {
  base::Result<std::string> encoded = json::Encode(input);
  if (!encoded) return encoded;
  const std::string inner = "python3 -c " + base::ShellQuote(GuestProbeProgram()) + " " +
                            base::ShellQuote(base::Base64Encode(*encoded, base::Base64Alphabet::Std));
  return "exec bash -lc " + base::ShellQuote(inner);
}

base::Result<GuestObservation> ObserveGuest(Host& host, const base::Context& ctx,
                                            const ProbeInput& input) {
  base::Result<std::string> command = GuestProbeCommand(input);
  if (!command) return base::Fail(command.error());
  const auto started = Clock::now();
  ProbeControl own = host.SafetyProbeControl();
  // The check's own runner wins if one is set; otherwise the command goes through the guest
  // control session.
  base::Result<std::string> out = own ? own(ctx, *command)
                                      : host.GuestControl(ctx, *command, std::string(kProbeSource));
  if (!out) {
    base::Error classified = ClassifyGuestProbeError(ctx, out.error());
    // Never null, since ClassifyGuestProbeError wraps its result in a GuestProbeError in every
    // branch. Keep that true, as the pointer is used without a test.
    const auto* e = base::As<GuestProbeError>(classified);
    host.Log("warn", kProbeSource,
             "stage=" + input.stage + " failure=" + e->kind() + " exit=" +
                 std::to_string(e->exit()) + " elapsed_ms=" + std::to_string(MillisSince(started)));
    return base::Fail(classified);
  }
  GuestObservation obs;
  if (json::DecodeLenient(*out, obs)) return base::Fail(std::string(kBadProbeOutput));
  return obs;
}

std::string BrowserProbeError::message() const {
  return std::string(kBrowserProbePrefix) + eventlog::RedactWithPublicNames(err_.message(), {});
}

// Does not fail as a call: a missing or unreadable reply ends up in audit.err, so look there
// before using the observation, which may be empty or half filled.
BrowserAudit ObserveBrowser(Host& host, const base::Context& ctx, bool network,
                            std::string_view timezone) {
  BrowserAudit audit;
  json::Value body = json::Value::object();
  body["network"] = network;
  body["timezone"] = std::string(timezone);
  base::Result<std::string> reply = host.BrowserAudit(ctx, body.dump());
  base::Error cause;
  if (!reply) {
    cause = reply.error();
  } else if (json::DecodeLenient(*reply, audit.observation)) {
    cause = base::Error::New(std::string(kBadBrowserReply));
  }
  if (cause) audit.err = base::Error(std::make_shared<BrowserProbeError>(cause));
  return audit;
}

bool RetryableExitSample(const NetworkObservation& sample) {
  if (sample.status != 503 || !sample.ip.empty()) return false;
  // An explicit flag outweighs the reason. A 503 without an address and with reason "timeout" is
  // retried when the flag is absent, but not when it is false.
  if (sample.retryable) return *sample.retryable;
  return sample.reason == "timeout" || sample.reason == "tls_timeout";
}

bool ExitRetryFits(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.done()) return false;
  std::optional<base::Clock::time_point> deadline = ctx.deadline();
  if (!deadline) return true;
  // The extra second covers the pause in WaitExitRetry. For a need of 20 s, 21 s must remain; with
  // 20.5 s left the retry is not started. A context without a deadline always has room.
  return *deadline - base::Clock::now() >= d + std::chrono::seconds(1);
}

base::Error WaitExitRetry(Host& host, const base::Context& ctx, std::string_view stage,
                          const NetworkObservation& sample) {
  host.Log("warn", kProbeSource,
           "stage=" + std::string(stage) + " retry=1 status=" + std::to_string(sample.status) +
               " detail=" + DiagnosticFailureDetail(sample.status, sample.error, sample.reason));
  host.SetMessage(kRetryMessage);
  // Shared with the callback, which may still run after the wait ends.
  auto woke = std::make_shared<base::Signal>();
  // Wakes the wait early if the context ends, so a cancelled check does not sit out the full
  // second.
  std::function<bool()> stop = base::AfterFunc(ctx, [woke] { woke->notify(); });
  (void)woke->wait_for(std::chrono::seconds(1));
  (void)stop();
  // Empty after an undisturbed pause; an error tells the caller to give up the retry.
  return ctx.err();
}

// A listed reason decides first, and the general proxy text is the fallback for a 503 with
// "proxy_unavailable". Anything else gives an empty text, so an unknown reason from the guest is
// not copied into the log.
std::string DiagnosticFailureDetail(int64_t status, std::string_view error,
                                    std::string_view reason) {
  for (const ReasonDetail& r : kReasonDetails)
    if (r.reason == reason) return std::string(r.detail);
  if (status == 503 && error == "proxy_unavailable") return std::string(kProxyUnavailableDetail);
  return {};
}

base::Result<TerminalNetworkSample> TerminalNetworkObservation(Host& host,
                                                               const base::Context& ctx,
                                                               const GateStatusReader& read,
                                                               const gate::GateStatus& baseline_in) {
  TerminalNetworkSample sample;
  gate::GateStatus baseline = baseline_in;
  std::string stage = "network";
  // Runs at most twice: the first pass asks for "network", and a retry asks for "terminal-egress",
  // which always returns.
  for (;;) {
    ProbeInput in;
    in.stage = stage;
    base::Result<GuestObservation> obs = ObserveGuest(host, ctx, in);
    // A failed probe does not end the function but is kept in the sample for the caller to judge.
    // A failed gate reading or a changed check does end it.
    base::Error probe_err = obs ? base::Error{} : obs.error();
    GuestObservation seen = obs ? *obs : GuestObservation{};
    // Read after the probe, so that the counters can include the traffic it caused.
    base::Result<gate::GateStatus> status = read(ctx);
    base::Result<std::string> printed = json::Encode(seen);
    host.Log("info", kProbeSource,
             "stage=" + stage + " error=" + ErrorText(probe_err) +
                 " status_error=" + ErrorText(status ? base::Error{} : status.error()) +
                 " observation=" + (printed ? *printed : std::string()) +
                 " counters=" + (status ? CountersText(status->counters) : std::string("{}")));
    if (!status) return base::Fail(status.error());
    if (!SameCheck(*status, baseline)) return base::Fail(gate::ErrGateObservationStale());
    sample.observation.egress = seen.egress;
    sample.egress_error = probe_err;
    // A good reply alone is not enough: the gate must have counted a probe connection since the
    // baseline. With a baseline of 4, the count has to be at least 5.
    sample.egress_counted = !probe_err && seen.egress.status == 200 && !seen.egress.ip.empty() &&
                            status->counters.probe_tcp > baseline.counters.probe_tcp;
    // The retry replaces just the exit result. The DNS result and its error stay as the first pass
    // left them.
    if (stage == "terminal-egress") {
      if (base::Error e = ctx.err()) return base::Fail(e);
      return sample;
    }
    sample.observation.dns = seen.dns;
    sample.dns_error = probe_err;
    sample.dns_counted = !probe_err && seen.dns.status == 200 &&
                         status->counters.probe_dns > baseline.counters.probe_dns;
    if (!probe_err && RetryableExitSample(seen.egress) && ExitRetryFits(ctx, kExitRetryNeed)) {
      if (base::Error e = WaitExitRetry(host, ctx, "terminal", seen.egress)) return base::Fail(e);
      // The baseline moves up so that the failed attempt cannot vouch for the retry. If the first
      // pass raised the count from 4 to 5, the retry needs 6.
      baseline = *status;
      stage = "terminal-egress";
      continue;
    }
    // A context that ended meanwhile turns even a finished sample into an error.
    if (base::Error e = ctx.err()) return base::Fail(e);
    return sample;
  }
}

std::string DNSFailureEvidence(const TerminalNetworkSample& sample) {
  if (sample.dns_error) return "环境终端未返回完整的 DNS 检查记录";
  // The opening sentence appears just when the exit request was also counted by the gate, so the
  // text does not claim an address on the guest's word alone.
  const std::string start = sample.egress_counted ? "终端已取得出口 IP。" : "";
  switch (sample.observation.dns.status) {
    case 0:
      return start + "DNS 检测通道没有返回响应";
    case 200:
      // Meant for a failed DNS check, as there is no wording for success. If the gate counted the
      // request, the missing part must be another record; if not, the missing count is itself the
      // finding.
      return start + (sample.dns_counted ? "公共 DNS 直连拒绝或环境解析器的检查记录不完整"
                                         : "收到 DNS 响应，环境网络层缺少本次请求的计数");
    case 503:
      return start + "固定 DNS 查询未能经所选代理和加密 DNS 服务取得有效响应";
    default:
      return start + "DNS 检测通道返回 HTTP " + std::to_string(sample.observation.dns.status);
  }
}

}  // namespace tolv::network::safety
