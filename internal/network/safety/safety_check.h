// The safety check run: the one operation that can open the guest's
// internet access. It asks the gate for its checking mode, warms the proxy
// route, binds the exit policy on first use, builds the report, runs the
// stages of verdicts.h, and grants only a report that authorises the run;
// every other way out closes the gate with a reason that names what is
// missing, and keeps the report for the user.
//
// Locks, in this order: the monitor's observation try-lock, then
// CheckHost::SafetyOp(), then the service's state lock (taken inside the
// CheckHost members that say "under the state lock"). The state lock is
// never held across a gate call, a probe, a wait or a file write.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/network/gate/client.h"
#include "internal/network/gate/report.h"
#include "internal/network/safety/exit_checks.h"
#include "internal/network/safety/host.h"
#include "internal/network/safety/host_isolation.h"

namespace tolv::network::safety {

// What the run asks of the service beyond the observations' Host. Each
// member says its absent form.
class CheckHost : public Host {
 public:
  using Clock = std::chrono::system_clock;

  // The safety operation lock (before the state lock).
  virtual std::mutex& SafetyOp() = 0;

  // ---- Each takes the service's state lock itself ----
  // Reads the published gate status and the pause; when not paused,
  // stores cancel as the running check's cancel function, in the same
  // section.
  struct RunStart {
    std::optional<gate::GateStatus> previous;
    bool paused = false;
  };
  virtual RunStart BeginRun(std::function<void()> cancel) = 0;
  // Clears the running check's cancel function.
  virtual void EndRun() = 0;
  virtual bool NetworkPaused() = 0;
  // The safety state's error text (empty clears it).
  virtual void SetSafetyError(const std::string& text) = 0;
  virtual void SetExitIP(const std::string& ip) = 0;
  virtual void SetVerifiedAt(Clock::time_point t) = 0;
  virtual void SetHostIsolation(const HostIsolationReport& report) = 0;
  // The preference auto_language. Absent: off.
  virtual bool AutoLanguage() { return false; }

  // ---- Without the state lock ----
  // The running job's context, else the service's lifetime context.
  virtual base::Context OperationContext() = 0;
  // The environment must run and answer. Absent: it does not run.
  virtual base::Error Attach(const base::Context& ctx) = 0;
  virtual base::Result<guest::environment::Config> LoadConfig() = 0;
  // Fails when the configuration has no valid managed proxy.
  virtual base::Error RequireManagedProxy(const guest::environment::Config& config) = 0;
  // Closes the gate with the reason (the proxy settings' close).
  virtual base::Error CloseProxyGate(std::string_view reason) = 0;
  virtual base::Result<gate::GateClient> GateClient() = 0;
  virtual void PublishGate(const gate::GateStatus& status) = 0;
  virtual void PublishReport(const gate::SafetyReport& report) = 0;

  virtual std::string ConfigDir() = 0;
  virtual std::string EnvironmentDir() = 0;
  // The service's own origin ("http://127.0.0.1:PORT").
  virtual std::string Origin() = 0;

  // The exit location the configuration reaches (a location JSON text).
  virtual std::pair<std::string, base::Error> ProbeLocation(const base::Context& ctx,
                                                            const guest::environment::Config& config,
                                                            bool ipinfo_fallback) = 0;
  // Completes the policy from the location and judges the location.
  struct ExitVerdict {
    std::string state;
    std::string message;
  };
  virtual ExitVerdict BindAndEvaluateExit(guest::environment::ExitPolicy& policy,
                                          const std::string& location) = 0;
  virtual base::Error SaveExitPolicyConfig(const guest::environment::Config& config) = 0;
  // The host's own exit address through the configuration.
  virtual base::Result<std::string> ProbeExitIP(const base::Context& ctx,
                                                const guest::environment::Config& config) = 0;
  // The service's own runner of the host isolation probe; empty runs the
  // operator's program.
  virtual HostIsolationRunner HostIsolationProbe() { return {}; }

  virtual Clock::time_point Now() { return Clock::now(); }
};

// A run whose gate moved on while its own failure was already known: the
// text is the redacted display of that failure; it unwraps to
// gate::ErrGateObservationStale().
class SupersededCheckFailure : public base::ErrorNode {
 public:
  explicit SupersededCheckFailure(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::vector<base::Error> causes() const override { return {gate::ErrGateObservationStale()}; }

 private:
  std::string text_;
};

inline constexpr std::string_view kPausedAtStart = "外网已手动暂停；可重新检测以恢复联网";
inline constexpr std::string_view kPausedBeforeGrant = "检测已取消，外网保持关闭";
inline constexpr std::string_view kCheckNotStarted = "检测未启动，外网保持关闭";
inline constexpr std::string_view kCheckIncomplete =
    "联网检查尚未完成，还没有取得全部检测结果。外网保持关闭。";
inline constexpr std::string_view kBindingMessage = "正在首次绑定此出口节点的 IP 或地区…";
inline constexpr std::string_view kReportFile = "last-safety-report.json";
inline constexpr auto kCheckBudget = std::chrono::seconds(170);

// The whole run: no error when the gate accepted the grant.
base::Error RunSafetyCheck(CheckHost& host, LocationCache& cache);

// The run's way out after the gate entered its checking mode: closes the
// gate against the run status unless the check passed or the network is
// paused, records the error, and publishes, saves and logs the report when
// there is one (never for a superseded run).
base::Error FinishSafetyCheck(CheckHost& host, const gate::GateClient& client, bool passed,
                              const base::Error& err, const gate::GateStatus& run_status,
                              const std::optional<gate::SafetyReport>& report);

}  // namespace tolv::network::safety
