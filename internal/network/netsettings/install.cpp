#include "internal/network/netsettings/install.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/browser/browser/area.h"
#include "internal/foundation/jobs/answer.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/runtime.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/network/netsettings/netsettings.h"
#include "internal/network/proxy/install.h"
#include "internal/network/safety/install.h"
#include "internal/network/safety/run_cancels.h"

namespace tolv::network::netsettings {

namespace {

constexpr std::string_view kSafetyFeature = "网络安全检查";

// The network state's view of the service.
class ServiceCore final : public Core {
 public:
  ServiceCore(serviceapi::Service& s, guest::environment::Runtime& runtime,
              std::function<std::string()> instance_dir)
      : lifetime_(s.lifetime),
        hood_(s.neighbours),
        facts_(s.facts),
        job_slot_(s.jobs),
        runner_(s.job_runner),
        runtime_(runtime),
        instance_dir_(std::move(instance_dir)) {}
  std::mutex& Mu() override { return lifetime_.Lock(); }
  std::string ConfigDir() override { return facts_.profile; }
  std::string ConfigPath() override { return facts_.config_path; }
  // The gate controller keeps its record and the resource status in the
  // environment's instance folder.
  std::string InstanceDir() override {
    return instance_dir_ ? instance_dir_() : guest::environment::InstanceDir(facts_.profile);
  }
  bool VMRunning() override { return runtime_.VMRunning(lifetime_.Context()); }
  bool ReadyLocked() override { return lifetime_.ReadyLocked(); }
  bool ClosingLocked() override { return lifetime_.ClosingLocked(); }
  std::string RunningJobLocked() override {
    jobs::Job j = job_slot_.Snapshot();
    return j.running ? j.kind : "";
  }
  std::string LastJobIDLocked() override { return job_slot_.Snapshot().id; }
  bool ContainerConfigured() override { return runtime_.ContainerConfigured(); }
  void CancelCheckAndMonitorLocked() override {
    if (std::shared_ptr<safety::RunCancels> runs = hood_.Find<safety::RunCancels>()) runs->CancelLocked();
  }
  base::Error SubmitJob(std::string_view kind, std::function<base::Error()> body) override {
    base::Result<jobs::Job> j = runner_.Submit(kind, std::move(body));
    return j ? base::Error{} : j.error();
  }
  base::Context JobContext() override { return runner_.OperationContext(); }
  void SetJobMessage(std::string_view text) override { runner_.SetMessage(text); }
  base::Context Lifetime() override { return lifetime_.Context(); }

 private:
  serviceapi::Lifetime& lifetime_;
  serviceapi::Registry& hood_;
  const serviceapi::Facts& facts_;
  jobs::Manager& job_slot_;
  jobs::Runner& runner_;
  guest::environment::Runtime& runtime_;
  std::function<std::string()> instance_dir_;
};

// The network monitor's pass without a tick of the runtime's: the proxy's
// steps around the automatic re-check. The interface observation reads
// only; the proxy's other steps need the operation lock free at this
// moment.
void RecheckTick(serviceapi::Service& s, GateState& state, const base::Context& ctx) {
  if (s.environment.StorageRecoveryStatus().first) return;
  std::shared_ptr<proxy::ProxySettings> settings = s.neighbours.Find<proxy::ProxySettings>();
  std::function<void()> apply_observation = proxy::ObserveProxyInterfaceStep(settings, ctx);
  std::unique_lock op(s.lifetime.OperationLock(), std::try_to_lock);
  if (op.owns_lock()) {
    apply_observation();
    proxy::CheckProxyHealthStep(settings, ctx);
  }
  (void)state.recoverNetwork();
  if (op.owns_lock()) proxy::RefreshProxySubscriptionsStep(settings, ctx);
}

}  // namespace

std::shared_ptr<GateState> StartNetworkState(serviceapi::Service& s, const StateOptions& options,
                                             guest::environment::Runtime& runtime, Network& network) {
  auto core = std::make_shared<ServiceCore>(s, runtime, options.instance_dir);
  GateStateOptions o;
  o.core = core.get();
  o.run_safety_check = options.run_safety_check;
  // Without a check of the options' own, the service's check and its
  // monitor.
  if (!o.run_safety_check) {
    safety::ServiceSafety own =
        safety::StartServiceSafety(s, runtime, network, {options.safety_services, options.safety_probe_control});
    o.run_safety_check = std::move(own.check);
    o.monitor_pass = std::move(own.monitor);
  }
  o.exit_probe_transient = options.exit_probe_transient;
  if (!o.exit_probe_transient)
    o.exit_probe_transient = [&network](const base::Error& e) { return network.ExitProbeTransient(e); };
  // The state keeps its core alive.
  auto owned = std::make_shared<GateState>(std::move(o));
  std::shared_ptr<GateState> state(owned.get(), [owned, core](GateState*) {});
  // The areas that install themselves find it in the registry.
  (void)s.neighbours.Provide<GateState>(state);

  // The network monitor, 5 s after each pass ends. A runtime's tick holds
  // op and runs the network recovery itself; without one the recovery runs
  // alone. The runtime is asked when the monitor starts.
  struct Tick {
    std::once_flag asked;
    guest::environment::MonitorPass runtime_tick;
  };
  auto tick = std::make_shared<Tick>();
  serviceapi::Monitor monitor;
  monitor.name = "network";
  monitor.kind = serviceapi::Monitor::AfterEach;
  monitor.first = std::chrono::seconds(0);
  monitor.period = std::chrono::seconds(5);
  monitor.pass = [s, state, tick, &runtime](const base::Context& ctx) mutable {
    std::call_once(tick->asked, [&] { tick->runtime_tick = runtime.NetworkMonitorTick(); });
    if (tick->runtime_tick) return tick->runtime_tick(ctx);
    RecheckTick(s, *state, ctx);
  };
  if (base::Error err = s.schedule.AddMonitor(std::move(monitor)))
    s.events.Log("error", "network", "network monitor: " + err.message());
  return state;
}

base::Error Install(serviceapi::Service& s) {
  const serviceapi::Registry* hood = &s.neighbours;
  jobs::Runner* runner = &s.job_runner;
  s.routes.Handle("POST /api/safety/close", [hood](web::ResponseWriter& w, web::Request& r) {
    std::shared_ptr<GateState> state = hood->Find<GateState>();
    if (!state) return webjson::NotBuilt(w, kSafetyFeature);
    state->HandlePause(w, r);
  });
  s.routes.Handle("GET /api/safety/report", [hood](web::ResponseWriter& w, web::Request& r) {
    std::shared_ptr<GateState> state = hood->Find<GateState>();
    if (!state) return webjson::NotBuilt(w, kSafetyFeature);
    state->HandleReport(w, r);
  });
  // The manual check, as the job "safety": the guest browser's, else the
  // network state's own check, else the network's.
  s.routes.Handle("POST /api/safety/check", [hood, runner](web::ResponseWriter& w, web::Request& r) {
    if (!hood->Find<GateState>()) return webjson::NotBuilt(w, kSafetyFeature);
    jobs::AnswerSubmission(
        w, runner->Submit(
               jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path), "safety", "",
               [hood, runner]() -> base::Error {
                 if (std::shared_ptr<browser::browser::Area> area = hood->Find<browser::browser::Area>())
                   return area->RunManualSafetyCheck();
                 const base::Context ctx = runner->OperationContext();
                 if (std::shared_ptr<GateState> state = hood->Find<GateState>())
                   if (const SafetyCheckRun& run = state->SafetyCheckRunner()) return run(ctx);
                 static AbsentNetwork absent;
                 std::shared_ptr<Network> network = hood->Find<Network>();
                 return (network ? *network : absent).RunSafetyCheck(ctx);
               }));
  });
  return {};
}

}  // namespace tolv::network::netsettings
