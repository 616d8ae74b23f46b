// What the proxy settings (status, change jobs, the apply, the health
// check) ask of the service around them: its contexts, the job slot, the
// environment, the gate and the safety check. The service's wiring fills
// it; every member's default is the form the service takes without that
// neighbour, as its comment says.
//
// Locks: the service's operation lock `op` comes before its state lock `mu`;
// the proxy code never holds `mu` itself (the members below take it for
// their short reads and writes), and never across a file write, a core
// call, a gate call or a connect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/guest/environment/preferences.h"
#include "internal/network/gate/client.h"
#include "internal/foundation/jobs/job.h"
#include "internal/network/proxy/store.h"
#include "internal/foundation/web/http.h"

namespace tolv::network::proxy {

class Service {
 public:
  virtual ~Service() = default;

  // The configuration directory and config.json.
  virtual std::string ConfigDir() = 0;
  virtual std::string ConfigPath() = 0;

  // ---- Contexts ----
  // The service's lifetime. Absent: the background context.
  virtual base::Context Lifetime() { return base::Context::Background(); }
  // The running job body's context, else the lifetime.
  virtual base::Context Operation() { return Lifetime(); }

  // ---- The job slot ----
  // Starts a job of this kind from a request and answers the request with
  // the job record or the refusal. Absent: 501, the job runner is missing.
  virtual void LaunchRequest(web::ResponseWriter& w, web::Request& r, std::string_view kind,
                             std::function<base::Error()> body);
  // Starts a background job; its refusal. Absent: refused.
  virtual base::Error SubmitJob(std::string_view kind, std::function<base::Error()> body);
  // The running job's progress text, and the mark that settings were saved.
  virtual void SetMessage(std::string_view /*text*/) {}
  virtual void SettingsSaved() {}
  // A copy of the job record (running or last). Absent: none ran.
  virtual jobs::Job JobSnapshot() { return {}; }

  // ---- The environment ----
  // Absent: no environment runs.
  virtual bool VMRunning() { return false; }
  // Stops the environment for a proxy address change; starts its disk
  // again afterwards. Absent: nothing runs, so there is nothing to stop;
  // a start fails.
  virtual base::Error StopEnvironment(const base::Context& /*ctx*/) { return {}; }
  virtual base::Error StartEnvironmentDisk(const base::Context& /*ctx*/);
  // Writes config.json privately. Absent: the platform's private write.
  virtual base::Error WritePrivate(const std::string& path, std::string_view bytes);

  // ---- The network state (each takes `mu` itself) ----
  // The user's network pause count. Absent: 0.
  virtual uint64_t PauseVersion() { return 0; }
  // Whether the user paused the network. Absent: not paused.
  virtual bool NetworkPaused() { return false; }
  // Closes the gate at once with the reason, without pausing. Absent:
  // there is no gate to close.
  virtual base::Error RevokeNetworkNow(std::string_view /*reason*/) { return {}; }
  // Lifts the pause at the version unless a newer pause came. Absent:
  // nothing to lift.
  virtual base::Error ResumeNetworkIntentAt(uint64_t /*pause_version*/) { return {}; }
  // The gate client of the environment instance. Absent: no gate record.
  virtual base::Result<gate::GateClient> GateClient();
  // Publishes a gate status. Absent: nothing to publish.
  virtual void PublishGate(const gate::GateStatus& /*status*/) {}
  // The field reset after a core start (proxyNetworkLost, its retry, the
  // exit location and probe errors, the last report); gives networkPaused
  // read at the same moment. Absent: nothing to reset, not paused.
  virtual bool ResetAfterCoreStart() { return NetworkPaused(); }
  // The full safety check. Absent: the not-built text.
  virtual base::Error RunSafetyCheck(const base::Context& ctx);

  // ---- The health check's safety fields ----
  // Whether the published gate is open, and monitorError. Absent: closed,
  // no error.
  virtual std::pair<bool, std::string> HealthLook() { return {false, {}}; }
  // monitorError becomes text and a pending recovery is dropped. Absent:
  // nothing to record.
  virtual void RecordHealthFailure(std::string_view /*text*/) {}
  // The recovery bookkeeping of a gate closed for reason (see
  // netsettings::GateState). Absent: never handled.
  virtual bool ObserveCoreForRecovery(const base::Context& /*ctx*/,
                                      const std::string& /*fingerprint*/, bool /*ready*/,
                                      std::string_view /*reason*/) {
    return false;
  }
  // A line of the event log. Absent: the process's default store.
  virtual void Log(std::string_view level, std::string_view source, std::string_view message);

  // Before a probe through the core: makes sure it is still bound to the
  // current physical interface (rebinding it when not). Absent: no
  // interface watch, nothing to check.
  virtual base::Error EnsureInterfaceBeforeUse(const base::Context& /*ctx*/) { return {}; }
  // A service activity for a background task: its context and the end to
  // call once. Absent: the lifetime context, nothing to end.
  struct Activity {
    base::Context ctx;
    std::function<void()> end;
  };
  virtual base::Result<Activity> BeginActivity() { return Activity{Lifetime(), [] {}}; }
  // The operation lock taken without waiting; not owned when busy. Absent:
  // no environment operations to serialise with, so it counts as busy.
  virtual std::unique_lock<std::mutex> TryOperationLock() { return {}; }
  // Under `mu`: the proxy network counts as not lost (with its retry and
  // the monitor error cleared). Absent: nothing to clear.
  virtual void ClearProxyNetworkLoss() {}
  // The interface watch's fields of the safety state, changed under `mu`
  // by f (which must not block). Absent: no safety state; f sees a record
  // of its own that is thrown away.
  struct ProxyLoss {
    bool network_lost = false;                      // proxyNetworkLost
    std::chrono::system_clock::time_point retry{};  // proxyNetworkRetry
    bool interface_lost = false;                    // proxyInterfaceLost
    std::string interface_error;                    // proxyInterfaceError
    std::string monitor_error;                      // monitorError
  };
  virtual void UpdateProxyLoss(const std::function<void(ProxyLoss&)>& f) {
    ProxyLoss none;
    f(none);
  }
  // The network error the status shows (taken under `mu`). Absent: none.
  virtual std::string CurrentNetworkError() { return {}; }

  // ---- Preferences (workbench.json) ----
  // A copy under `mu`, and storing one back under `mu`. Absent: the
  // defaults, nothing stored.
  virtual guest::environment::Preferences PreferencesCopy() { return guest::environment::DefaultPreferences(); }
  virtual void StorePreferences(const guest::environment::Preferences& /*p*/) {}
  // Writes workbench.json privately, without `mu`. Absent: the private
  // record writer in the configuration directory.
  virtual base::Error WritePreferences(const guest::environment::Preferences& p);
  // One change of the preferences: copied, changed, written and stored back,
  // serialised with every other change. Absent: those steps under a lock of
  // this service alone.
  virtual base::Error UpdatePreferences(const std::function<void(guest::environment::Preferences&)>& change);

  // ---- Requests ----
  // Whether the request comes from this computer's desktop window. Absent:
  // never.
  virtual bool HasTrustedView(const web::Request& /*r*/) { return false; }

 private:
  std::mutex preferences_mu_;  // UpdatePreferences' own serialisation
};

// The exit policy to write into config.json for an apply: it also updates
// the new store's exit_policies. The egress area provides it; the wiring
// sets it at start. Empty: the policy now in force, the store unchanged.
using ExitPolicyChoice = std::function<guest::environment::ExitPolicy(
    Store& next, bool switching, const Store& previous,
    const guest::environment::ExitPolicy& current)>;
ExitPolicyChoice& ExitPolicySelector();

}  // namespace tolv::network::proxy
