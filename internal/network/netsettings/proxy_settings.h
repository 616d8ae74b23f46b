// What a settings apply asks of the managed proxy store and core: the exit
// policy recorded per proxy node beside config.json, whether a proposal's
// exit must be probed through a candidate core, that candidate core, and
// the core's re-apply when only its DNS settings are stale.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/network/egress/exit_policy_choice.h"
#include "internal/guest/environment/runtime.h"
#include "internal/network/proxy/apply.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::netsettings {

// The configuration saved against the applied store: its exit policy goes
// into the store's table under the selected node, config.json is written
// privately, then the store is saved; when the store cannot be saved the
// configuration loaded before is written back. save_store: the store's
// save (proxy::Save; a test gives a failing one).
using StoreSave = egress::StoreSave;
base::Error SaveExitPolicyConfig(const std::string& config_dir, const std::string& config_path,
                                 const guest::environment::Config& config,
                                 const StoreSave& save_store = proxy::Save);

// Whether the proposal's bootstrap list differs from the current
// configuration's, or (equal ones) from the list of a store that names a
// selected node.
bool NeedsBootstrapPreflight(const guest::environment::Config& current,
                             const guest::environment::Config& proposed, const proxy::Store& store);
// Whether the store's guest DNS or bootstrap list differs from the
// configuration's endpoints (the proxy area's check).
using proxy::ProxyDNSOutdated;

// The store with the configuration's DNS endpoints as its guest DNS list
// and its bootstrap endpoints as its bootstrap list.
proxy::Store WithConfigDNS(proxy::Store store, const guest::environment::Config& config);

// A temporary candidate core (proxy::Ops().start_preflight) for the store
// of the directory with the proposal's DNS lists; its stop runs at most
// once.
base::Result<guest::environment::Host::CandidateCore> StartCandidateCore(
    const base::Context& ctx, const std::string& config_dir, const guest::environment::Config& proposed);

// The core applied again for a saved proposal whose DNS settings the
// running core does not have yet: only when the store loads, names a
// selected node, its endpoint and revision are the proposal's, its DNS is
// outdated and its core runs. Then message gets "正在应用内置代理节点…",
// the store takes the proposal's DNS lists and is saved, and the core is
// stopped and started again for it.
base::Error ReapplyProxyDNS(const base::Context& ctx, const std::string& config_dir,
                            const guest::environment::Config& proposed,
                            const std::function<void(std::string_view)>& message);

}  // namespace tolv::network::netsettings
