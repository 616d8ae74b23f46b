#include "internal/guest/environment/monitor_timing.h"

#include <array>

#include "internal/foundation/base/text.h"
#include "internal/guest/environment/runtime.h"
#include "internal/foundation/eventlog/store.h"

namespace tolv::guest::environment {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr auto kSteadyDuration = std::chrono::seconds(2);
constexpr auto kShortLease = std::chrono::seconds(30);
constexpr auto kRepeatWindow = std::chrono::seconds(600);

int64_t Ms(std::chrono::system_clock::duration d) { return duration_cast<milliseconds>(d).count(); }

}  // namespace

bool SteadyResult(std::string_view result) {
  static constexpr std::array<std::string_view, 8> kSteady = {
      "completed",     "not_due",        "renewed",        "environment_not_ready",
      "job_running",   "retry_not_due",  "network_paused", "gate_closed"};
  for (std::string_view s : kSteady)
    if (s == result) return true;
  return false;
}

MonitorTimingLog::MonitorTimingLog(std::string log_dir, TimingClock clock)
    : log_dir_(std::move(log_dir)), clock_(std::move(clock)) {}

MonitorTiming::TimePoint MonitorTimingLog::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

MonitorTiming MonitorTimingLog::Start(std::optional<MonitorTiming::TimePoint> until,
                                      std::optional<MonitorTiming::TimePoint> verified) const {
  MonitorTiming t;
  t.started = t.checkpoint = Now();
  t.until = until;
  t.verified = verified;
  return t;
}

void MonitorTimingLog::Stage(MonitorTiming& t, std::string_view name) const {
  const auto now = Now();
  t.stages.push_back(std::string(name) + "_ms=" + std::to_string(Ms(now - t.checkpoint)));
  t.checkpoint = now;
}

std::string MonitorTimingLog::Message(std::string_view monitor, const MonitorTiming& t,
                                      MonitorTiming::TimePoint now, int64_t unrecorded) {
  const int64_t verified_age = t.verified ? Ms(t.started - *t.verified) : -1;
  const int64_t lease_start = t.until ? Ms(*t.until - t.started) : -1;
  const int64_t lease_end = t.until ? Ms(*t.until - now) : -1;
  std::string stages;
  for (size_t i = 0; i < t.stages.size(); ++i) {
    if (i) stages += ' ';
    stages += t.stages[i];
  }
  return "monitor=" + std::string(monitor) + " started=" + base::FormatRFC3339Nano(t.started) +
         " duration_ms=" + std::to_string(Ms(now - t.started)) + " result=" + t.result +
         " verified_age_ms=" + std::to_string(verified_age) +
         " lease_known=" + (t.until ? "true" : "false") +
         " lease_remaining_start_ms=" + std::to_string(lease_start) +
         " lease_remaining_end_ms=" + std::to_string(lease_end) +
         " unrecorded_steady_rounds=" + std::to_string(unrecorded) + " " + stages;
}

void MonitorTimingLog::Record(std::string_view monitor, const MonitorTiming& t) {
  if (log_dir_.empty()) return;
  const auto now = Now();
  const bool steady = SteadyResult(t.result) && now - t.started < kSteadyDuration &&
                      (!t.until || *t.until - now >= kShortLease);
  std::string message;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(monitor);
    if (steady && it != entries_.end() && it->second.result == t.result &&
        it->second.gate_run == t.gate_run && it->second.gate_epoch == t.gate_epoch &&
        now - it->second.recorded < kRepeatWindow && now >= it->second.recorded) {
      ++it->second.suppressed;
      return;
    }
    const int64_t unrecorded = it == entries_.end() ? 0 : it->second.suppressed;
    entries_[std::string(monitor)] = Entry{t.result, t.gate_run, t.gate_epoch, now, 0};
    message = Message(monitor, t, now, unrecorded);
  }
  // A failed write is not the round's concern.
  (void)eventlog::Store::New(log_dir_).Record("info", "network-monitor", message);
}

void NetworkMonitor::Tick(const base::Context& ctx) {
  const Host::MonitorTimes times = host_.MonitorTimesNow();
  MonitorTiming timing = log_.Start(times.until, times.verified);
  auto record = [&] { log_.Record("network", timing); };
  if (host_.RequireStorageReady()) {
    lock_skips_ = 0;
    timing.result = "storage_recovery_pending";
    return record();
  }
  const bool managed = host_.IsManagedHost();
  std::any observation;
  if (!managed) {
    observation = host_.ObserveProxyInterface(ctx);
    log_.Stage(timing, "physical_interface");
  }
  if (ctx.done()) {
    timing.result = "cancelled";
    return record();
  }
  Host::NetworkMonitorHold hold = host_.HoldForNetworkMonitor();
  switch (hold.state) {
    case Host::NetworkMonitorHold::State::kProjectsWaiting:
      lock_skips_ = 0;
      timing.result = "project_operations_waiting";
      return record();
    case Host::NetworkMonitorHold::State::kBusy:
      ++lock_skips_;
      timing.result = "operation_lock_busy";
      timing.stages.push_back("consecutive_lock_skips=" + std::to_string(lock_skips_));
      return record();
    case Host::NetworkMonitorHold::State::kTaken:
      break;
  }
  lock_skips_ = 0;
  if (ctx.done()) {
    timing.result = "cancelled";
  } else if (host_.RequireStorageReady()) {
    timing.result = "storage_recovery_pending";
  } else {
    if (!managed) {
      host_.ApplyProxyInterfaceObservation(observation);
      log_.Stage(timing, "physical_interface_apply");
    }
    host_.CheckProxyHealth(ctx);
    log_.Stage(timing, "proxy_health");
    host_.RecoverNetwork();
    log_.Stage(timing, "recovery");
    if (!managed) {
      host_.RefreshProxySubscriptions(ctx);
      log_.Stage(timing, "subscriptions");
    }
  }
  if (hold.release) hold.release();
  record();
}

}  // namespace tolv::guest::environment
