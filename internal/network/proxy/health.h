// The proxy core's health as the network monitor checks it on each tick:
// the gate stays open only while the applied core (or, on a managed host,
// the host's managed egress) can carry the guest's traffic; and the
// retirement of a core whose configuration sends a proxy to this machine.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/network/proxy/service.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

inline constexpr std::string_view kHealthConfigUnreadable = "代理配置无法读取，外网保持关闭";
inline constexpr std::string_view kHealthManagedEgress = "宿主机托管出口暂不可用；外网保持关闭";
inline constexpr std::string_view kHealthCoreNotReady = "内置代理未就绪；外网保持关闭";

// The readiness of the directory's core for the store: "" when ready, else
// the failed stage. The monitor passes RunningStage.
using Readiness =
    std::function<std::string(const base::Context&, const std::string& config_dir, const Store&)>;

// One health check of the network monitor's tick: nothing while a job runs
// or the VM is stopped; otherwise a failure closes the gate with its text,
// records it as the network error and logs it (warn, "proxy") when the gate
// was open or the text is new; a ready core lets the recovery go on.
void CheckProxyHealthWith(Service& s, StoreReader& reader, const Readiness& readiness);

// Whether the managed host's egress is reachable: always for direct egress,
// else a plain TCP connect within 1.5 s to the effective proxy URL's host.
bool ManagedHostEgressReachable(const base::Context& ctx, const guest::environment::Config& config);

// Stops and removes a core whose configuration holds a proxy on this
// machine (a file replaced meanwhile is left alone). lost: called once the
// file is gone, to mark the proxy network lost.
base::Error RetireLocalProxyCore(Service& s, const std::function<void()>& lost);

}  // namespace tolv::network::proxy
