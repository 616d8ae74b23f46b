/*
 * Connects the network settings' state object to the running service. An adapter lends the state
 * the server's mutex, job runner, runtime and lifetime; the install step builds the state over it,
 * fills in callbacks the neighbours left empty and stores the result on the server. The monitor's
 * tick and the routes then work through that stored pointer. The install must come before the tick
 * is wrapped, because the wrapper looks for the state at that moment, while the routes look again
 * on each request.
 */
#include "internal/service/workbench/network_wiring.h"

#include "internal/guest/environment/records.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/network/netsettings/netsettings.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/proxy_wiring.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/safety_wiring.h"

namespace tolv::service::workbench {

namespace {

// Holds the server by reference, so it must not outlive it. The methods ending in Locked take no
// lock themselves: ready is read bare, so the caller must already hold Mu().
class ServerNetworkCore final : public network::netsettings::Core {
 public:
  ServerNetworkCore(Server& s, std::function<std::string()> instance_dir)
      : s_(s), instance_dir_(std::move(instance_dir)) {}
  std::mutex& Mu() override { return s_.mu; }
  std::string ConfigDir() override { return s_.profile; }
  std::string ConfigPath() override { return s_.config_path; }
  // The gate controller keeps its record and the resource status in the
  // environment's instance folder.
  std::string InstanceDir() override {
    // The neighbours' function wins when set and is asked again on each call; otherwise the folder
    // follows from the profile.
    return instance_dir_ ? instance_dir_() : guest::environment::InstanceDir(s_.profile);
  }
  bool VMRunning() override { return s_.Runtime().VMRunning(s_.LifetimeContext()); }
  bool ReadyLocked() override { return s_.ready; }
  bool ClosingLocked() override { return s_.ClosingLocked(); }
  std::string RunningJobLocked() override {
    // One snapshot gives both the flag and the kind, so the two belong to the same job. An empty
    // text means that no job runs.
    jobs::Job j = s_.Jobs().Snapshot();
    return j.running ? j.kind : "";
  }
  std::string LastJobIDLocked() override { return s_.Jobs().Snapshot().id; }
  bool ContainerConfigured() override { return s_.Runtime().ContainerConfigured(); }
  void CancelCheckAndMonitorLocked() override {
    // Either cancel function may be unset, so each is tested before its call.
    if (s_.check_cancel) s_.check_cancel();
    if (s_.monitor_cancel) s_.monitor_cancel();
  }
  base::Error SubmitJob(std::string_view kind, std::function<base::Error()> body) override {
    base::Result<jobs::Job> j = s_.JobRunner().Submit(kind, std::move(body));
    return j ? base::Error{} : j.error();
  }
  base::Context JobContext() override { return s_.JobRunner().OperationContext(); }
  void SetJobMessage(std::string_view text) override { s_.JobRunner().SetMessage(text); }
  base::Context Lifetime() override { return s_.LifetimeContext(); }

 private:
  Server& s_;
  std::function<std::string()> instance_dir_;
};

}  // namespace

void InstallNetworkState(Server& s) {
  const Neighbours& n = s.Neighbourhood();
  if (!n.network_state) return;
  auto core = std::make_shared<ServerNetworkCore>(s, n.network_state->instance_dir);
  network::netsettings::GateStateOptions o;
  // A bare pointer: the state does not own its core through it. The deleter at the end of this
  // function does.
  o.core = core.get();
  o.run_safety_check = n.network_state->run_safety_check;
  // Without a check of the neighbours' own, the service's check and its
  // monitor.
  if (!o.run_safety_check) {
    // The check and the monitor pass share this one wiring, which the server keeps. With a check
    // of the neighbours' own, neither the wiring nor monitor_pass is set here.
    s.safety_wiring = NewSafetyWiring(s);
    o.run_safety_check = ServerSafetyCheck(s, s.safety_wiring);
    o.monitor_pass = ServerSafetyMonitor(s, s.safety_wiring);
  }
  o.exit_probe_transient = n.network_state->exit_probe_transient;
  if (!o.exit_probe_transient)
    o.exit_probe_transient = [&s](const base::Error& e) { return s.Network().ExitProbeTransient(e); };
  // The state keeps its core alive.
  auto state = std::make_shared<network::netsettings::GateState>(std::move(o));
  // The deleter does nothing when called; its captures own the state and the core. Both therefore
  // live as long as any copy of this pointer, which keeps the bare core pointer valid.
  s.network_state =
      std::shared_ptr<network::netsettings::GateState>(state.get(), [state, core](network::netsettings::GateState*) {});
}

guest::environment::MonitorPass NetworkTick(Server& s, guest::environment::MonitorPass runtime_pass) {
  // Decided once, when the tick is wrapped: without a state the runtime's pass is returned
  // unchanged, even if a state is installed later.
  if (!s.network_state) return runtime_pass;
  return [&s, runtime_pass = std::move(runtime_pass)](const base::Context& ctx) {
    if (runtime_pass) runtime_pass(ctx);
    if (!s.network_state || s.StorageRecoveryStatus().first) return;
    // The interface observation reads only; the proxy's other steps need
    // the operation lock free at this moment.
    std::function<void()> apply_observation = ObserveProxyInterfaceStep(s, ctx);
    // Never waits for the operation lock. If an operation holds it, the observation is dropped and
    // the health and subscription steps are skipped, but recoverNetwork still runs. If it is taken
    // here, it stays held until the tick ends, recoverNetwork included.
    std::unique_lock op(s.op, std::try_to_lock);
    if (op.owns_lock()) {
      apply_observation();
      CheckProxyHealthStep(s, ctx);
    }
    (void)s.network_state->recoverNetwork();
    if (op.owns_lock()) RefreshProxySubscriptionsStep(s, ctx);
  };
}

void RegisterNetworkRoutes(Server& s, RouteTable& table) {
  table.HandleFunc("POST /api/safety/close", [&s](web::ResponseWriter& w, web::Request& r) {
    if (!s.network_state) return webjson::NotBuilt(w, "网络安全检查");
    s.network_state->HandlePause(w, r);
  });
  table.HandleFunc("GET /api/safety/report", [&s](web::ResponseWriter& w, web::Request& r) {
    if (!s.network_state) return webjson::NotBuilt(w, "网络安全检查");
    s.network_state->HandleReport(w, r);
  });
  RegisterSafetyCheckRoute(s, table);
}

}  // namespace tolv::service::workbench
