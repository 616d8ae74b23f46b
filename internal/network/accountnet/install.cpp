#include "internal/network/accountnet/install.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/serviceapi/managed_host.h"
#include "internal/guest/environment/exit_location.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/network/accountnet/links.h"
#include "internal/network/accountnet/routing.h"
#include "internal/network/gate/client.h"
#include "internal/network/proxy/local_servers.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::accountnet {

namespace {

// The guest's work user and home, as the guest link names them.
std::pair<std::string, std::string> WorkIdentity(const std::string& profile) {
  std::optional<guest::guestprofile::Profile> p;
  (void)guest::guestprofile::Load(profile, p);
  if (!p || p->username.empty()) return {"tolv", "/home/tolv"};
  return {guest::guestprofile::WorkUser(&*p), guest::guestprofile::WorkHomePath(&*p)};
}

Core LinksCoreFor(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  const serviceapi::Registry* hood = &s.neighbours;
  const std::string profile = s.facts.profile;
  // The runtime the service was given, looked up when it is needed.
  auto runtime = [hood]() -> guest::environment::Runtime& {
    return hood->Get<guest::environment::Runtime>();
  };
  Core c;
  c.lifetime = [life] { return life->Context(); };
  c.container_configured = [runtime] { return runtime().ContainerConfigured(); };
  c.managed_host = [hood] { return hood->Get<serviceapi::ManagedHost>().IsManagedHost(); };
  c.work_identity = [profile] { return WorkIdentity(profile); };
  c.ssh_target = [runtime] { return runtime().SSHTarget(); };
  c.ssh_command_with_forwarding = [runtime](const std::vector<std::string>& args) {
    return runtime().SSHCommandWithForwarding(args);
  };
  c.guest = [runtime](const base::Context& ctx, const std::string& script) {
    return runtime().Guest(ctx, script);
  };
  // The gate controller keeps its record in the environment's instance
  // folder, not in the folder of the environment's storage.
  c.open_gate = [profile]() -> base::Error {
    auto client = network::gate::OpenGateClient(guest::environment::InstanceDir(profile));
    return client ? base::Error() : client.error();
  };
  c.prepare_account_node = [profile](const base::Context& ctx, std::string_view node) {
    auto client = network::gate::OpenGateClient(guest::environment::InstanceDir(profile));
    if (!client) return std::pair<std::string, base::Error>("", client.error());
    return client->PrepareAccountNode(ctx, node);
  };
  c.load_store = [profile]() -> base::Error {
    auto store = network::proxy::Load(profile);
    return store ? base::Error() : store.error();
  };
  c.node_endpoint = [profile](std::string_view node) -> base::Error {
    auto store = network::proxy::Load(profile);
    if (!store) return store.error();
    auto endpoint = network::proxy::NodeEndpoint(*store, node);
    return endpoint ? base::Error() : endpoint.error();
  };
  c.warn = [](const std::string& message) {
    eventlog::Log("warn", "account-network", message);
  };
  return c;
}

// The exit zone of a node under the automatic-time-zone preference, read
// under the service's general lock.
std::string ExitTimeZone(const std::string& profile, serviceapi::Lifetime& life,
                         const serviceapi::Registry& hood, std::string_view node) {
  bool automatic = false;
  {
    std::lock_guard lock(life.Lock());
    std::shared_ptr<guest::environment::Preferences> preferences =
        hood.Find<guest::environment::Preferences>();
    automatic = preferences && preferences->auto_timezone;
  }
  return guest::environment::AccountRegionOverrides(profile, node, automatic, false, nullptr).timezone;
}

RoutingCore RoutingCoreFor(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  const serviceapi::Registry* hood = &s.neighbours;
  const std::string profile = s.facts.profile;
  RoutingCore r;
  r.managed_host = [hood] { return hood->Get<serviceapi::ManagedHost>().IsManagedHost(); };
  r.work_identity = [profile] { return WorkIdentity(profile); };
  r.wrap_as_work_user = [hood](const std::string& line) {
    return hood->Get<guest::environment::Runtime>().WrapAsWorkUser(line);
  };
  r.region_zone = [profile, life, hood](std::string_view node) {
    return ExitTimeZone(profile, *life, *hood, node);
  };
  r.account_for_route = [hood](std::string_view id) -> base::Result<accounts::claudeaccounts::ClaudeAccount> {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts =
        hood->Find<accounts::claudeaccounts::Accounts>();
    if (!accounts) return base::Fail("账号记录已变化，请重新选择账号");
    return accounts->AccountForRoute(id);
  };
  return r;
}

// The routing over the link table; both live as long as the service.
struct Routed {
  std::shared_ptr<AccountNetworks> nets;
  Routing routing;
  Routed(std::shared_ptr<AccountNetworks> n, RoutingCore core)
      : nets(std::move(n)), routing(*nets, std::move(core)) {}
};

}  // namespace

base::Error Install(serviceapi::Service& s) {
  auto nets = std::make_shared<AccountNetworks>(LinksCoreFor(s));
  auto routed = std::make_shared<Routed>(nets, RoutingCoreFor(s));
  if (base::Error err = s.neighbours.Provide<AccountNetworks>(nets)) return err;
  return s.neighbours.Provide<Routing>(std::shared_ptr<Routing>(routed, &routed->routing));
}

std::string AccountExitTimeZone(serviceapi::Service& s, std::string_view node) {
  return ExitTimeZone(s.facts.profile, s.lifetime, s.neighbours, node);
}

std::function<base::Result<std::string>(const base::Context& ctx, const std::string& account_id,
                                        const std::string& command)>
AccountCommandRouter(const serviceapi::Registry& hood) {
  const serviceapi::Registry* h = &hood;
  return [h](const base::Context& ctx, const std::string& account_id,
             const std::string& command) -> base::Result<std::string> {
    std::shared_ptr<Routing> routing = h->Find<Routing>();
    if (!routing) return base::Fail(accounts::claudeaccounts::ErrAccountNetworkFailed());
    return routing->RouteAccountCommand(ctx, account_id, command);
  };
}

std::function<base::Error(const base::Context& ctx, const std::string& account_id,
                          const std::string& node)>
AccountNetworkStarter(const serviceapi::Registry& hood) {
  const serviceapi::Registry* h = &hood;
  return [h](const base::Context& ctx, const std::string& account_id, const std::string& node) {
    std::shared_ptr<AccountNetworks> nets = h->Find<AccountNetworks>();
    if (!nets) return accounts::claudeaccounts::ErrAccountNetworkFailed();
    return nets->EnsureAccountNetwork(ctx, account_id, node);
  };
}

std::function<base::Error(const std::string& login_id, const std::string& node)>
LoginDraftNodeSetter(const serviceapi::Registry& hood) {
  const serviceapi::Registry* h = &hood;
  return [h](const std::string& login_id, const std::string& node) -> base::Error {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts =
        h->Find<accounts::claudeaccounts::Accounts>();
    std::shared_ptr<AccountNetworks> nets = h->Find<AccountNetworks>();
    if (!accounts || !nets) return base::Error::New("环境尚未就绪");
    DraftRegistry registry;
    registry.load = [accounts] { return accounts->Load(); };
    registry.save = [accounts](accounts::claudeaccounts::ClaudeAccountList& list) { return accounts->Save(list); };
    registry.login_active = [accounts](std::string_view id) { return accounts->ClaudeLoginActive(id); };
    std::lock_guard lock(accounts->manager().mu);
    return SetLoginDraftNode(*nets, registry, login_id, node);
  };
}

void FillClaudeAccountNetworks(const serviceapi::Registry& hood, accounts::claudeaccounts::Core& c) {
  const serviceapi::Registry* h = &hood;
  c.route_selected = [h](const base::Context& ctx, const std::string& command,
                         const accounts::claudeaccounts::ClaudeAccount& account) -> base::Result<std::string> {
    std::shared_ptr<Routing> routing = h->Find<Routing>();
    if (!routing) return base::Fail(accounts::claudeaccounts::ErrAccountNetworkFailed());
    return routing->RouteSelected(ctx, command, account);
  };
  c.validate_account_node = [h](std::string_view node) -> base::Error {
    std::shared_ptr<AccountNetworks> nets = h->Find<AccountNetworks>();
    if (!nets) return accounts::claudeaccounts::ErrAccountNetworkFailed();
    return nets->ValidateAccountNode(node);
  };
  c.check_account_network_idle = [h](const base::Context& ctx, std::string_view account,
                                     std::string_view unknown_text, std::string_view busy_text) -> base::Error {
    std::shared_ptr<AccountNetworks> nets = h->Find<AccountNetworks>();
    if (!nets) return base::Error::New(std::string(unknown_text));
    return nets->CheckAccountNetworkIdle(ctx, account, unknown_text, busy_text);
  };
  c.stop_account_network_link = [h](std::string_view account) {
    if (std::shared_ptr<AccountNetworks> nets = h->Find<AccountNetworks>())
      nets->StopAccountNetworkLink(account);
  };
  auto terminals = c.terminals;
  auto runs = c.active_account_runs;
  auto lifetime = c.lifetime;
  c.set_account_node = [h, terminals, runs, lifetime](accounts::claudeaccounts::ClaudeAccountList& list,
                                                      const accounts::claudeaccounts::ClaudeAccountInput& input) -> base::Error {
    std::shared_ptr<AccountNetworks> nets = h->Find<AccountNetworks>();
    if (!nets) return accounts::claudeaccounts::ErrAccountNetworkFailed();
    guest::environment::Runtime& runtime = h->Get<guest::environment::Runtime>();
    NodeChangeChecks checks;
    checks.container = runtime.ContainerConfigured();
    if (terminals) checks.terminals = terminals();
    if (runs) checks.active_runs = runs();
    checks.vm_running = runtime.VMRunning(lifetime ? lifetime() : base::Context::Background());
    checks.desktops_stopped = [h](const base::Context& ctx,
                                  const accounts::claudeaccounts::ClaudeAccountList& l,
                                  const accounts::claudeaccounts::ClaudeAccount& a) -> base::Result<bool> {
      std::shared_ptr<accounts::claudeaccounts::Accounts> accounts =
          h->Find<accounts::claudeaccounts::Accounts>();
      if (!accounts) return base::Fail("desktop state unknown");
      return accounts->AccountDesktopsStopped(ctx, l, a);
    };
    return SetAccountNode(*nets, checks, list, input);
  };
}

}  // namespace tolv::network::accountnet
