#include "internal/network/proxy/install.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/foundation/jobs/answer.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/serviceapi/secrets.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/network/egress/egress.h"
#include "internal/network/egress/exit_policy_choice.h"
#include "internal/network/gate/gate.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/network/netsettings/netsettings.h"
#include "internal/network/proxy/api_mutation.h"
#include "internal/network/proxy/api_status.h"
#include "internal/network/proxy/applied.h"
#include "internal/network/proxy/binding_watch.h"
#include "internal/network/proxy/change_jobs.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/proxy/core.h"
#include "internal/network/proxy/diagnostics_routes.h"
#include "internal/network/proxy/health.h"
#include "internal/network/proxy/local_configs.h"
#include "internal/network/proxy/mirrors.h"
#include "internal/network/proxy/service.h"
#include "internal/network/proxy/subscription.h"
#include "internal/network/proxyimport/discover.h"

namespace tolv::network::proxy {

namespace {

constexpr std::string_view kProxyFeature = "代理与网络设置";

// The proxy area's view of the service: its job slot and lifetime, the
// environment runtime, and the network state, network, gate and preferences
// the registry holds, each looked up when it is asked.
class InstalledService final : public Service {
 public:
  explicit InstalledService(serviceapi::Service& s)
      : life_(s.lifetime),
        sessions_(s.sessions),
        hood_(s.neighbours),
        manager_(s.jobs),
        runner_(s.job_runner),
        profile_(s.facts.profile),
        config_path_(s.facts.config_path) {}

  std::string ConfigDir() override { return profile_; }
  std::string ConfigPath() override { return config_path_; }
  base::Context Lifetime() override { return life_.Context(); }
  base::Context Operation() override { return runner_.OperationContext(); }

  void LaunchRequest(web::ResponseWriter& w, web::Request& r, std::string_view kind,
                     std::function<base::Error()> body) override {
    jobs::AnswerSubmission(
        w, runner_.Submit(jobs::RequestInitiator(true, r.header.Get("X-Tolv-Initiator"), r.path),
                          kind, "", std::move(body)));
  }
  base::Error SubmitJob(std::string_view kind, std::function<base::Error()> body) override {
    base::Result<jobs::Job> j = runner_.Submit(kind, std::move(body));
    return j ? base::Error{} : j.error();
  }
  void SetMessage(std::string_view text) override { runner_.SetMessage(text); }
  void SettingsSaved() override {
    if (std::shared_ptr<jobs::Execution> e = manager_.CurrentExecution()) e->SettingsSaved();
  }
  jobs::Job JobSnapshot() override { return manager_.Snapshot(); }

  bool VMRunning() override { return Runtime().VMRunning(life_.Context()); }
  base::Error StopEnvironment(const base::Context& ctx) override {
    return Runtime().StopEnvironment(ctx);
  }
  base::Error StartEnvironmentDisk(const base::Context& ctx) override {
    return Runtime().StartEnvironmentDisk(ctx, guest::environment::StartOptions{});
  }

  uint64_t PauseVersion() override { return Gate().PauseVersion(); }
  bool NetworkPaused() override { return Gate().NetworkPaused(); }
  base::Error RevokeNetworkNow(std::string_view reason) override {
    return Gate().RevokeNetworkNow(reason, false);
  }
  base::Error ResumeNetworkIntentAt(uint64_t pause_version) override {
    return Gate().ResumeNetworkIntentAt(pause_version);
  }
  base::Result<gate::GateClient> GateClient() override {
    if (std::shared_ptr<netsettings::GateState> state = State()) return state->gateClient();
    return Service::GateClient();
  }
  void PublishGate(const gate::GateStatus& status) override {
    if (std::shared_ptr<netsettings::GateState> state = State()) state->publishGate(status);
  }
  bool ResetAfterCoreStart() override {
    if (std::shared_ptr<netsettings::GateState> state = State()) return state->ResetAfterProxyApply();
    return NetworkPaused();
  }
  // The network state's own check when it has one, else the network's.
  base::Error RunSafetyCheck(const base::Context& ctx) override {
    if (std::shared_ptr<netsettings::GateState> state = State())
      if (const netsettings::SafetyCheckRun& run = state->SafetyCheckRunner()) return run(ctx);
    return Network().RunSafetyCheck(ctx);
  }
  bool HasTrustedView(const web::Request& r) override { return sessions_.TrustedView(r); }

  base::Error EnsureInterfaceBeforeUse(const base::Context& ctx) override {
    std::shared_ptr<ProxyBindingCheck> check = binding_check.lock();
    return check ? check->EnsureBeforeUse(ctx) : base::Error{};
  }
  base::Result<Activity> BeginActivity() override {
    base::Result<serviceapi::Activity> a = life_.BeginActivity(life_.Context());
    if (!a) return base::Fail(a.error());
    return Activity{a->ctx, a->end};
  }
  std::unique_lock<std::mutex> TryOperationLock() override {
    return std::unique_lock<std::mutex>(life_.OperationLock(), std::try_to_lock);
  }
  void UpdateProxyLoss(const std::function<void(ProxyLoss&)>& f) override {
    std::shared_ptr<netsettings::GateState> state = State();
    if (!state) return Service::UpdateProxyLoss(f);
    state->UpdateProxyLoss([&f](netsettings::GateState::ProxyLossFields& g) {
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
    if (std::shared_ptr<netsettings::GateState> state = State()) state->ClearProxyNetworkLoss();
  }
  std::string CurrentNetworkError() override {
    std::shared_ptr<netsettings::GateState> state = State();
    if (!state) return {};
    std::lock_guard lock(life_.Lock());
    return state->currentNetworkErrorLocked();
  }

  guest::environment::Preferences PreferencesCopy() override {
    if (std::shared_ptr<guest::environment::ServicePreferences> p = Preferences()) return p->Copy();
    return Service::PreferencesCopy();
  }
  void StorePreferences(const guest::environment::Preferences& p) override {
    std::shared_ptr<guest::environment::ServicePreferences> prefs = Preferences();
    if (!prefs) return;
    std::lock_guard lock(life_.Lock());
    prefs->Locked() = p;
  }
  // The service's one preferences writer.
  base::Error UpdatePreferences(const std::function<void(guest::environment::Preferences&)>& change) override {
    if (std::shared_ptr<guest::environment::ServicePreferences> p = Preferences()) return p->Update(change);
    return Service::UpdatePreferences(change);
  }

  std::pair<bool, std::string> HealthLook() override {
    if (std::shared_ptr<netsettings::GateState> state = State()) return state->ProxyHealthLook();
    return Service::HealthLook();
  }
  void RecordHealthFailure(std::string_view text) override {
    if (std::shared_ptr<netsettings::GateState> state = State()) state->RecordProxyHealthFailure(text);
  }
  bool ObserveCoreForRecovery(const base::Context& ctx, const std::string& fingerprint, bool ready,
                              std::string_view reason) override {
    std::shared_ptr<netsettings::GateState> state = State();
    if (!state) return false;
    return state->ObserveCoreForRecoveryForReason(ctx, fingerprint, ready, reason);
  }

  // The check before use, set once the settings are made.
  std::weak_ptr<ProxyBindingCheck> binding_check;

 private:
  guest::environment::Runtime& Runtime() const { return hood_.Get<guest::environment::Runtime>(); }
  std::shared_ptr<netsettings::GateState> State() const { return hood_.Find<netsettings::GateState>(); }
  std::shared_ptr<guest::environment::ServicePreferences> Preferences() const {
    return hood_.Find<guest::environment::ServicePreferences>();
  }
  // The network state when there is one (it is the gate then), else the
  // gate the service was given, else none.
  gate::Gate& Gate() const {
    static gate::AbsentGate absent;
    // The registry keeps what it holds for the service's life.
    if (std::shared_ptr<netsettings::GateState> state = State()) return *state;
    if (std::shared_ptr<gate::Gate> g = hood_.Find<gate::Gate>()) return *g;
    return absent;
  }
  netsettings::Network& Network() const {
    static netsettings::AbsentNetwork absent;
    std::shared_ptr<netsettings::Network> n = hood_.Find<netsettings::Network>();
    return n ? *n : absent;
  }

  serviceapi::Lifetime& life_;
  serviceapi::Sessions& sessions_;
  serviceapi::Registry& hood_;
  jobs::Manager& manager_;
  jobs::Runner& runner_;
  const std::string profile_;
  const std::string config_path_;
};

// The client of subscription downloads: the host's own network, or the
// egress dialer through the applied core.
base::Result<std::shared_ptr<web::Client>> SubscriptionClient(Service& s, bool host_download) {
  base::Result<guest::environment::Config> config = netconfig::Load(s.ConfigPath());
  if (!config) return base::Fail(config.error());
  if (host_download) return BootstrapClientWith(netconfig::BootstrapEndpoints(*config));
  if (base::Error e = netconfig::RequireManagedProxy(*config, s.ConfigDir(), AppliedCheck))
    return base::Fail(e);
  base::Result<std::shared_ptr<egress::Egress>> dialer = egress::Egress::New(*config);
  if (!dialer) return base::Fail(dialer.error());
  return SubscriptionClientOver((*dialer)->Transport());
}

// The proxy settings over the service; key: the secret of local
// configurations' ids.
std::shared_ptr<ProxySettings> MakeProxySettings(serviceapi::Service& s, const std::string& key) {
  ExitPolicySelector() = egress::SelectProxyExitPolicy;
  // The configurations other proxy clients keep on this computer.
  LocalDiscover() = [](const std::string& k) { return proxyimport::Discover(k); };
  auto settings = std::make_shared<ProxySettings>();
  auto service = std::make_shared<InstalledService>(s);
  settings->service = service;
  settings->binding_check = std::make_shared<ProxyBindingCheck>(*settings->service, settings->store_reader);
  service->binding_check = settings->binding_check;
  settings->interface_watch = std::make_shared<InterfaceWatch>(*settings->service, settings->store_reader,
                                                               settings->binding_check);
  settings->changes = std::make_shared<ProxyChanges>(*settings->service);
  settings->changes->SetClientFactory(SubscriptionClient);
  settings->changes->SetDiscoveryKey(key);
  settings->mirrors = std::make_shared<MirrorChoice>(
      *settings->service,
      [](const guest::environment::Config& config) -> base::Result<std::shared_ptr<web::RoundTripper>> {
        base::Result<std::shared_ptr<egress::Egress>> dialer = egress::Egress::New(config);
        if (!dialer) return base::Fail(dialer.error());
        return std::shared_ptr<web::RoundTripper>((*dialer)->Transport({}, false));
      });
  return settings;
}

// The start's view of the service, for the retirement alone.
class StartService final : public Service {
 public:
  explicit StartService(StartView view) : v_(std::move(view)) {}
  std::string ConfigDir() override { return v_.config_dir; }
  std::string ConfigPath() override { return {}; }
  bool VMRunning() override { return v_.vm_running && v_.vm_running(); }
  base::Error RevokeNetworkNow(std::string_view reason) override {
    return v_.revoke_network_now ? v_.revoke_network_now(reason) : base::Error{};
  }

 private:
  StartView v_;
};

}  // namespace

base::Error RetireLocalProxyCoreAtStart(StartView view) {
  std::function<void()> lost = view.lost;
  StartService service(std::move(view));
  return RetireLocalProxyCore(service, [&lost] {
    if (lost) lost();
  });
}

std::function<void()> ObserveProxyInterfaceStep(const std::shared_ptr<ProxySettings>& settings,
                                                const base::Context& ctx) {
  if (!settings || ctx.done()) return [] {};
  InterfaceObservation seen = settings->interface_watch->Observe(ctx);
  return [settings, seen] { settings->interface_watch->Apply(seen, std::chrono::system_clock::now()); };
}

void CheckProxyHealthStep(const std::shared_ptr<ProxySettings>& settings, const base::Context& ctx) {
  if (!settings || ctx.done()) return;
  CheckProxyHealthWith(*settings->service, settings->store_reader, RunningStage);
}

void RefreshProxySubscriptionsStep(const std::shared_ptr<ProxySettings>& settings,
                                   const base::Context& ctx) {
  if (!settings || ctx.done()) return;
  settings->changes->RefreshProxySubscriptions(settings->store_reader, std::chrono::system_clock::now());
}

base::Error Install(serviceapi::Service& s) {
  if (s.facts.client_only || s.facts.desktop_entry) {
    for (std::string_view p :
         {"GET /api/proxy", "POST /api/proxy/{action}", "GET /api/proxy/local-configs",
          "POST /api/proxy/delay", "GET /api/proxy/connections", "GET /api/proxy/logs",
          "GET /api/host/debian-mirrors", "POST /api/host/debian-mirrors"})
      s.routes.Handle(p, [](web::ResponseWriter& w, web::Request&) { webjson::NotBuilt(w, kProxyFeature); });
    return {};
  }
  std::shared_ptr<serviceapi::Secrets> secrets = s.neighbours.Find<serviceapi::Secrets>();
  const std::string key = secrets ? secrets->controller_token : std::string();
  std::shared_ptr<ProxySettings> settings = MakeProxySettings(s, key);
  if (base::Error err = s.neighbours.Provide<ProxySettings>(settings)) return err;
  s.routes.Handle("GET /api/proxy", [settings](web::ResponseWriter& w, web::Request& r) {
    ProxyStatus(*settings->service, w, r);
  });
  s.routes.Handle("POST /api/proxy/{action}", [settings](web::ResponseWriter& w, web::Request& r) {
    ProxyMutation(*settings->service, *settings->changes, w, r);
  });
  s.routes.Handle("POST /api/proxy/delay", [settings](web::ResponseWriter& w, web::Request& r) {
    ProxyDelay(*settings->service, w, r);
  });
  s.routes.Handle("GET /api/proxy/connections", [settings](web::ResponseWriter& w, web::Request& r) {
    ProxyConnections(*settings->service, w, r);
  });
  s.routes.Handle("GET /api/proxy/logs", [settings](web::ResponseWriter& w, web::Request& r) {
    ProxyLogs(*settings->service, w, r);
  });
  s.routes.Handle("GET /api/host/debian-mirrors", [settings](web::ResponseWriter& w, web::Request& r) {
    settings->mirrors->HostDebianMirrors(w, r);
  });
  s.routes.Handle("POST /api/host/debian-mirrors", [settings](web::ResponseWriter& w, web::Request& r) {
    settings->mirrors->ChooseDebianMirror(w, r);
  });
  s.routes.Handle("GET /api/proxy/local-configs", [settings, key](web::ResponseWriter& w, web::Request& r) {
    ProxyLocalConfigs(*settings->service, key, w, r);
  });
  return {};
}

}  // namespace tolv::network::proxy
