// The timing record of one monitor round (environment, network, safety) and
// its log: every round becomes one "network-monitor" event, except steady
// rounds that repeat the last logged one within 10 minutes, which are only
// counted and reported on the next logged line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"

namespace tolv::guest::environment {

using TimingClock = std::function<std::chrono::system_clock::time_point()>;

// One round's timing.
struct MonitorTiming {
  using TimePoint = std::chrono::system_clock::time_point;
  TimePoint started;
  TimePoint checkpoint;
  std::optional<TimePoint> until;     // expiry of the gate's current permission
  std::optional<TimePoint> verified;  // the last successful safety verification
  std::string result = "completed";
  std::string gate_run;
  uint64_t gate_epoch = 0;
  std::vector<std::string> stages;  // "name=value", in order
};

// Whether a result may go unlogged when it repeats.
bool SteadyResult(std::string_view result);

class MonitorTimingLog {
 public:
  // log_dir: the event store's folder ("" logs nothing); clock: empty for
  // the system clock.
  explicit MonitorTimingLog(std::string log_dir, TimingClock clock = {});

  // A record started now.
  MonitorTiming Start(std::optional<MonitorTiming::TimePoint> until = std::nullopt,
                      std::optional<MonitorTiming::TimePoint> verified = std::nullopt) const;
  // Appends "<name>_ms=<ms since the checkpoint>" and moves the checkpoint.
  void Stage(MonitorTiming& t, std::string_view name) const;
  // Logs the round of the monitor, or counts it as left out.
  void Record(std::string_view monitor, const MonitorTiming& t);

  // The message of a logged round (unrecorded: the rounds left out since
  // the last logged one).
  static std::string Message(std::string_view monitor, const MonitorTiming& t,
                             MonitorTiming::TimePoint now, int64_t unrecorded);

 private:
  MonitorTiming::TimePoint Now() const;

  struct Entry {
    std::string result;
    std::string gate_run;
    uint64_t gate_epoch = 0;
    MonitorTiming::TimePoint recorded;
    int64_t suppressed = 0;
  };

  const std::string log_dir_;
  const TimingClock clock_;
  // The timing-log lock: taken alone, never with op or mu.
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

class Host;

// The network monitor's round: storage recovery pending skips it; off a
// managed host the proxy's physical interface is observed first; then,
// under the monitor's try of op, the observation is applied, the proxy
// core's health checked, the network recovered and (off a managed host) the
// proxy subscriptions refreshed. Every round is recorded as monitor
// "network" with its stages.
class NetworkMonitor {
 public:
  NetworkMonitor(Host& host, MonitorTimingLog& log) : host_(host), log_(log) {}
  void Tick(const base::Context& ctx);

 private:
  Host& host_;
  MonitorTimingLog& log_;
  int lock_skips_ = 0;  // used by the one monitor task only
};

}  // namespace tolv::guest::environment
