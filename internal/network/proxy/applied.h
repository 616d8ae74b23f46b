// The applied check: whether the environment configuration's proxy URL and
// revision are exactly what the last apply wrote for the store, the store
// has a selected exit whose route resolves, and the running core
// configuration sends nothing to this machine. The network gate opens only
// while it holds.
#pragma once

#include <memory>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

inline constexpr std::string_view kNotAppliedText =
    "代理节点尚未应用或配置不一致，请重新应用节点；外网保持关闭";
inline constexpr std::string_view kNoSelectionText =
    "尚未选择代理节点，请在网络与代理中添加来源并选择节点";

// The store as loaded, or why the configuration does not count as applied.
base::Result<Store> Applied(const std::string& config_dir, const std::string& proxy_url,
                            const std::string& proxy_revision);
// The same over the cached store.
base::Error AppliedCached(StoreReader& reader, const std::string& config_dir,
                          const std::string& proxy_url, const std::string& proxy_revision);

// Selection, route, revision and endpoint.
base::Error CheckApplied(const Store& s, const std::string& proxy_url,
                         const std::string& proxy_revision);
// ErrLocalProxyNode when the running configuration sends a proxy to this
// machine; every other outcome, a missing file included, passes.
base::Error RetiredRouteCheck(const std::string& config_dir);

}  // namespace tolv::network::proxy
