#include "internal/network/netsettings/proxy_settings.h"

#include <memory>

#include "internal/network/egress/exit_policy_choice.h"
#include "internal/guest/environment/exit_location.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/network/netsettings/probes.h"
#include "internal/network/proxy/ops.h"

namespace tolv::network::netsettings {

base::Error SaveExitPolicyConfig(const std::string& config_dir, const std::string& config_path,
                                 const guest::environment::Config& config, const StoreSave& save_store) {
  if (base::Error err = netconfig::Validate(config)) return err;
  return egress::SaveExitPolicyConfig(config_path, config_dir, config, save_store);
}

bool NeedsBootstrapPreflight(const guest::environment::Config& current,
                             const guest::environment::Config& proposed, const proxy::Store& store) {
  return guest::environment::NeedsBootstrapPreflight(
      netconfig::BootstrapEndpoints(current), netconfig::BootstrapEndpoints(proposed),
      !store.selected.empty(), proxy::NodeResolvers(store), {});
}

proxy::Store WithConfigDNS(proxy::Store store, const guest::environment::Config& config) {
  store.guest_dns = netconfig::DNSEndpoints(config);
  store.bootstrap_dns = netconfig::BootstrapEndpoints(config);
  return store;
}

base::Result<guest::environment::Host::CandidateCore> StartCandidateCore(
    const base::Context& ctx, const std::string& config_dir, const guest::environment::Config& proposed) {
  base::Result<proxy::Store> store = proxy::Load(config_dir);
  if (!store) return base::Fail(store.error());
  base::Result<proxy::PreflightProxy> core =
      proxy::Ops().start_preflight(ctx, config_dir, WithConfigDNS(*store, proposed));
  if (!core) return base::Fail(core.error());
  auto held = std::make_shared<proxy::PreflightProxy>(*core);
  return guest::environment::Host::CandidateCore{held->Endpoint(), [held] { held->Close(); }};
}

base::Error ReapplyProxyDNS(const base::Context& ctx, const std::string& config_dir,
                            const guest::environment::Config& proposed,
                            const std::function<void(std::string_view)>& message) {
  base::Result<proxy::Store> store = proxy::Load(config_dir);
  if (!store || store->selected.empty()) return {};
  if (proxy::Endpoint(*store) != proposed.proxy_url || store->revision != proposed.proxy_revision)
    return {};
  if (!ProxyDNSOutdated(*store, proposed)) return {};
  if (!proxy::Ops().running(ctx, config_dir, *store)) return {};
  if (message) message("正在应用内置代理节点…");
  const proxy::Store next = WithConfigDNS(*store, proposed);
  if (base::Error err = proxy::Ops().validate(ctx, config_dir, next)) return err;
  if (base::Error err = proxy::Save(next, config_dir)) return err;
  if (base::Error err = proxy::Ops().stop(config_dir)) return err;
  return proxy::Ops().start(ctx, config_dir, next);
}

base::Error ProbingNetwork::SaveExitPolicyConfig(const std::string& config_dir,
                                                 const std::string& config_path,
                                                 const guest::environment::Config& config) {
  return netsettings::SaveExitPolicyConfig(config_dir, config_path, config);
}

// A store that cannot be loaded asks for the candidate core, whose start
// then reports the store's failure.
bool ProbingNetwork::NeedsBootstrapPreflight(const std::string& config_dir,
                                             const guest::environment::Config& current,
                                             const guest::environment::Config& proposed) {
  base::Result<proxy::Store> store = proxy::Load(config_dir);
  return !store || netsettings::NeedsBootstrapPreflight(current, proposed, *store);
}

base::Result<guest::environment::Host::CandidateCore> ProbingNetwork::StartCandidateCore(
    const base::Context& ctx, const std::string& config_dir, const guest::environment::Config& proposed) {
  return netsettings::StartCandidateCore(ctx, config_dir, proposed);
}

base::Error ProbingNetwork::ReapplyProxyDNS(const base::Context& ctx, const std::string& config_dir,
                                            const guest::environment::Config& proposed,
                                            const std::function<void(std::string_view)>& message) {
  return netsettings::ReapplyProxyDNS(ctx, config_dir, proposed, message);
}

}  // namespace tolv::network::netsettings
