#include "internal/service/workbench/account_network_wiring.h"

#include <optional>

#include "internal/network/accountnet/links.h"
#include "internal/network/accountnet/routing.h"
#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/guest/environment/exit_location.h"
#include "internal/guest/environment/records.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/network/gate/client.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/store.h"
#include "internal/service/workbench/managed_host.h"

namespace tolv::service::workbench {

namespace {

// The guest's work user and home, as the guest link names them.
std::pair<std::string, std::string> WorkIdentity(const std::string& profile) {
  std::optional<guest::guestprofile::Profile> p;
  (void)guest::guestprofile::Load(profile, p);
  if (!p || p->username.empty()) return {"tolv", "/home/tolv"};
  return {guest::guestprofile::WorkUser(&*p), guest::guestprofile::WorkHomePath(&*p)};
}

network::accountnet::Core LinksCoreFor(Server& s) {
  Server* sp = &s;
  network::accountnet::Core c;
  c.lifetime = [sp] { return sp->LifetimeContext(); };
  c.container_configured = [sp] { return sp->Runtime().ContainerConfigured(); };
  c.managed_host = [sp] { return IsManagedHost(*sp); };
  c.work_identity = [sp] { return WorkIdentity(sp->profile); };
  c.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  c.ssh_command_with_forwarding = [sp](const std::vector<std::string>& args) {
    return sp->Runtime().SSHCommandWithForwarding(args);
  };
  c.guest = [sp](const base::Context& ctx, const std::string& script) {
    return sp->Runtime().Guest(ctx, script);
  };
  // The gate controller keeps its record in the environment's instance
  // folder, not in the folder of the environment's storage.
  c.open_gate = [sp]() -> base::Error {
    auto client = network::gate::OpenGateClient(guest::environment::InstanceDir(sp->profile));
    return client ? base::Error() : client.error();
  };
  c.prepare_account_node = [sp](const base::Context& ctx, std::string_view node) {
    auto client = network::gate::OpenGateClient(guest::environment::InstanceDir(sp->profile));
    if (!client) return std::pair<std::string, base::Error>("", client.error());
    return client->PrepareAccountNode(ctx, node);
  };
  c.load_store = [sp]() -> base::Error {
    auto store = network::proxy::Load(sp->profile);
    return store ? base::Error() : store.error();
  };
  c.node_endpoint = [sp](std::string_view node) -> base::Error {
    auto store = network::proxy::Load(sp->profile);
    if (!store) return store.error();
    auto endpoint = network::proxy::NodeEndpoint(*store, node);
    return endpoint ? base::Error() : endpoint.error();
  };
  c.warn = [](const std::string& message) {
    eventlog::Log("warn", "account-network", message);
  };
  return c;
}

network::accountnet::RoutingCore RoutingCoreFor(Server& s) {
  Server* sp = &s;
  network::accountnet::RoutingCore r;
  r.managed_host = [sp] { return IsManagedHost(*sp); };
  r.work_identity = [sp] { return WorkIdentity(sp->profile); };
  r.wrap_as_work_user = [sp](const std::string& line) { return sp->Runtime().WrapAsWorkUser(line); };
  r.region_zone = [sp](std::string_view node) { return AccountExitTimeZone(*sp, node); };
  r.account_for_route = [sp](std::string_view id) -> base::Result<accounts::claudeaccounts::ClaudeAccount> {
    if (!sp->claude_accounts) return base::Fail("账号记录已变化，请重新选择账号");
    return sp->claude_accounts->AccountForRoute(id);
  };
  return r;
}

std::shared_ptr<network::accountnet::AccountNetworks> NetworksOf(Server& s) {
  if (!s.account_networks) {
    s.account_networks = std::make_shared<network::accountnet::AccountNetworks>(LinksCoreFor(s));
    (void)s.registry.Provide<network::accountnet::AccountNetworks>(s.account_networks);
  }
  return s.account_networks;
}

}  // namespace

std::string AccountExitTimeZone(Server& s, std::string_view node) {
  bool automatic = false;
  {
    std::lock_guard lock(s.mu);
    automatic = s.preferences.auto_timezone;
  }
  return guest::environment::AccountRegionOverrides(s.profile, node, automatic, false, nullptr).timezone;
}

std::function<base::Result<std::string>(const base::Context& ctx, const std::string& account_id,
                                        const std::string& command)>
AccountCommandRouter(Server& s) {
  std::shared_ptr<network::accountnet::AccountNetworks> nets = NetworksOf(s);
  auto routing = std::make_shared<network::accountnet::Routing>(*nets, RoutingCoreFor(s));
  return [nets, routing](const base::Context& ctx, const std::string& account_id,
                         const std::string& command) {
    return routing->RouteAccountCommand(ctx, account_id, command);
  };
}

std::function<base::Error(const base::Context& ctx, const std::string& account_id,
                          const std::string& node)>
AccountNetworkStarter(Server& s) {
  std::shared_ptr<network::accountnet::AccountNetworks> nets = NetworksOf(s);
  return [nets](const base::Context& ctx, const std::string& account_id, const std::string& node) {
    return nets->EnsureAccountNetwork(ctx, account_id, node);
  };
}

std::function<base::Error(const std::string& login_id, const std::string& node)>
LoginDraftNodeSetter(Server& s) {
  Server* sp = &s;
  std::shared_ptr<network::accountnet::AccountNetworks> nets = NetworksOf(s);
  return [sp, nets](const std::string& login_id, const std::string& node) -> base::Error {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->claude_accounts;
    if (!accounts) return base::Error::New("环境尚未就绪");
    network::accountnet::DraftRegistry registry;
    registry.load = [accounts] { return accounts->Load(); };
    registry.save = [accounts](accounts::claudeaccounts::ClaudeAccountList& list) { return accounts->Save(list); };
    registry.login_active = [accounts](std::string_view id) { return accounts->ClaudeLoginActive(id); };
    std::lock_guard lock(accounts->manager().mu);
    return network::accountnet::SetLoginDraftNode(*nets, registry, login_id, node);
  };
}

void FillClaudeAccountNetworks(Server& s, accounts::claudeaccounts::Core& c) {
  Server* sp = &s;
  std::shared_ptr<network::accountnet::AccountNetworks> nets = NetworksOf(s);
  auto routing = std::make_shared<network::accountnet::Routing>(*nets, RoutingCoreFor(s));
  c.route_selected = [nets, routing](const base::Context& ctx, const std::string& command,
                                     const accounts::claudeaccounts::ClaudeAccount& account) {
    return routing->RouteSelected(ctx, command, account);
  };
  c.validate_account_node = [nets](std::string_view node) { return nets->ValidateAccountNode(node); };
  c.check_account_network_idle = [nets](const base::Context& ctx, std::string_view account,
                                        std::string_view unknown_text, std::string_view busy_text) {
    return nets->CheckAccountNetworkIdle(ctx, account, unknown_text, busy_text);
  };
  c.stop_account_network_link = [nets](std::string_view account) {
    nets->StopAccountNetworkLink(account);
  };
  auto terminals = c.terminals;
  auto runs = c.active_account_runs;
  c.set_account_node = [sp, nets, terminals, runs](accounts::claudeaccounts::ClaudeAccountList& list,
                                                   const accounts::claudeaccounts::ClaudeAccountInput& input) {
    network::accountnet::NodeChangeChecks checks;
    checks.container = sp->Runtime().ContainerConfigured();
    if (terminals) checks.terminals = terminals();
    if (runs) checks.active_runs = runs();
    checks.vm_running = sp->Runtime().VMRunning(sp->LifetimeContext());
    checks.desktops_stopped = [sp](const base::Context& ctx,
                                   const accounts::claudeaccounts::ClaudeAccountList& l,
                                   const accounts::claudeaccounts::ClaudeAccount& a) -> base::Result<bool> {
      if (!sp->claude_accounts) return base::Fail("desktop state unknown");
      return sp->claude_accounts->AccountDesktopsStopped(ctx, l, a);
    };
    return network::accountnet::SetAccountNode(*nets, checks, list, input);
  };
}

}  // namespace tolv::service::workbench
