// The safety monitor: while the gate is open, one observation round at most
// every 30 s confirms that the gate still runs the granted configuration
// and report, measures the host's exit, probes host isolation on a managed
// host and compares the guest's and the guest browser's time zone and
// language with the configuration; it renews the permission, or closes the
// gate with the failure and, when the failure may pass, schedules the
// automatic re-check. Also the loop that keeps the permission renewed
// during long installs.
//
// Locks, in this order: MonitorHost::MonitorOp() (try-lock only), then
// CheckHost::SafetyOp(), then the service's state lock (taken inside the
// members that say so). No gate call, probe or wait runs under the state
// lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/monitor_timing.h"
#include "internal/network/gate/client.h"
#include "internal/network/safety/safety_check.h"

namespace tolv::network::safety {

// What a round asks of the service beyond the check's host.
class MonitorHost : public CheckHost {
 public:
  // The try-lock of one observation round.
  virtual std::mutex& MonitorOp() = 0;
  virtual guest::environment::MonitorTimingLog& TimingLog() = 0;
  virtual base::Context Lifetime() = 0;
  virtual bool ExitProbeTransient(const base::Error& err) = 0;

  // ---- Each takes the service's state lock itself ----
  struct RoundState {
    bool blocked = false;  // the blocking rule
    bool ready = false;
    bool paused = false;
    bool closing = false;
    std::optional<Clock::time_point> verified_at;  // none: never verified
  };
  virtual RoundState ReadRoundState() = 0;
  // The blocking rule alone.
  virtual bool MonitorBlocked() = 0;
  // Stores (empty: clears) the running round's cancel function.
  virtual void SetMonitorCancel(std::function<void()> cancel) = 0;
  // Cancels the running round, if any.
  virtual void CancelRound() = 0;
  // Forgets the stored gate status and shows the error text.
  virtual void ForgetGate(const std::string& error) = 0;
  // The run id of the scheduled re-check; empty when none.
  virtual std::string RecoveryRunID() = 0;
  virtual void SetMonitorError(const std::string& text) = 0;
  // A round's failure: the safety state's error and the monitor's error
  // become text, its exit address ip.
  virtual void RecordObservationFailure(const std::string& text, const std::string& ip) = 0;
  // A renewal: verified now, the errors (with the exit probe's) cleared, the
  // exit address ip.
  virtual void RecordRenewal(Clock::time_point now, const std::string& ip) = 0;

  // ---- Without the state lock ----
  virtual void ScheduleRecovery(const gate::GateStatus& status) = 0;
  // Closes the idle connections of the browser controller's client.
  // Absent: none are open.
  virtual void CloseIdleBrowserConnections() {}
};

// The host exit probe a round runs.
using ExitProbe =
    std::function<base::Result<std::string>(const base::Context&, const guest::environment::Config&)>;

inline constexpr auto kMonitorInterval = std::chrono::seconds(30);
inline constexpr auto kRoundBudget = std::chrono::seconds(45);
inline constexpr auto kKeepAliveInterval = std::chrono::seconds(10);

// The blocking rule: closing or paused; or a running job of a kind other
// than the long installs (running_kind empty: none runs).
bool NetworkMonitorBlocked(bool closing, bool paused, std::string_view running_kind);

// One observation round; its result word (empty when another round held
// the try-lock).
std::string MonitorSafetyWithProbe(MonitorHost& host, LocationCache& cache, const ExitProbe& probe);

// The guest's settings against the configuration: a failure text (empty
// when fine) and whether it is unconfirmed.
std::pair<std::string, bool> MonitorGuestSettings(MonitorHost& host, const base::Context& ctx,
                                                  guest::environment::MonitorTiming& timing,
                                                  const guest::environment::Config& config);

// Whether a round with a timed-out exit probe ends quietly.
bool DeferTimedOutExitProbe(MonitorHost& host, const base::Context& ctx,
                            const gate::GateClient& client, const gate::GateStatus& status);

// Renews or closes after a round.
void FinishSafetyObservation(MonitorHost& host, const base::Context& ctx,
                             const gate::GateClient& client, const std::string& exit_ip,
                             std::string failure, bool unknown, const gate::GateStatus& status);

// Runs a round every 10 s (the first 10 s after the start) until ctx ends or
// the returned stop is called; stop cancels a running round and waits for
// the loop to end. Dropping every copy of stop stops the loop too; host
// and cache must outlive it.
std::function<void()> KeepNetworkAliveDuringInstall(MonitorHost& host, LocationCache& cache,
                                                    const base::Context& ctx, ExitProbe probe);

}  // namespace tolv::network::safety
