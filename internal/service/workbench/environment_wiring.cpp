#include "internal/service/workbench/environment_wiring.h"
#include "internal/accounts/workbenchaccount/service_hooks.h"

#include <any>
#include <optional>
#include <string>
#include <utility>

#include "internal/browser/browser/area.h"
#include "internal/guest/environment/agent_settings.h"
#include "internal/guest/environment/initialization.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/hosts/remote/gateway.h"
#include "internal/agents/terminals/host_cli.h"
#include "internal/foundation/serviceapi/stop.h"
#include "internal/service/workbench/managed_host.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/server.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {

namespace {

// The workbench account as an initialization write needs it.
class AccountForInitialization final : public guest::environment::InitializationAccount {
 public:
  explicit AccountForInitialization(std::shared_ptr<Account> account)
      : account_(std::move(account)) {}
  std::unique_lock<std::mutex> TryHold() override { return account_->TryHold(); }
  std::optional<base::Context> Epoch() override { return account_->CurrentEpoch(); }
  bool HoldsKey() override { return account_->HoldsKey(); }

 private:
  std::shared_ptr<Account> account_;
};

}  // namespace

std::shared_ptr<const guest::environment::RoutesEnv> EnvironmentRoutesEnv(Server& s) {
  auto env = std::make_shared<guest::environment::RoutesEnv>();
  env->close_terminals = [sp = &s] {
    if (auto before = sp->registry.Find<serviceapi::BeforeStop>()) before->CloseTerminals();
  };
  env->profile = s.profile;
  env->config_path = s.config_path;
  env->token = s.token;
  env->full_mode = !s.client_only;

  env->mu = &s.mu;
  env->op = &s.op;
  env->closing = [&s] { return s.Closing(); };
  env->publish_browser_home = [&s](const std::string& url) {
    std::lock_guard lock(s.mu);
    s.preferences.browser_home_url = url;
  };
  guest::environment::RoutesEnv* plain = env.get();
  env->save_browser_home = [&s, plain](web::ResponseWriter& w, web::Request& r, const std::string& url) {
    if (s.browser_area) return s.browser_area->SaveBrowserHome(w, r, url);
    guest::environment::SaveBrowserHome(*plain, w, url);
  };
  env->ready = &s.ready;
  env->preferences = &s.preferences;
  env->storage_missing = &s.deleted_storage_missing;
  env->jobs = &s.Jobs();
  env->runner = &s.JobRunner();
  env->runtime = [&s]() -> guest::environment::Runtime& { return s.Runtime(); };
  env->managed_host = [&s] { return StatusManagedHost(s); };
  env->storage_recovery = [&s] { return s.StorageRecoveryStatus(); };
  env->require_storage_ready = [&s] { return s.RequireStorageReady(); };
  env->fail_storage_recovery = [&s](const base::Error& err) {
    s.FailStorageRecovery(err);
    return err;
  };
  env->clear_storage_recovery = [&s] { s.ClearStorageRecovery(); };
  env->note_deleted_storage = [&s](const base::Error& err) { s.NoteDeletedStorage(err); };
  env->trusted_view = [&s](const web::Request& r) { return HasTrustedView(s, r); };
  env->initialization_account = [&s]() -> std::shared_ptr<guest::environment::InitializationAccount> {
    std::shared_ptr<Account> account = s.registry.Find<Account>();
    if (!account) return nullptr;
    return std::make_shared<AccountForInitialization>(std::move(account));
  };
  env->request_epoch = [](const web::Request& r) -> std::optional<base::Context> {
    const std::any* epoch = r.ctx.value(AccountEpochKey());
    if (epoch == nullptr) return std::nullopt;
    if (const auto* ctx = std::any_cast<base::Context>(epoch)) return *ctx;
    return std::nullopt;
  };
  env->initialization_pending = [&s]() -> base::Result<bool> {
    return guest::environment::InitializationPending(s.RuntimeHost(), s.Runtime());
  };
  env->connection = [](const web::Request& r) { return hosts::remote::RequestConnection(r); };
  env->open_client_share = [&s] {
    const sharing::folders::ClientMounts::OpenShare share = s.client_mounts.OpenProjectShare();
    return guest::environment::OpenClientShare{share.guest_path, share.usable};
  };

  // The network and the other areas: the neighbours of the moment, or what
  // the service does without them.
  env->load_config = [&s](const std::string& path) { return s.Network().Load(path); };
  env->network_status = [&s] { return s.Gate().Status(); };
  env->desktop_catalog_revision = [&s] { return s.desktop_catalog_revision.load(); };
  env->safety_state_json = [&s] { return s.Safety().StateJSON(); };
  env->classify_ip = [&s](const base::Context& ctx, const std::string& db, const std::string& ip) {
    return s.Network().LookupIPClassification(ctx, db, ip);
  };
  env->check_applied = [&s](const NetworkConfig& current, const guest::environment::SettingsProposal& p) {
    return s.Network().CheckApplied(current, p);
  };
  env->proxy_running = [&s](const base::Context& ctx) { return s.ProxyCore().Running(ctx); };
  env->ensure_proxy_interface = [&s](const base::Context& ctx) {
    return s.ProxyCore().EnsureInterface(ctx);
  };
  // With the service's network state, the probe is applied to it.
  env->finish_location_probe =
      [&s](const base::Context& ctx, const guest::environment::GateStatus& gate,
           const base::Error& measurement, const guest::environment::SettingsProposal& p,
           const std::string& location) {
        if (s.network_state)
          return s.network_state->FinishProposalProbe(ctx, gate, measurement, p, location);
        return s.Network().FinishLocationProbe(gate, measurement, p, location);
      };
  env->exit_probe_transient = [&s](const base::Error& err) {
    return s.Network().ExitProbeTransient(err);
  };
  env->gate_status = [&s] { return s.Gate().GateStatusLocked(); };
  // Verified only while the gate's status is open under a report that
  // authorizes this configuration's run now: the service's own picture of
  // the gate, or the network's answer without a network state.
  env->network_verified = [&s] {
    auto config = s.Network().LoadConfig(s.config_path);
    if (!config || !*config) return false;
    if (!s.network_state) return s.Network().GateAuthorizesRun(**config).value_or(false);
    std::optional<network::gate::GateStatus> gate;
    {
      std::lock_guard lock(s.mu);
      gate = s.network_state->SafetyLocked().gate;
    }
    return gate && network::netsettings::StatusAuthorizesRun(*gate, (*config)->Fingerprint(),
                                                network::netsettings::Clock::now());
  };
  env->check_dns = [&s](const base::Context& ctx, const guest::environment::SettingsProposal& p) {
    return s.Network().CheckDNS(ctx, s.profile, s.config_path, p);
  };
  env->load_dns_options = [&s](const std::string& path) {
    return s.Network().LoadDNSOptions(path);
  };
  env->revoke_network_now = [&s](std::string_view reason, bool pause) {
    (void)s.Gate().RevokeNetworkNow(reason, pause);
  };
  env->project_paths = [&s] { return s.Projects().Paths(); };
  env->project_groups = [&s] { return s.Projects().Groups(); };
  env->project_share_errors = [&s] { return s.Projects().ShareErrors(); };
  env->host_cli_proof = [](const std::string& token) { return agents::terminals::HostCLIProof(token); };
  env->recover_browser_control = [&s] { return s.BrowserControl().Recover(); };
  return env;
}

void RegisterEnvironmentRoutes(Server& s, RouteTable& table) {
  (void)s.registry.Provide<accounts::workbenchaccount::EnvironmentStop>(
      std::make_shared<accounts::workbenchaccount::EnvironmentStop>(accounts::workbenchaccount::EnvironmentStop{
          [&s](web::ResponseWriter& w, web::Request& r, bool logout) { RequestStop(s, w, r, logout); }}));
  std::shared_ptr<const guest::environment::RoutesEnv> env = EnvironmentRoutesEnv(s);
  (void)s.registry.Provide<const guest::environment::RoutesEnv>(env);
  for (auto& [pattern, handler] : guest::environment::Routes(env)) {
    table.HandleFunc(pattern, std::move(handler));
  }
}

void RequestStop(Server& s, web::ResponseWriter& w, web::Request& r, bool logout) {
  guest::environment::RequestStop(EnvironmentRoutesEnv(s), w, r, logout);
}

}  // namespace tolv::service::workbench
