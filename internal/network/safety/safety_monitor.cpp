#include "internal/network/safety/safety_monitor.h"

#include <array>
#include <memory>
#include <thread>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/network/safety/exit_checks.h"
#include "internal/network/safety/host_isolation.h"
#include "internal/network/safety/observations.h"
#include "internal/network/safety/settings_checks.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::network::safety {

namespace {

// The monitor's texts, byte for byte.
namespace monitor_text {
constexpr std::string_view kConfigMismatch = "配置与运行环境不一致，请应用设置并重新检测";
constexpr std::string_view kExitSampleFailed = "宿主出口采样失败，外网已暂停：";
constexpr std::string_view kExitReadOp = "读取宿主出口";
constexpr std::string_view kRecheckAdvice = "请重新检测。";
constexpr std::string_view kIsolationFailed = "宿主机隔离检查未通过，外网已暂停";
constexpr std::string_view kGuestUnconfirmedReason = "系统时区或语言的运行状态无法确认：";
constexpr std::string_view kGuestUnconfirmed = "系统时区或语言的运行状态无法确认，请重新检测";
constexpr std::string_view kBrowserUnconfirmed = "浏览器时区或语言的运行状态无法确认，请重新检测";
constexpr std::string_view kBrowserMismatch = "浏览器配置检查未通过：";
constexpr std::string_view kExitRetrying = "出口检测暂时超时，正在重试；现有联网许可未延长";
constexpr std::string_view kConfigChanged = "运行配置已变化，请重新应用设置";
constexpr std::string_view kRenewFailed = "运行监测未能续期，请重新检测";
constexpr std::string_view kGrantExpired = "检查或监测授权已到期";
}  // namespace monitor_text

constexpr std::array<std::string_view, 5> kInstallKinds = {
    "environment-tools", "desktop-app-update", "desktop-app-install", "claude-desktop-update",
    "claude-desktop-install"};
constexpr auto kMonitorRetryWait = std::chrono::milliseconds(500);

std::optional<guest::environment::MonitorTiming::TimePoint> Until(const gate::GateStatus& s) {
  base::Result<std::chrono::system_clock::time_point> t = base::ParseRFC3339(s.until);
  if (!t) return std::nullopt;
  return *t;
}

// The timing is recorded on every way out.
struct RecordOnExit {
  guest::environment::MonitorTimingLog& log;
  std::string_view monitor;
  guest::environment::MonitorTiming& timing;
  ~RecordOnExit() { log.Record(monitor, timing); }
};

// Whether the configuration loads and is the one the gate runs.
bool SameConfiguration(MonitorHost& host, const gate::GateStatus& status,
                       guest::environment::Config* out = nullptr) {
  base::Result<guest::environment::Config> c = host.LoadConfig();
  if (!c || c->Fingerprint() != status.configuration) return false;
  if (out) *out = std::move(*c);
  return true;
}

// Closes the gate against the status; false when the gate refused as
// stale (nothing may then be recorded).
bool CloseObservedFor(MonitorHost& host, const gate::GateClient& client,
                      std::string_view reason, const gate::GateStatus& status, bool reschedule) {
  base::Result<gate::GateStatus> closed =
      client.CloseObserved(base::Context::Background(), reason, status);
  if (!closed && base::Is(closed.error(), gate::ErrGateObservationStale())) return false;
  if (closed) {
    host.PublishGate(*closed);
    if (reschedule) host.ScheduleRecovery(*closed);
  }
  return true;
}

}  // namespace

bool NetworkMonitorBlocked(bool closing, bool paused, std::string_view running_kind) {
  if (closing || paused) return true;
  if (running_kind.empty()) return false;
  for (std::string_view k : kInstallKinds)
    if (k == running_kind) return false;
  return true;
}

std::pair<std::string, bool> MonitorGuestSettings(MonitorHost& host, const base::Context& ctx,
                                                  guest::environment::MonitorTiming& timing,
                                                  const guest::environment::Config& config) {
  guest::environment::MonitorTimingLog& log = host.TimingLog();
  ProbeInput in;
  in.stage = "environment";
  in.timezone = config.timezone;
  in.locale = config.locale;
  base::Result<GuestObservation> g = ObserveGuest(host, ctx, in);
  if (!g) {
    const auto* e = base::As<GuestProbeError>(g.error());
    if (e && e->kind() == "transport") {
      log.Stage(timing, "guest_settings_transport_lost");
      if (base::SleepFor(ctx, kMonitorRetryWait)) g = ObserveGuest(host, ctx, in);
    }
  }
  log.Stage(timing, "guest_settings");
  if (!g) {
    const auto* e = base::As<GuestProbeError>(g.error());
    if (e && e->kind() != "other")
      return {std::string(monitor_text::kGuestUnconfirmedReason) + e->reason() + "。请重新检测",
              true};
    return {std::string(monitor_text::kGuestUnconfirmed), true};
  }
  if (!LinuxGuestSettingsMismatch(*g, config).empty())
    return {std::string(monitor_text::kGuestUnconfirmed), false};
  return {"", false};
}

bool DeferTimedOutExitProbe(MonitorHost& host, const base::Context& ctx,
                            const gate::GateClient& client, const gate::GateStatus& status) {
  std::lock_guard op(host.SafetyOp());
  if (host.MonitorBlocked() || ctx.done()) return true;
  if (!SameConfiguration(host, status)) return false;
  base::Result<gate::GateStatus> now = client.Status(ctx);
  if (!now) return true;
  if (now->run_id == status.run_id && now->epoch == status.epoch && now->mode == "open")
    host.SetMonitorError(std::string(monitor_text::kExitRetrying));
  return true;
}

void FinishSafetyObservation(MonitorHost& host, const base::Context& ctx,
                             const gate::GateClient& client, const std::string& exit_ip,
                             std::string failure, bool unknown, const gate::GateStatus& status) {
  guest::environment::MonitorTimingLog& log = host.TimingLog();
  // 1. and 2.
  guest::environment::MonitorTiming timing = log.Start(Until(status));
  RecordOnExit record{log, "renewal", timing};
  std::lock_guard op(host.SafetyOp());
  log.Stage(timing, "safety_lock");
  // 3. A 45 s expiry of the round is no cancellation.
  if (host.MonitorBlocked() || base::Is(ctx.err(), base::ErrCanceled())) {
    timing.result = "operation_cancelled";
    return;
  }
  // 4.
  if (!SameConfiguration(host, status)) {
    failure = monitor_text::kConfigChanged;
    unknown = false;
  }
  log.Stage(timing, "configuration");
  // 5.
  if (!failure.empty()) {
    timing.result = "observation_failed";
    const bool recorded = CloseObservedFor(host, client, failure, status, unknown);
    log.Stage(timing, "gate_close");
    if (recorded) host.RecordObservationFailure(failure, exit_ip);
    return;
  }
  // 6.
  const std::string report_id = status.report ? status.report->id : std::string();
  base::Result<gate::GateStatus> renewed = client.Renew(ctx, report_id);
  log.Stage(timing, "gate_renew");
  if (!renewed) {
    timing.result = "renew_failed";
    const bool recorded =
        CloseObservedFor(host, client, monitor_text::kRenewFailed, status, /*reschedule=*/true);
    log.Stage(timing, "gate_close");
    if (recorded) host.SetSafetyError(std::string(monitor_text::kRenewFailed));
    return;
  }
  timing.result = "renewed";
  host.PublishGate(*renewed);
  host.RecordRenewal(host.Now(), exit_ip);
}

std::string MonitorSafetyWithProbe(MonitorHost& host, LocationCache& cache,
                                   const ExitProbe& probe) {
  // 1.
  std::unique_lock round(host.MonitorOp(), std::try_to_lock);
  if (!round.owns_lock()) return "";
  // 2. and 3.
  guest::environment::MonitorTimingLog& log = host.TimingLog();
  const MonitorHost::RoundState state = host.ReadRoundState();
  guest::environment::MonitorTiming timing = log.Start(std::nullopt, state.verified_at);
  RecordOnExit record{log, "safety", timing};
  auto end = [&timing](std::string_view word) {
    timing.result = std::string(word);
    return timing.result;
  };
  // 4.
  if (state.closing) return end("closing");
  if (state.paused) return end("network_paused");
  if (state.blocked) return end("job_running");
  if (!state.ready) return end("environment_not_ready");
  if (state.verified_at && host.Now() - *state.verified_at < kMonitorInterval)
    return end("not_due");
  // 5.
  base::Result<gate::GateClient> client = host.GateClient();
  log.Stage(timing, "gate_client");
  if (!client) {
    host.ForgetGate(client.error().message());
    return end("gate_client_failed");
  }
  // 6.
  auto [ctx, cancel] = base::WithTimeout(host.Lifetime(), kRoundBudget);
  host.SetMonitorCancel(cancel);
  struct ClearOnExit {
    MonitorHost& h;
    base::CancelFunc& f;
    ~ClearOnExit() {
      f();
      h.SetMonitorCancel(nullptr);
    }
  } clear_on_exit{host, cancel};
  // 7. and 8.
  base::Result<gate::GateStatus> status = client->Status(ctx);
  log.Stage(timing, "gate_status");
  if (!status) {
    host.ForgetGate(status.error().message());
    return end("gate_status_failed");
  }
  timing.until = Until(*status);
  host.PublishGate(*status);
  // 9.
  if (status->mode != "open" || !status->report) {
    if (status->mode == "closed" && status->reason == monitor_text::kGrantExpired &&
        status->report && host.RecoveryRunID().empty())
      host.ScheduleRecovery(*status);
    if (status->mode == "closed" && !status->fault) {
      timing.gate_run = status->run_id;
      timing.gate_epoch = status->epoch;
      return end("gate_closed");
    }
    return end("gate_not_open");
  }
  // 10.
  std::string failure;
  bool unknown = false;
  std::string exit_ip;
  guest::environment::Config config;
  // a.
  if (!SameConfiguration(host, *status, &config)) {
    failure = monitor_text::kConfigMismatch;
  } else if (base::Error e = status->report->Authorizes(status->run_id, status->configuration,
                                                        host.Now())) {
    failure = e.message();
  }
  log.Stage(timing, "configuration_report");
  // b.
  if (failure.empty()) {
    base::Result<std::string> ip = probe(ctx, config);
    log.Stage(timing, "exit_ip");
    if (ip) exit_ip = *ip;
    if (!ip && host.ExitProbeTransient(ip.error()) && !ctx.done() &&
        DeferTimedOutExitProbe(host, ctx, *client, *status))
      return end("exit_timeout_retry");
    if (!ip) {
      base::Error shown = usererror::Display(monitor_text::kExitReadOp, ip.error(),
                                             monitor_text::kRecheckAdvice);
      std::set<std::string, std::less<>> names;
      if (std::string code = usererror::Code(shown); !code.empty()) names.insert(code);
      failure = std::string(monitor_text::kExitSampleFailed) +
                eventlog::RedactWithPublicNames(shown.message(), names);
      unknown = true;
    } else {
      exitpolicy::Judgement j = CheckExitPolicy(host, cache, ctx, *ip, config);
      log.Stage(timing, "exit_policy");
      if (j.state != exitpolicy::kPassed) {
        failure = j.message;
        unknown = j.state == exitpolicy::kUnknown;
      }
    }
  }
  // c.
  if (failure.empty() && config.IsManagedHost()) {
    HostIsolationResult iso =
        ProbeHostIsolation(ctx, host.HostIsolationProbe(), [&host] { return host.Now(); });
    log.Stage(timing, "host_isolation");
    host.SetHostIsolation(iso.report);
    if (iso.err || !iso.report.all_green) {
      failure = !iso.report.error.empty() ? iso.report.error
                : iso.err                 ? iso.err.message()
                                          : std::string(monitor_text::kIsolationFailed);
      unknown = true;
    }
  }
  // d.
  if (failure.empty()) std::tie(failure, unknown) = MonitorGuestSettings(host, ctx, timing, config);
  // e.
  if (failure.empty()) {
    BrowserAudit b = ObserveBrowser(host, ctx, false, config.timezone);
    if (b.err) {
      host.CloseIdleBrowserConnections();
      log.Stage(timing, "browser_settings_retry");
      if (base::SleepFor(ctx, kMonitorRetryWait))
        b = ObserveBrowser(host, ctx, false, config.timezone);
    }
    log.Stage(timing, "browser_settings");
    if (b.err) {
      failure = monitor_text::kBrowserUnconfirmed;
      if (const auto* p = base::As<BrowserProbeError>(b.err); p && !p->causes().empty())
        failure += "。原因：" + eventlog::RedactWithPublicNames(p->causes()[0].message(), {});
      unknown = true;
    } else if (std::string m = BrowserSettingsMismatch(b.observation, config); !m.empty()) {
      failure = std::string(monitor_text::kBrowserMismatch) + m;
      unknown = false;
    }
  }
  // 11.
  if (!failure.empty()) end("observation_failed");
  FinishSafetyObservation(host, ctx, *client, exit_ip, failure, unknown, *status);
  log.Stage(timing, "finish_observation");
  return timing.result;
}

namespace {

// The keep-alive loop; ending it (Stop, or dropping the last stop
// operation) cancels it, cancels a running round and waits for the loop.
class KeepAliveLoop {
 public:
  KeepAliveLoop(MonitorHost& host, LocationCache& cache, const base::Context& ctx, ExitProbe probe)
      : host_(host) {
    auto [loop_ctx, cancel] = base::WithCancel(ctx);
    cancel_ = cancel;
    thread_ = std::thread([&host, &cache, loop_ctx, probe = std::move(probe)] {
      while (base::SleepFor(loop_ctx, kKeepAliveInterval))
        (void)MonitorSafetyWithProbe(host, cache, probe);
    });
  }
  ~KeepAliveLoop() { Stop(); }
  KeepAliveLoop(const KeepAliveLoop&) = delete;
  KeepAliveLoop& operator=(const KeepAliveLoop&) = delete;

  void Stop() {
    std::lock_guard lock(stop_mu_);
    if (!thread_.joinable()) return;
    cancel_();
    host_.CancelRound();
    thread_.join();
  }

 private:
  MonitorHost& host_;
  base::CancelFunc cancel_;
  std::mutex stop_mu_;
  std::thread thread_;
};

}  // namespace

std::function<void()> KeepNetworkAliveDuringInstall(MonitorHost& host, LocationCache& cache,
                                                    const base::Context& ctx, ExitProbe probe) {
  auto loop = std::make_shared<KeepAliveLoop>(host, cache, ctx, std::move(probe));
  return [loop] { loop->Stop(); };
}

}  // namespace tolv::network::safety
