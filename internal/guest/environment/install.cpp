#include "internal/guest/environment/install.h"

#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/accounts/workbenchaccount/service_hooks.h"
#include "internal/agents/terminals/host_cli.h"
#include "internal/browser/browser/area.h"
#include "internal/browser/browser/control.h"
#include "internal/files/projects/projects.h"
#include "internal/foundation/serviceapi/account_epoch.h"
#include "internal/foundation/serviceapi/secrets.h"
#include "internal/foundation/serviceapi/stop.h"
#include "internal/foundation/serviceapi/storage_recovery.h"
#include "internal/guest/environment/agent_settings.h"
#include "internal/guest/environment/initialization.h"
#include "internal/guest/environment/routes.h"
#include "internal/guest/environment/runtime.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/network/gate/gate.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/network/netsettings/netsettings.h"
#include "internal/network/proxy/core.h"
#include "internal/network/safety/safety.h"
#include "internal/sharing/folders/client_mounts.h"

namespace tolv::guest::environment {

namespace {

// The workbench account as an initialization write needs it.
class AccountForInitialization final : public InitializationAccount {
 public:
  explicit AccountForInitialization(std::shared_ptr<accounts::workbenchaccount::Account> account)
      : account_(std::move(account)) {}
  std::unique_lock<std::mutex> TryHold() override { return account_->TryHold(); }
  std::optional<base::Context> Epoch() override { return account_->CurrentEpoch(); }
  bool HoldsKey() override { return account_->HoldsKey(); }

 private:
  std::shared_ptr<accounts::workbenchaccount::Account> account_;
};

// The neighbour provided for I, or the one absent form of its kind.
template <class Absent, class I>
I& OrAbsent(const serviceapi::Registry& hood) {
  static Absent absent;
  std::shared_ptr<I> found = hood.Find<I>();
  return found ? *found : absent;
}

// The neighbours as the routes ask them when they run. The service's
// network state takes the place of the gate and the safety monitor; the
// browser area is the browser control when none was given.
struct Hood {
  const serviceapi::Registry* r;

  network::netsettings::Network& Network() const {
    return OrAbsent<network::netsettings::AbsentNetwork, network::netsettings::Network>(*r);
  }
  std::shared_ptr<network::netsettings::GateState> NetworkState() const {
    return r->Find<network::netsettings::GateState>();
  }
  network::gate::Gate& Gate() const {
    if (std::shared_ptr<network::netsettings::GateState> st = NetworkState()) return *st;
    return OrAbsent<network::gate::AbsentGate, network::gate::Gate>(*r);
  }
  network::safety::Safety& Safety() const {
    if (std::shared_ptr<network::netsettings::GateState> st = NetworkState()) return *st;
    return OrAbsent<network::safety::AbsentSafety, network::safety::Safety>(*r);
  }
  network::proxy::Core& ProxyCore() const {
    return OrAbsent<network::proxy::AbsentCore, network::proxy::Core>(*r);
  }
  files::projects::Projects& Projects() const {
    return OrAbsent<files::projects::AbsentProjects, files::projects::Projects>(*r);
  }
  browser::browser::Control& BrowserControl() const {
    if (std::shared_ptr<browser::browser::Control> c = r->Find<browser::browser::Control>()) return *c;
    if (std::shared_ptr<browser::browser::Area> a = r->Find<browser::browser::Area>()) return *a;
    static browser::browser::AbsentControl absent;
    return absent;
  }
  environment::Runtime& Rt() const { return r->Get<environment::Runtime>(); }
};

}  // namespace

base::Error Install(serviceapi::Service& s) {
  const Hood hood{&s.neighbours};
  const serviceapi::Registry* reg = &s.neighbours;
  serviceapi::Lifetime* life = &s.lifetime;
  serviceapi::Environment* environment = &s.environment;
  serviceapi::Sessions* sessions = &s.sessions;
  const serviceapi::Facts* facts = &s.facts;

  auto env = std::make_shared<RoutesEnv>();
  env->close_terminals = [reg] {
    if (std::shared_ptr<serviceapi::BeforeStop> b = reg->Find<serviceapi::BeforeStop>()) b->CloseTerminals();
  };
  env->profile = facts->profile;
  env->config_path = facts->config_path;
  if (std::shared_ptr<serviceapi::Secrets> secrets = reg->Find<serviceapi::Secrets>()) {
    env->token = secrets->controller_token;
  }
  env->full_mode = !facts->client_only;

  env->mu = &life->Lock();
  env->op = &life->OperationLock();
  env->closing = [life] { return life->Closing(); };
  env->publish_browser_home = [life, reg](const std::string& url) {
    std::shared_ptr<Preferences> record = reg->Find<Preferences>();
    if (!record) return;
    std::lock_guard lock(life->Lock());
    record->browser_home_url = url;
  };
  RoutesEnv* plain = env.get();
  env->save_browser_home = [reg, plain](web::ResponseWriter& w, web::Request& r, const std::string& url) {
    if (std::shared_ptr<browser::browser::Area> area = reg->Find<browser::browser::Area>()) {
      return area->SaveBrowserHome(w, r, url);
    }
    SaveBrowserHome(*plain, w, url);
  };
  env->ready = [life] { return life->ReadyLocked(); };
  // The service's record, which it provides before any area installs; a
  // service without one shows the defaults.
  static const Preferences kDefaults = DefaultPreferences();
  std::shared_ptr<Preferences> preferences = reg->Find<Preferences>();
  env->preferences = preferences ? preferences.get() : &kDefaults;
  env->storage_missing = [reg] {
    std::shared_ptr<serviceapi::StorageRecovery> r = reg->Find<serviceapi::StorageRecovery>();
    return r && r->DeletedStorageMissingLocked();
  };
  env->jobs = &s.jobs;
  env->runner = &s.job_runner;
  env->runtime = [hood]() -> Runtime& { return hood.Rt(); };
  // The status report's managed_host: the loaded configuration's answer,
  // and false when the configuration does not load.
  env->managed_host = [hood, facts, environment] {
    auto config = hood.Network().Load(facts->config_path);
    return config && *config && environment->ManagedHost();
  };
  env->storage_recovery = [environment] { return environment->StorageRecoveryStatus(); };
  env->require_storage_ready = [environment] { return environment->RequireStorageReady(); };
  env->fail_storage_recovery = [reg](const base::Error& err) {
    if (std::shared_ptr<serviceapi::StorageRecovery> r = reg->Find<serviceapi::StorageRecovery>()) r->Fail(err);
    return err;
  };
  env->clear_storage_recovery = [reg] {
    if (std::shared_ptr<serviceapi::StorageRecovery> r = reg->Find<serviceapi::StorageRecovery>()) r->ClearFailure();
  };
  env->note_deleted_storage = [reg](const base::Error& err) {
    if (std::shared_ptr<serviceapi::StorageRecovery> r = reg->Find<serviceapi::StorageRecovery>()) {
      r->NoteDeletedStorage(err);
    }
  };
  env->trusted_view = [sessions](const web::Request& r) { return sessions->TrustedView(r); };
  env->initialization_account = [reg]() -> std::shared_ptr<InitializationAccount> {
    std::shared_ptr<accounts::workbenchaccount::Account> account =
        reg->Find<accounts::workbenchaccount::Account>();
    if (!account) return nullptr;
    return std::make_shared<AccountForInitialization>(std::move(account));
  };
  env->request_epoch = [](const web::Request& r) -> std::optional<base::Context> {
    const std::any* epoch = r.ctx.value(serviceapi::AccountEpochKey());
    if (epoch == nullptr) return std::nullopt;
    if (const auto* ctx = std::any_cast<base::Context>(epoch)) return *ctx;
    return std::nullopt;
  };
  env->initialization_pending = [reg, hood]() -> base::Result<bool> {
    std::shared_ptr<Host> host = reg->Find<Host>();
    if (!host) return false;
    return InitializationPending(*host, hood.Rt());
  };
  env->connection = [](const web::Request& r) { return hosts::remote::RequestConnection(r); };
  env->open_client_share = [reg] {
    std::shared_ptr<sharing::folders::ClientMounts> mounts = reg->Find<sharing::folders::ClientMounts>();
    if (!mounts) return OpenClientShare{};
    const sharing::folders::ClientMounts::OpenShare share = mounts->OpenProjectShare();
    return OpenClientShare{share.guest_path, share.usable};
  };

  // The network and the other areas: the neighbours of the moment, or what
  // the service does without them.
  env->load_config = [hood](const std::string& path) { return hood.Network().Load(path); };
  env->network_status = [hood] { return hood.Gate().Status(); };
  env->desktop_catalog_revision = [environment] { return environment->DesktopCatalogRevision(); };
  env->safety_state_json = [hood] { return hood.Safety().StateJSON(); };
  env->classify_ip = [hood](const base::Context& ctx, const std::string& db, const std::string& ip) {
    return hood.Network().LookupIPClassification(ctx, db, ip);
  };
  env->check_applied = [hood](const NetworkConfig& current, const SettingsProposal& p) {
    return hood.Network().CheckApplied(current, p);
  };
  env->proxy_running = [hood](const base::Context& ctx) { return hood.ProxyCore().Running(ctx); };
  env->ensure_proxy_interface = [hood](const base::Context& ctx) {
    return hood.ProxyCore().EnsureInterface(ctx);
  };
  // With the service's network state, the probe is applied to it.
  env->finish_location_probe = [hood](const base::Context& ctx, const GateStatus& gate,
                                      const base::Error& measurement, const SettingsProposal& p,
                                      const std::string& location) {
    if (std::shared_ptr<network::netsettings::GateState> st = hood.NetworkState())
      return st->FinishProposalProbe(ctx, gate, measurement, p, location);
    return hood.Network().FinishLocationProbe(gate, measurement, p, location);
  };
  env->exit_probe_transient = [hood](const base::Error& err) {
    return hood.Network().ExitProbeTransient(err);
  };
  env->gate_status = [hood] { return hood.Gate().GateStatusLocked(); };
  // Verified only while the gate's status is open under a report that
  // authorizes this configuration's run now: the service's own picture of
  // the gate, or the network's answer without a network state.
  env->network_verified = [hood, facts, life] {
    auto config = hood.Network().LoadConfig(facts->config_path);
    if (!config || !*config) return false;
    std::shared_ptr<network::netsettings::GateState> st = hood.NetworkState();
    if (!st) return hood.Network().GateAuthorizesRun(**config).value_or(false);
    std::optional<network::gate::GateStatus> gate;
    {
      std::lock_guard lock(life->Lock());
      gate = st->SafetyLocked().gate;
    }
    return gate && network::netsettings::StatusAuthorizesRun(*gate, (*config)->Fingerprint(),
                                                             network::netsettings::Clock::now());
  };
  env->check_dns = [hood, facts](const base::Context& ctx, const SettingsProposal& p) {
    return hood.Network().CheckDNS(ctx, facts->profile, facts->config_path, p);
  };
  env->load_dns_options = [hood](const std::string& path) { return hood.Network().LoadDNSOptions(path); };
  env->revoke_network_now = [hood](std::string_view reason, bool pause) {
    (void)hood.Gate().RevokeNetworkNow(reason, pause);
  };
  env->project_paths = [hood] { return hood.Projects().Paths(); };
  env->project_groups = [hood] { return hood.Projects().Groups(); };
  env->project_share_errors = [hood] { return hood.Projects().ShareErrors(); };
  env->host_cli_proof = [](const std::string& token) { return agents::terminals::HostCLIProof(token); };
  env->recover_browser_control = [hood] { return hood.BrowserControl().Recover(); };

  std::shared_ptr<const RoutesEnv> view = env;
  (void)s.neighbours.Provide<accounts::workbenchaccount::EnvironmentStop>(
      std::make_shared<accounts::workbenchaccount::EnvironmentStop>(accounts::workbenchaccount::EnvironmentStop{
          [view](web::ResponseWriter& w, web::Request& r, bool logout) { RequestStop(view, w, r, logout); }}));
  (void)s.neighbours.Provide<const RoutesEnv>(view);
  for (auto& [pattern, handler] : Routes(view)) s.routes.Handle(pattern, std::move(handler));
  return {};
}

}  // namespace tolv::guest::environment
