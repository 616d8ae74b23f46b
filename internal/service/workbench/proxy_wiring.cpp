/*
 * Connects the proxy area to one running Server. An adapter turns the proxy area's calls into
 * calls on the server's job runner, runtime, gate and network state, and the route registration
 * builds the settings around it and stores them in the server. The steps of the monitor tick pick
 * the settings up from there, so until a full-mode registration has run they do nothing.
 * Preferences and parts of the network state are read and written under the server's mu, while op
 * is the separate lock for whole operations. The adapter and some handlers refer to the Server
 * without owning it, so it must outlive them.
 */
#include "internal/service/workbench/proxy_wiring.h"

#include "internal/network/egress/egress.h"
#include "internal/network/egress/exit_policy_choice.h"
#include "internal/guest/environment/routes.h"
#include "internal/guest/environment/settings.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/foundation/jobs/runner.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/network/proxy/api_mutation.h"
#include "internal/network/proxy/api_status.h"
#include "internal/network/proxy/applied.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/proxy/diagnostics_routes.h"
#include "internal/network/proxy/binding_watch.h"
#include "internal/network/proxy/change_jobs.h"
#include "internal/network/proxy/health.h"
#include "internal/network/proxy/local_configs.h"
#include "internal/network/proxy/mirrors.h"
#include "internal/network/proxy/subscription.h"
#include "internal/network/proxyimport/discover.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {

namespace {

constexpr std::string_view kProxyFeature = "代理与网络设置";

// The proxy area's view of a Server. network_state may be null: methods that need it then use the
// base class's behaviour, do nothing or return an empty or plain answer, so each new method that
// touches it needs the same test.
class ServerProxyService final : public network::proxy::Service {
 public:
  explicit ServerProxyService(Server& s) : s_(s) {}

  std::string ConfigDir() override { return s_.profile; }
  std::string ConfigPath() override { return s_.config_path; }
  base::Context Lifetime() override { return s_.LifetimeContext(); }
  base::Context Operation() override { return s_.JobRunner().OperationContext(); }

  void LaunchRequest(web::ResponseWriter& w, web::Request& r, std::string_view kind,
                     std::function<base::Error()> body) override {
    // The result of Submit goes on unopened, so AnswerSubmission writes the reply for an accepted
    // job as well as for a refused one.
    guest::environment::AnswerSubmission(
        w, s_.JobRunner().Submit(jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path),
                                 kind, "", std::move(body)));
  }
  base::Error SubmitJob(std::string_view kind, std::function<base::Error()> body) override {
    // With no request to answer, the job itself is dropped: an empty error stands for an accepted
    // submission.
    base::Result<jobs::Job> j = s_.JobRunner().Submit(kind, std::move(body));
    return j ? base::Error{} : j.error();
  }
  void SetMessage(std::string_view text) override { s_.JobRunner().SetMessage(text); }
  void SettingsSaved() override {
    // Outside a running job there is no execution to tell, and the call does nothing. The shared
    // pointer keeps the execution alive during the call.
    if (std::shared_ptr<jobs::Execution> e = s_.Jobs().CurrentExecution()) e->SettingsSaved();
  }
  jobs::Job JobSnapshot() override { return s_.Jobs().Snapshot(); }

  bool VMRunning() override { return s_.Runtime().VMRunning(s_.LifetimeContext()); }
  base::Error StopEnvironment(const base::Context& ctx) override {
    return s_.Runtime().StopEnvironment(ctx);
  }
  base::Error StartEnvironmentDisk(const base::Context& ctx) override {
    return s_.Runtime().StartEnvironmentDisk(ctx, guest::environment::StartOptions{});
  }

  uint64_t PauseVersion() override { return s_.Gate().PauseVersion(); }
  bool NetworkPaused() override { return s_.Gate().NetworkPaused(); }
  base::Error RevokeNetworkNow(std::string_view reason) override {
    return s_.Gate().RevokeNetworkNow(reason, false);
  }
  base::Error ResumeNetworkIntentAt(uint64_t pause_version) override {
    return s_.Gate().ResumeNetworkIntentAt(pause_version);
  }
  base::Result<network::gate::GateClient> GateClient() override {
    if (s_.network_state) return s_.network_state->gateClient();
    return network::proxy::Service::GateClient();
  }
  void PublishGate(const network::gate::GateStatus& status) override {
    if (s_.network_state) s_.network_state->publishGate(status);
  }
  bool ResetAfterCoreStart() override {
    // Without network state nothing is reset, and the answer is just whether the gate is paused at
    // this moment.
    if (s_.network_state) return s_.network_state->ResetAfterProxyApply();
    return NetworkPaused();
  }
  base::Error RunSafetyCheck(const base::Context& ctx) override {
    return s_.RuntimeHost().RunSafetyCheck(ctx);
  }
  bool HasTrustedView(const web::Request& r) override { return workbench::HasTrustedView(s_, r); }

  base::Error EnsureInterfaceBeforeUse(const base::Context& ctx) override {
    // The pointer is weak because ProxySettings owns the check. It is empty in an adapter that was
    // never given one, as in RetireLocalProxyCoreAtStart, and the use then goes ahead without a
    // check.
    std::shared_ptr<network::proxy::ProxyBindingCheck> check = binding_check.lock();
    return check ? check->EnsureBeforeUse(ctx) : base::Error{};
  }
  base::Result<Activity> BeginActivity() override {
    // The activity hangs on the server's lifetime context, not on that of a request. Its end
    // function is handed over along with its context.
    base::Result<Server::Activity> a = s_.BeginActivity(s_.LifetimeContext());
    if (!a) return base::Fail(a.error());
    return Activity{a->ctx, a->end};
  }
  std::unique_lock<std::mutex> TryOperationLock() override {
    // Never waits. The lock returned may not own op, so the caller has to test it before relying
    // on it; an owned one frees op when it is destroyed.
    return std::unique_lock<std::mutex>(s_.op, std::try_to_lock);
  }
  void UpdateProxyLoss(const std::function<void(ProxyLoss&)>& f) override {
    if (!s_.network_state) return network::proxy::Service::UpdateProxyLoss(f);
    s_.network_state->UpdateProxyLoss([&f](network::netsettings::GateState::ProxyLossFields& g) {
      // The two structs are separate types, so f works on a copy whose fields are then written
      // back. If f sets only retry, the other four return unchanged. The braces fill ProxyLoss by
      // position, so a new field must go into this list in declaration order and into the
      // assignments below, or f's change to it is lost.
      ProxyLoss l{g.network_lost, g.retry, g.interface_lost, g.interface_error, g.monitor_error};
      f(l);
      g.network_lost = l.network_lost;
      g.retry = l.retry;
      g.interface_lost = l.interface_lost;
      g.interface_error = l.interface_error;
      g.monitor_error = l.monitor_error;
    });
  }
  void ClearProxyNetworkLoss() override {
    if (s_.network_state) s_.network_state->ClearProxyNetworkLoss();
  }
  std::string CurrentNetworkError() override {
    if (!s_.network_state) return {};
    // The Locked call expects mu to be held already, so it is taken here and not inside.
    std::lock_guard lock(s_.mu);
    return s_.network_state->currentNetworkErrorLocked();
  }

  guest::environment::Preferences PreferencesCopy() override {
    // Returned by value, so the caller reads a snapshot that later writes do not touch, and mu is
    // free again by then.
    std::lock_guard lock(s_.mu);
    return s_.preferences;
  }
  void StorePreferences(const guest::environment::Preferences& p) override {
    // Replaces the server's copy in memory only; a change that should pass through the preferences
    // writer takes UpdatePreferences.
    std::lock_guard lock(s_.mu);
    s_.preferences = p;
  }
  // The service's one preferences writer.
  base::Error UpdatePreferences(const std::function<void(guest::environment::Preferences&)>& change) override {
    return guest::environment::Writer().Update(s_.RuntimeHost(), change);
  }

  std::pair<bool, std::string> HealthLook() override {
    if (s_.network_state) return s_.network_state->ProxyHealthLook();
    return network::proxy::Service::HealthLook();
  }
  void RecordHealthFailure(std::string_view text) override {
    if (s_.network_state) s_.network_state->RecordProxyHealthFailure(text);
  }
  bool ObserveCoreForRecovery(const base::Context& ctx, const std::string& fingerprint, bool ready,
                              std::string_view reason) override {
    if (!s_.network_state) return false;
    return s_.network_state->ObserveCoreForRecoveryForReason(ctx, fingerprint, ready, reason);
  }

  // The check before use, set once the settings are made.
  std::weak_ptr<network::proxy::ProxyBindingCheck> binding_check;

 private:
  Server& s_;
};

// The client of subscription downloads: the host's own network, or the
// egress dialer through the applied core.
base::Result<std::shared_ptr<web::Client>> SubscriptionClient(network::proxy::Service& s, bool host_download) {
  // Loaded anew on each call, so a client follows the configuration file as it is now.
  base::Result<guest::environment::Config> config = network::netconfig::Load(s.ConfigPath());
  if (!config) return base::Fail(config.error());
  // Decided before the managed proxy is required, so a host download also works while no proxy
  // core is applied, for instance to fetch the first subscription.
  if (host_download) return network::proxy::BootstrapClientWith(network::netconfig::BootstrapEndpoints(*config));
  // A failure ends the call here: a download meant for the core does not fall back to the host's
  // own network.
  if (base::Error e = network::netconfig::RequireManagedProxy(*config, s.ConfigDir(), network::proxy::AppliedCheck))
    return base::Fail(e);
  base::Result<std::shared_ptr<network::egress::Egress>> dialer = network::egress::Egress::New(*config);
  if (!dialer) return base::Fail(dialer.error());
  return network::proxy::SubscriptionClientOver((*dialer)->Transport());
}

}  // namespace

// The order of construction matters. The service comes first, since the other parts are built on
// it, and the binding check precedes the interface watch that receives it. They are handed the
// service itself, not a shared pointer, so the ProxySettings object has to keep it alive for them.
std::shared_ptr<ProxySettings> MakeProxySettings(Server& s) {
  // This hook and the next are reached through functions of the proxy area, not through the
  // settings, so another call simply assigns the same functions again.
  network::proxy::ExitPolicySelector() = network::egress::SelectProxyExitPolicy;
  // The configurations other proxy clients keep on this computer.
  network::proxy::LocalDiscover() = [](const std::string& key) { return network::proxyimport::Discover(key); };
  auto settings = std::make_shared<ProxySettings>();
  auto service = std::make_shared<ServerProxyService>(s);
  settings->service = service;
  settings->binding_check =
      std::make_shared<network::proxy::ProxyBindingCheck>(*settings->service, settings->store_reader);
  // Can only be set now: the check needs the service to be constructed, and the service needs the
  // check for EnsureInterfaceBeforeUse. The concrete type is kept in a local variable because the
  // Service interface lacks this field.
  service->binding_check = settings->binding_check;
  settings->interface_watch = std::make_shared<network::proxy::InterfaceWatch>(
      *settings->service, settings->store_reader, settings->binding_check);
  settings->changes = std::make_shared<network::proxy::ProxyChanges>(*settings->service);
  settings->changes->SetClientFactory(SubscriptionClient);
  // The same token goes to ProxyLocalConfigs in the local-configs route below.
  settings->changes->SetDiscoveryKey(s.token);
  settings->mirrors = std::make_shared<network::proxy::MirrorChoice>(
      *settings->service,
      [](const guest::environment::Config& config) -> base::Result<std::shared_ptr<web::RoundTripper>> {
        // Each call builds its own dialer from the configuration passed in, so no earlier choice
        // of proxy is carried over.
        base::Result<std::shared_ptr<network::egress::Egress>> dialer = network::egress::Egress::New(config);
        if (!dialer) return base::Fail(dialer.error());
        return std::shared_ptr<web::RoundTripper>((*dialer)->Transport({}, false));
      });
  return settings;
}

base::Error RetireLocalProxyCoreAtStart(Server& s) {
  // A short-lived adapter on the stack, so this works before any route is registered and does not
  // need s.proxy_settings.
  ServerProxyService service(s);
  return network::proxy::RetireLocalProxyCore(service, [&s] {
    if (!s.network_state) return;
    // SetProxyNetworkLostLocked expects mu to be held, and the callback takes it itself.
    std::lock_guard lock(s.mu);
    s.network_state->SetProxyNetworkLostLocked(true);
  });
}

// Splits the watch in two: the observation happens during this call, its effect only when the
// returned function runs. That function holds its own share of the settings and a copy of the
// observation, but not ctx, and passes Apply the time at which it runs, not the time of the
// observation.
std::function<void()> ObserveProxyInterfaceStep(Server& s, const base::Context& ctx) {
  std::shared_ptr<ProxySettings> settings = s.proxy_settings;
  // Returns a function that does nothing, not an empty std::function, so the caller can call the
  // result untested.
  if (!settings || ctx.done()) return [] {};
  network::proxy::InterfaceObservation seen = settings->interface_watch->Observe(ctx);
  return [settings, seen] { settings->interface_watch->Apply(seen, std::chrono::system_clock::now()); };
}

void CheckProxyHealthStep(Server& s, const base::Context& ctx) {
  // The local shared pointer keeps the settings alive for the whole step. The null test covers a
  // service outside full mode, and a tick that is already cancelled starts no check.
  std::shared_ptr<ProxySettings> settings = s.proxy_settings;
  if (!settings || ctx.done()) return;
  network::proxy::CheckProxyHealthWith(*settings->service, settings->store_reader, network::proxy::RunningStage);
}

void RefreshProxySubscriptionsStep(Server& s, const base::Context& ctx) {
  std::shared_ptr<ProxySettings> settings = s.proxy_settings;
  // ctx is looked at only here, before the refresh starts; it is not passed on.
  if (!settings || ctx.done()) return;
  settings->changes->RefreshProxySubscriptions(settings->store_reader,
                                               std::chrono::system_clock::now());
}

void RegisterProxyRoutes(Server& s, RouteTable& table) {
  // Registers the same eight patterns as the full mode below, so a route added there belongs in
  // this list too. The early return leaves s.proxy_settings unset, which is what turns the monitor
  // steps above into no-ops.
  if (s.client_only || s.desktop_entry) {
    for (std::string_view p :
         {"GET /api/proxy", "POST /api/proxy/{action}", "GET /api/proxy/local-configs",
          "POST /api/proxy/delay", "GET /api/proxy/connections", "GET /api/proxy/logs",
          "GET /api/host/debian-mirrors", "POST /api/host/debian-mirrors"})
      table.HandleFunc(p, NotBuilt(std::string(kProxyFeature)));
    return;
  }
  std::shared_ptr<ProxySettings> settings = MakeProxySettings(s);
  // Publishes the settings to the monitor steps, which thus share one service, store reader and
  // change state with the handlers below. Each handler also holds its own share.
  s.proxy_settings = settings;
  table.HandleFunc("GET /api/proxy", [settings](web::ResponseWriter& w, web::Request& r) {
    network::proxy::ProxyStatus(*settings->service, w, r);
  });
  table.HandleFunc("POST /api/proxy/{action}", [settings](web::ResponseWriter& w, web::Request& r) {
    network::proxy::ProxyMutation(*settings->service, *settings->changes, w, r);
  });
  // This path fits POST /api/proxy/{action} as well, with "delay" as the action; its own pattern
  // leads to a handler that gets no ProxyChanges.
  table.HandleFunc("POST /api/proxy/delay", [settings](web::ResponseWriter& w, web::Request& r) {
    network::proxy::ProxyDelay(*settings->service, w, r);
  });
  table.HandleFunc("GET /api/proxy/connections",
                   [settings](web::ResponseWriter& w, web::Request& r) {
                     network::proxy::ProxyConnections(*settings->service, w, r);
                   });
  table.HandleFunc("GET /api/proxy/logs", [settings](web::ResponseWriter& w, web::Request& r) {
    network::proxy::ProxyLogs(*settings->service, w, r);
  });
  table.HandleFunc("GET /api/host/debian-mirrors",
                   [settings](web::ResponseWriter& w, web::Request& r) {
                     settings->mirrors->HostDebianMirrors(w, r);
                   });
  table.HandleFunc("POST /api/host/debian-mirrors",
                   [settings](web::ResponseWriter& w, web::Request& r) {
                     settings->mirrors->ChooseDebianMirror(w, r);
                   });
  // Captures the server besides the settings, so the token is read at each request and the server
  // must outlive the route table.
  table.HandleFunc("GET /api/proxy/local-configs",
                   [settings, &s](web::ResponseWriter& w, web::Request& r) {
                     network::proxy::ProxyLocalConfigs(*settings->service, s.token, w, r);
                   });
}

}  // namespace tolv::service::workbench
