/*
 * Carries changes of the environment's configuration over to the built-in proxy. Before a save it
 * tells whether new bootstrap DNS needs a trial and can start a candidate core with the proposed
 * DNS; afterwards it brings a running core in line with the saved configuration. The free
 * functions hold the logic, and the ProbingNetwork methods load what is needed and forward to
 * them.
 */
#include "internal/network/proxy_settings.h"

#include <memory>

#include "internal/egress/exit_policy_choice.h"
#include "internal/environment/exit_location.h"
#include "internal/netconfig/netconfig.h"
#include "internal/network/probes.h"
#include "internal/proxy/ops.h"

namespace tolv::network {

// An invalid configuration is returned before anything is handed on for saving. The inner call
// takes the path first and the folder second, the reverse of this one; both are strings, so a swap
// would still compile.
base::Error SaveExitPolicyConfig(const std::string& config_dir, const std::string& config_path,
                                 const environment::Config& config, const StoreSave& save_store) {
  if (base::Error err = netconfig::Validate(config)) return err;
  return egress::SaveExitPolicyConfig(config_path, config_dir, config, save_store);
}

bool NeedsBootstrapPreflight(const environment::Config& current,
                             const environment::Config& proposed, const proxy::Store& store) {
  return environment::NeedsBootstrapPreflight(
      netconfig::BootstrapEndpoints(current), netconfig::BootstrapEndpoints(proposed),
      !store.selected.empty(), proxy::NodeResolvers(store), {});
}

// Works on its own copy, so the caller's store keeps its DNS. Only the two DNS fields change;
// selection and revision stay.
proxy::Store WithConfigDNS(proxy::Store store, const environment::Config& config) {
  store.guest_dns = netconfig::DNSEndpoints(config);
  store.bootstrap_dns = netconfig::BootstrapEndpoints(config);
  return store;
}

// The proposed DNS goes into a copy of the stored settings that is never saved here, so a failed
// trial leaves the store as it was.
base::Result<environment::Host::CandidateCore> StartCandidateCore(
    const base::Context& ctx, const std::string& config_dir, const environment::Config& proposed) {
  base::Result<proxy::Store> store = proxy::Load(config_dir);
  if (!store) return base::Fail(store.error());
  base::Result<proxy::PreflightProxy> core =
      proxy::Ops().start_preflight(ctx, config_dir, WithConfigDNS(*store, proposed));
  if (!core) return base::Fail(core.error());
  // The close callback shares ownership of the core's handle, which therefore outlives this
  // function.
  auto held = std::make_shared<proxy::PreflightProxy>(*core);
  return environment::Host::CandidateCore{held->Endpoint(), [held] { held->Close(); }};
}

// Returns no error when there is nothing to do: no loadable store, no selected node, a
// configuration that does not use this store, DNS already current, or a core that is not running.
base::Error ReapplyProxyDNS(const base::Context& ctx, const std::string& config_dir,
                            const environment::Config& proposed,
                            const std::function<void(std::string_view)>& message) {
  base::Result<proxy::Store> store = proxy::Load(config_dir);
  if (!store || store->selected.empty()) return {};
  // Both address and revision must match. The same address with another revision means the
  // configuration was made for other proxy settings.
  if (proxy::Endpoint(*store) != proposed.proxy_url || store->revision != proposed.proxy_revision)
    return {};
  if (!ProxyDNSOutdated(*store, proposed)) return {};
  if (!proxy::Ops().running(ctx, config_dir, *store)) return {};
  if (message) message("正在应用内置代理节点…");
  const proxy::Store next = WithConfigDNS(*store, proposed);
  // The order matters: a store that fails validation changes neither the file nor the running
  // core. The new store is saved before the stop, so a later failure leaves the new DNS on disk.
  if (base::Error err = proxy::Ops().validate(ctx, config_dir, next)) return err;
  if (base::Error err = proxy::Save(next, config_dir)) return err;
  if (base::Error err = proxy::Ops().stop(config_dir)) return err;
  return proxy::Ops().start(ctx, config_dir, next);
}

base::Error ProbingNetwork::SaveExitPolicyConfig(const std::string& config_dir,
                                                 const std::string& config_path,
                                                 const environment::Config& config) {
  // The namespace must be spelled out: inside the member, the bare name would find the member
  // itself and not the free function.
  return network::SaveExitPolicyConfig(config_dir, config_path, config);
}

// A store that cannot be loaded asks for the candidate core, whose start
// then reports the store's failure.
bool ProbingNetwork::NeedsBootstrapPreflight(const std::string& config_dir,
                                             const environment::Config& current,
                                             const environment::Config& proposed) {
  base::Result<proxy::Store> store = proxy::Load(config_dir);
  // The load is tested first, so the store is read only when there is one.
  return !store || network::NeedsBootstrapPreflight(current, proposed, *store);
}

base::Result<environment::Host::CandidateCore> ProbingNetwork::StartCandidateCore(
    const base::Context& ctx, const std::string& config_dir, const environment::Config& proposed) {
  return network::StartCandidateCore(ctx, config_dir, proposed);
}

base::Error ProbingNetwork::ReapplyProxyDNS(const base::Context& ctx, const std::string& config_dir,
                                            const environment::Config& proposed,
                                            const std::function<void(std::string_view)>& message) {
  return network::ReapplyProxyDNS(ctx, config_dir, proposed, message);
}

}  // namespace tolv::network
