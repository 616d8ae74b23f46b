// The exit policy of the proxy's selected node: which policy an apply
// writes into config.json, and the save of a policy into both config.json
// and the applied proxy store. Each exit node keeps its own policy in the
// store's exit_policies.
#pragma once

#include <functional>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::egress {

// The policy to write for an apply of next (previous: the store on disk
// before the change; current: the policy in config.json; switching: the
// selected node may change). next.exit_policies becomes its own copy with
// the current policy under the previous exit and, when switching, the
// chosen policy under the new exit.
guest::environment::ExitPolicy SelectProxyExitPolicy(proxy::Store& next, bool switching,
                                              const proxy::Store& previous,
                                              const guest::environment::ExitPolicy& current);

// Saves the configuration's exit policy in config.json and, under the
// selected node, in the applied store; a failed store save writes the
// configuration file back as it was. save_store: the store's save
// (proxy::Save; a test gives a failing one).
using StoreSave = std::function<base::Error(const proxy::Store&, const std::string& config_dir)>;
base::Error SaveExitPolicyConfig(const std::string& config_path, const std::string& config_dir,
                                 const guest::environment::Config& config,
                                 const StoreSave& save_store = proxy::Save);

}  // namespace tolv::network::egress
