#include "internal/workbench/environment_wiring.h"

#include <string>
#include <utility>

#include "internal/remote/gateway.h"
#include "internal/workbench/managed_host.h"
#include "internal/workbench/neighbours.h"
#include "internal/workbench/routes.h"
#include "internal/workbench/server.h"
#include "internal/workbench/sessions.h"

namespace tolv::workbench {

std::shared_ptr<const environment::RoutesEnv> EnvironmentRoutesEnv(Server& s) {
  auto env = std::make_shared<environment::RoutesEnv>();
  env->profile = s.profile;
  env->config_path = s.config_path;
  env->token = s.token;
  env->full_mode = !s.client_only;

  env->mu = &s.mu;
  env->ready = &s.ready;
  env->preferences = &s.preferences;
  env->storage_missing = &s.deleted_storage_missing;
  env->jobs = &s.Jobs();
  env->runner = &s.JobRunner();
  env->runtime = [&s]() -> environment::Runtime& { return s.Runtime(); };
  env->managed_host = [&s] { return StatusManagedHost(s); };
  env->storage_recovery = [&s] { return s.StorageRecoveryStatus(); };
  env->require_storage_ready = [&s] { return s.RequireStorageReady(); };
  env->trusted_view = [&s](const web::Request& r) { return HasTrustedView(s, r); };
  env->connection = [](const web::Request& r) { return remote::RequestConnection(r); };
  env->open_client_share = [&s] {
    const vm::sharing::ClientMounts::OpenShare share = s.client_mounts.OpenProjectShare();
    return environment::OpenClientShare{share.guest_path, share.usable};
  };

  // The network and the other areas: the neighbours of the moment, or what
  // the service does without them.
  auto network = [&s]() -> const NetworkHooks& { return s.Neighbourhood().network; };
  auto areas = [&s]() -> const AreaHooks& { return s.Neighbourhood().areas; };
  env->load_config =
      [network](const std::string& path) -> std::optional<base::Result<NetworkConfig>> {
    const NetworkHooks& n = network();
    if (!n.load) return std::nullopt;
    return n.load(path);
  };
  env->network_status = [network] {
    const NetworkHooks& n = network();
    return n.status ? n.status() : NetworkStatus{};
  };
  env->safety_state_json = [network]() -> std::string {
    const NetworkHooks& n = network();
    return n.safety_state_json ? n.safety_state_json() : "{}";
  };
  env->classify_ip = [network](const base::Context& ctx, const std::string& db,
                               const std::string& ip) -> base::Result<std::string> {
    const NetworkHooks& n = network();
    if (!n.lookup_ip_classification) return base::Fail("no address classification");
    return n.lookup_ip_classification(ctx, db, ip);
  };
  env->check_applied = [network](const NetworkConfig& current,
                                 const environment::SettingsProposal& p) {
    const NetworkHooks& n = network();
    return n.check_applied ? n.check_applied(current, p) : base::Error();
  };
  env->proxy_running = [network](const base::Context& ctx) {
    const NetworkHooks& n = network();
    return n.proxy_running && n.proxy_running(ctx);
  };
  env->ensure_proxy_interface = [network](const base::Context& ctx) {
    const NetworkHooks& n = network();
    return n.ensure_proxy_interface ? n.ensure_proxy_interface(ctx) : base::Error();
  };
  env->finish_location_probe =
      [network](const environment::GateStatus& gate, const base::Error& measurement,
                const environment::SettingsProposal& p, const std::string& location) {
        const NetworkHooks& n = network();
        return n.finish_location_probe ? n.finish_location_probe(gate, measurement, p, location)
                                       : base::Error();
      };
  env->exit_probe_transient = [network](const base::Error& err) {
    const NetworkHooks& n = network();
    return n.exit_probe_transient && n.exit_probe_transient(err);
  };
  env->gate_status = [network]() -> std::optional<environment::GateStatus> {
    const NetworkHooks& n = network();
    return n.gate_status ? n.gate_status() : std::nullopt;
  };
  env->check_dns = [network](const base::Context& ctx) -> base::Result<std::string> {
    const NetworkHooks& n = network();
    if (!n.check_dns) return base::Fail(NotBuiltText("环境状态与设置"));
    return n.check_dns(ctx);
  };
  env->load_dns_options =
      [network](const std::string& path) -> std::optional<base::Result<std::string>> {
    const NetworkHooks& n = network();
    if (!n.load_dns_options) return std::nullopt;
    return n.load_dns_options(path);
  };
  env->revoke_network_now = [network](std::string_view reason, bool pause) {
    const NetworkHooks& n = network();
    if (n.revoke_network_now) (void)n.revoke_network_now(reason, pause);
  };
  env->project_paths = [areas]() -> base::Result<std::vector<std::string>> {
    const AreaHooks& a = areas();
    if (!a.project_paths) return std::vector<std::string>{};
    return a.project_paths();
  };
  env->project_groups = [areas] {
    const AreaHooks& a = areas();
    return a.project_groups ? a.project_groups() : std::vector<std::string>{};
  };
  env->project_share_errors = [areas] {
    const AreaHooks& a = areas();
    return a.project_share_errors ? a.project_share_errors() : std::vector<std::string>{};
  };
  env->host_cli_proof = [areas](const std::string& token) {
    const AreaHooks& a = areas();
    return a.host_cli_proof ? a.host_cli_proof(token) : std::string();
  };
  env->recover_browser_control = [areas] {
    const AreaHooks& a = areas();
    if (a.recover_browser_control) a.recover_browser_control();
  };
  return env;
}

void RegisterEnvironmentRoutes(Server& s, RouteTable& table) {
  for (auto& [pattern, handler] : environment::Routes(EnvironmentRoutesEnv(s))) {
    table.HandleFunc(pattern, std::move(handler));
  }
}

void RequestStop(Server& s, web::ResponseWriter& w, web::Request& r, bool logout) {
  environment::RequestStop(EnvironmentRoutesEnv(s), w, r, logout);
}

}  // namespace tolv::workbench
