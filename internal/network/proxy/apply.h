// Applying the proxy store: the only way a changed store reaches the core
// and the environment configuration, with the exact roll-back of both files
// when the new core does not come up; and the closing of the guest's
// network permission while the environment runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/network/proxy/service.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

inline constexpr std::string_view kApplyValidating = "正在验证节点配置…";
inline constexpr std::string_view kApplyApplying = "正在应用内置代理节点…";
inline constexpr std::string_view kApplyRechecking = "节点已应用，正在重新检查环境出口…";
inline constexpr std::string_view kApplyStartLater = "节点已应用；启动 Tolv 环境后完成联网检查";
inline constexpr std::string_view kApplyGateReason = "代理节点切换中，旧连接及检测授权已关闭";
inline constexpr std::string_view kApplyLateFailure =
    "代理节点已保存，外网尚未恢复；请重新检查联网条件：";

// Validates the store, closes the gate, stops the old core (and the
// environment when the guest's proxy address changes), saves the store with
// a new revision, writes config.json, starts the core and re-checks the
// network. A failure before the core runs puts both files back as they
// were. pause_version: the user's pause count when the request arrived
// (none for changes no request started); switching: "select" and "route".
base::Error ApplyProxy(Service& s, std::optional<uint64_t> pause_version, bool switching, Store next,
                       const guest::environment::Config& config);

inline constexpr std::string_view kStartNotAppliedText = "内置代理配置未应用，请重新选择节点";

// Before an environment start: the store of the directory must have a
// selected node, and the configuration's proxy URL and revision must be its
// listener's and revision (kStartNotAppliedText otherwise); the physical
// interface must be found (the gate closes with its failure); and the store
// is applied again (ApplyProxy) when the running core configuration is not
// bound to that interface, the core's DNS settings are not the
// configuration's, or the core's readiness check names a failing stage.
base::Error EnsureAppliedBeforeStart(Service& s, const base::Context& ctx,
                                     const std::string& config_dir,
                                     const guest::environment::Config& config);

// Whether the store's guest DNS or bootstrap list differs from the
// configuration's endpoints.
bool ProxyDNSOutdated(const Store& store, const guest::environment::Config& config);

// Closes the network permission with the reason while the VM runs.
base::Error CloseProxyGate(Service& s, std::string_view reason);

}  // namespace tolv::network::proxy
