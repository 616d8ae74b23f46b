// The service's picture of the guest's internet permission: the last gate
// status, the report behind it, the pause and its saved intent, the
// failure texts, the interruption record and the automatic re-check; the
// open rule, publishing a gate status, applying an exit location probe,
// revoking and pausing, and the two safety routes (pause, report export).
//
// Locks, in this order: the monitor's observation try-lock (held by the
// safety monitor), then safety_op_, then the core's state lock (Core::Mu).
// The state lock is never held across a gate call, a configuration load, a
// probe or a wait; the one exception is the short write of
// network-intent.json. Every step that acts after a wait re-checks the
// configuration, the gate run and epoch, the pause counter or the recovery
// schedule first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/monitor_timing.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/runtime.h"
#include "internal/network/exitpolicy/location.h"
#include "internal/network/gate/client.h"
#include "internal/network/gate/gate.h"
#include "internal/network/gate/report.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/network/safety/safety.h"
#include "internal/foundation/web/http.h"

namespace tolv::network::netsettings {

using Clock = std::chrono::system_clock;

// What the network state needs of the service's core.
class Core {
 public:
  virtual ~Core() = default;
  // The service's state lock (mu).
  virtual std::mutex& Mu() = 0;
  virtual std::string ConfigDir() = 0;
  virtual std::string ConfigPath() = 0;
  // The environment's instance directory (gate file, resource status).
  virtual std::string InstanceDir() = 0;
  // Called without the state lock.
  virtual bool VMRunning() = 0;
  // Whether the environment runs in a container backend. A core that does
  // not say: no container.
  virtual bool ContainerConfigured() { return false; }
  // ---- Called with the state lock held ----
  virtual bool ReadyLocked() = 0;
  virtual bool ClosingLocked() = 0;
  // The kind of the running job; empty when none runs.
  virtual std::string RunningJobLocked() = 0;
  // The id of the last job (running or ended); empty before any. A core
  // that does not say: none.
  virtual std::string LastJobIDLocked() { return {}; }
  // Cancels the running safety check and safety observation, if any.
  virtual void CancelCheckAndMonitorLocked() = 0;
  // ---- Called without the state lock ----
  // Submits a background job (initiator "desktop", no target).
  virtual base::Error SubmitJob(std::string_view kind, std::function<base::Error()> body) = 0;
  // The running job's context and its progress text.
  virtual base::Context JobContext() = 0;
  virtual void SetJobMessage(std::string_view text) = 0;
  virtual base::Context Lifetime() = 0;
  // An event in the configuration directory's event store (logs).
  virtual void AppendEvent(std::string_view level, std::string_view source,
                           std::string_view message);
  // A line of the service log.
  virtual void Log(std::string_view level, std::string_view source, std::string_view message);
};

// The interruption of a granted permission.
struct NetworkInterruption {
  std::string run_id;
  std::string configuration;
  std::string closed_at;
  std::string reason;
  std::string last_checked_at;
  std::string last_error;
  std::string next;             // status replies only
  std::string recovery_status;  // status replies only
  friend bool operator==(const NetworkInterruption&, const NetworkInterruption&) = default;
};

constexpr auto JsonFields(const NetworkInterruption*) {
  using N = NetworkInterruption;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("closed_at", &N::closed_at, OmitEmpty),
                      Field("reason", &N::reason, OmitEmpty),
                      Field("last_checked_at", &N::last_checked_at, OmitEmpty),
                      Field("last_error", &N::last_error, OmitEmpty),
                      Field("next", &N::next, OmitEmpty),
                      Field("recovery_status", &N::recovery_status, OmitEmpty));
}

// The scheduled automatic re-check; empty run_id: none.
struct NetworkRecovery {
  std::string run_id;
  std::string configuration;
  uint64_t pause_version = 0;
  uint64_t epoch = 0;
  Clock::time_point next{};
  int attempts = 0;
  bool core_unavailable = false;
  bool core_recovery_advanced = false;
  bool pressure_logged = false;
  Clock::time_point pressure_since{};
  friend bool operator==(const NetworkRecovery&, const NetworkRecovery&) = default;
};

// The safety state as status replies show it.
struct SafetyStateView {
  std::optional<gate::GateStatus> gate;
  std::optional<gate::SafetyReport> report;
  json::Raw host_isolation;
  std::string error;
  std::string exit_ip;
  std::string verified_at{gate::kZeroTime};
};

constexpr auto JsonFields(const SafetyStateView*) {
  using S = SafetyStateView;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("gate", &S::gate, OmitEmpty), Field("report", &S::report, OmitEmpty),
                      Field("host_isolation", &S::host_isolation, OmitEmpty),
                      Field("error", &S::error, OmitEmpty), Field("exit_ip", &S::exit_ip, OmitEmpty),
                      Field("verified_at", &S::verified_at));
}

// The full safety check; the seam the safety check fills. Empty: it fails
// with the not-built text.
using SafetyCheckRun = std::function<base::Error(const base::Context&)>;

struct GateStateOptions {
  Core* core = nullptr;
  // The present; the system clock when empty.
  std::function<Clock::time_point()> now;
  SafetyCheckRun run_safety_check;
  // Whether an exit probe error is transient; never when empty.
  std::function<bool(const base::Error&)> exit_probe_transient;
  // The safety monitor's round; empty: the monitor ends at once.
  safety::ObservationPass monitor_pass;
};

class GateState : public gate::Gate, public safety::Safety {
 public:
  explicit GateState(GateStateOptions options);

  // ---- gate::Gate ----
  base::Error CloseProxyGate(std::string_view reason) override;
  base::Error RevokeNetworkNow(std::string_view reason, bool pause) override;
  base::Error RestoreNetworkIntent() override;
  base::Error SaveNetworkIntentLocked(bool paused) override;
  base::Error ResumeNetworkIntentAt(uint64_t pause_version) override {
    return resumeNetworkIntentAt(pause_version);
  }
  bool NetworkPaused() override;
  uint64_t PauseVersion() override;
  uint64_t PauseVersionLocked() override { return pause_version_; }
  guest::environment::NetworkStatus Status() override;
  std::optional<guest::environment::GateStatus> GateStatusLocked() override;

  // ---- safety::Safety ----
  std::string StateJSON() override;
  void SetMonitorFailure(std::string_view text) override;
  safety::ObservationPass Pass() override { return monitor_pass_; }

  // ---- State and publishing ----
  base::Result<gate::GateClient> gateClient();
  // Asks the gate controller for its status and whether it authorizes the
  // configuration's run now (publishing the status when it does); nullopt
  // when the client or the request fails.
  std::optional<bool> GateAuthorizesRun(const netconfig::Config& config);
  void publishGate(const gate::GateStatus& status);
  bool networkOpenLocked(Clock::time_point now);
  std::string currentNetworkErrorLocked();
  void recordLocationProbeLocked(const base::Error& err, const exitpolicy::Location& location);
  base::Result<gate::GateStatus> locationProbeGate(const base::Context& ctx);
  // locationProbeGate as the environment takes it: none while the
  // environment is not running.
  base::Result<std::optional<guest::environment::GateStatus>> LocationProbeGateStatus(
      const base::Context& ctx);
  base::Error finishLocationProbe(const base::Context& ctx, const gate::GateStatus& probed,
                                  const base::Error& probe_error, const netconfig::Config& config,
                                  const exitpolicy::Location& location);
  void publishReport(const gate::SafetyReport& report);
  // A settings proposal's exit probe as the environment reports it: the
  // gate status taken before the probe, the probe's error, the proposal and
  // the measured location as a JSON object text (possibly partial). The
  // probe used the proposal's configuration over the saved proxy; the rest
  // is finishLocationProbe's.
  // The same for a candidate configuration itself (a settings apply's).
  base::Error FinishConfigProbe(const base::Context& ctx, const guest::environment::GateStatus& probed,
                                const base::Error& probe_error, const guest::environment::Config& config,
                                const std::string& location);
  base::Error FinishProposalProbe(const base::Context& ctx, const guest::environment::GateStatus& probed,
                                  const base::Error& probe_error,
                                  const guest::environment::SettingsProposal& proposal,
                                  const std::string& location);

  // ---- Pause intent ----
  base::Error resumeNetworkIntentAt(uint64_t pause_version);

  // ---- After a proxy apply started its core ----
  // Under Mu(): clears proxyNetworkLost and its retry, the exit location,
  // the exit probe and location errors and the last report; gives whether
  // the user paused the network, read at the same moment.
  bool ResetAfterProxyApply();
  // Under Mu(): the proxy network counts as not lost again (its retry and
  // monitorError cleared), after the core was rebound.
  void ClearProxyNetworkLoss();
  // Under Mu(): f changes the interface watch's fields (proxyNetworkLost,
  // its retry, proxyInterfaceLost and its error, and
  // monitorError).
  struct ProxyLossFields {
    bool& network_lost;
    Clock::time_point& retry;
    bool& interface_lost;
    std::string& interface_error;
    std::string& monitor_error;
  };
  void UpdateProxyLoss(const std::function<void(ProxyLossFields&)>& f);

  // ---- The proxy core's health (the monitor's health check) ----
  // Under Mu(): whether the published gate is open, and monitorError.
  std::pair<bool, std::string> ProxyHealthLook();
  // Under Mu(): monitorError becomes text; a pending recovery is dropped.
  void RecordProxyHealthFailure(std::string_view text);
  // Ties the core's health to the automatic recheck of a gate closed for
  // reason under this configuration fingerprint: schedules a recheck 15 s
  // ahead once the core is ready again, holds a pending one back while it
  // is not, and brings a far one forward once when it comes back. True when
  // the gate is, by a fresh read, closed for this configuration (and the
  // bookkeeping was done, or given up because something changed meanwhile).
  bool ObserveCoreForRecoveryForReason(const base::Context& ctx, const std::string& fingerprint,
                                       bool ready, std::string_view reason);

  // ---- Interruption and recovery ----
  std::string observeInterruptionLocked(const std::optional<gate::GateStatus>& old_status,
                                        const gate::GateStatus& new_status);
  void recordInterruptionCheckLocked(NetworkInterruption& record, std::string_view error,
                                     Clock::time_point next);
  std::optional<NetworkInterruption> interruptionStatusLocked(Clock::time_point now);
  std::pair<std::string, Clock::time_point> networkRecoveryStatusLocked(Clock::time_point now);
  void scheduleNetworkRecovery(const gate::GateStatus& status);
  // One tick of the network monitor; gives the tick's result word. A tick
  // with a re-check scheduled is recorded as the monitor timing
  // "recovery" with that word.
  std::string recoverNetwork();
  base::Error runNetworkRecovery(const SafetyCheckRun& check, const NetworkRecovery& schedule);
  base::Error finishNetworkRecovery(base::Error err, const NetworkRecovery& schedule);

  // ---- Routes ----
  // POST /api/safety/close.
  void HandlePause(web::ResponseWriter& w, web::Request& r);
  // GET /api/safety/report.
  void HandleReport(web::ResponseWriter& w, web::Request& r);

  // ---- For the core and tests (state lock held) ----
  NetworkRecovery& RecoveryLocked() { return recovery_; }
  std::optional<NetworkInterruption>& InterruptionLocked() { return interruption_; }
  std::string& NetworkIntentErrorLocked() { return network_intent_error_; }
  void SetProxyNetworkLostLocked(bool lost) { proxy_network_lost_ = lost; }
  bool ProxyNetworkLostLocked() const { return proxy_network_lost_; }
  // The earliest next automatic rebind while the proxy network is lost; the
  // zero time means now.
  void SetProxyNetworkRetryLocked(Clock::time_point t) { proxy_network_retry_ = t; }
  Clock::time_point ProxyNetworkRetryLocked() const { return proxy_network_retry_; }
  void SetMonitorErrorLocked(std::string text) { monitor_error_ = std::move(text); }
  std::optional<exitpolicy::Location> LocationLocked() const { return location_; }
  std::string ExitProbeErrorLocked() const { return exit_probe_error_; }
  void ClearExitProbeErrorLocked() { exit_probe_error_.clear(); }
  std::string LocationErrorLocked() const { return location_error_; }
  std::string MonitorErrorLocked() const { return monitor_error_; }
  SafetyStateView SafetyLocked() const { return safety_; }
  SafetyStateView& SafetyRefLocked() { return safety_; }
  bool NetworkPausedLocked() const { return network_paused_; }
  // The lock of the operations that decide on the gate (before Mu()).
  std::mutex& SafetyOp() { return safety_op_; }
  // The full safety check this state was given; empty: none.
  const SafetyCheckRun& SafetyCheckRunner() const { return run_safety_check_; }
  std::map<std::string, exitpolicy::Location>& LocationsLocked() { return locations_; }

  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

 private:
  std::string IntentPath() const;
  // The steps of a recovery tick after its look at the state.
  std::string recoveryTick(NetworkRecovery s, const std::string& job, bool closing, bool paused,
                           bool ready);

  Core& core_;
  std::function<Clock::time_point()> now_;
  SafetyCheckRun run_safety_check_;
  std::function<bool(const base::Error&)> exit_probe_transient_;
  safety::ObservationPass monitor_pass_;
  // The recovery ticks' timings, in the configuration directory's logs.
  guest::environment::MonitorTimingLog timing_;

  // Serialises the operations that decide on the gate (before Mu()).
  std::mutex safety_op_;

  // Under Mu().
  bool network_paused_ = false;
  std::string network_intent_error_;
  std::string exit_probe_error_;
  std::string location_error_;
  std::optional<exitpolicy::Location> location_;
  std::map<std::string, exitpolicy::Location> locations_;
  bool proxy_network_lost_ = false;
  Clock::time_point proxy_network_retry_{};
  bool proxy_interface_lost_ = false;
  std::string proxy_interface_error_;
  std::optional<NetworkInterruption> interruption_;
  uint64_t pause_version_ = 0;
  std::string monitor_error_;
  SafetyStateView safety_;
  NetworkRecovery recovery_;
};

// Whether a gate status lets the run of the configuration with this
// fingerprint go on at now: open, its policy verified, no fault, its
// permission not expired, for this configuration, and with a report that
// authorizes its run for it.
bool StatusAuthorizesRun(const gate::GateStatus& status, std::string_view fingerprint,
                         Clock::time_point now);

// An exit location as the environment's JSON record gives it; keys it does
// not know, and a text that is no object, leave the fields empty.
exitpolicy::Location LocationFromJSON(std::string_view text);
// The JSON record of an exit location.
std::string LocationJSON(const exitpolicy::Location& location);

// The texts of the pause route and the gate's start-up closes.
inline constexpr std::string_view kPauseReason = "已手动暂停外网；离线终端和文件仍可使用";
inline constexpr std::string_view kResumeUnsaved = "网络恢复意图无法保存，外网保持关闭";
inline constexpr std::string_view kStillPaused = "网络保持暂停，请手动恢复后再联网";

}  // namespace tolv::network::netsettings
