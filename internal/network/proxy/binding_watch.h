// The running core's interface binding as the proxy settings check it: the
// one-shot check, and the check before use with its cached pass, which a
// measurement through the core runs first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/network/proxy/service.h"
#include "internal/network/proxy/store.h"

namespace tolv::network::proxy {

// The interface the running core configuration is bound to; a
// StaleInterfaceError {bound, current} when it does not match the current
// physical interface. The errors of reading the configuration (a missing
// file among them) and of finding the interface are passed on.
base::Result<std::string> CheckProxyInterfaceBindingName(const base::Context& ctx,
                                                         const std::string& config_dir);

// The check before use. Lock order: its own mutex is taken alone, never
// with the service's `op` or `mu`.
class ProxyBindingCheck : public std::enable_shared_from_this<ProxyBindingCheck> {
 public:
  ProxyBindingCheck(Service& s, StoreReader& reader) : s_(s), reader_(reader) {}

  // Make it with std::make_shared (its verification task keeps it alive).
  // No error lets the caller go on: a pass younger than 3 s for the same
  // binding key, or one verification (shared by every caller meanwhile)
  // that found the core bound right, restarted a wrongly bound core while
  // the environment is down, or found nothing to verify.
  base::Error EnsureBeforeUse(const base::Context& ctx);
  // Drops the cached pass; a verification running now records none.
  void Invalidate();
  // "<fingerprint>|<mtime ns>|<size>" of config.json and proxy/config.yaml;
  // empty when either cannot be read.
  std::string Key();
  // The verification: the bound name, "" when there is nothing to verify.
  base::Result<std::string> Verify(const base::Context& ctx);

 private:
  struct Call {
    bool done = false;  // under mu_
    base::Error err;    // under mu_
    std::vector<std::shared_ptr<base::Signal>> waiters;  // under mu_
  };

  Service& s_;
  StoreReader& reader_;
  std::mutex mu_;
  std::shared_ptr<Call> call_;
  uint64_t generation_ = 0;
  std::string key_;
  std::string bound_;
  std::chrono::steady_clock::time_point passed_{};
};

}  // namespace tolv::network::proxy

namespace tolv::network::proxy {

// What the interface watch saw in one monitor round; a zero observation
// (no fingerprint) means nothing to do.
struct InterfaceObservation {
  std::string current;
  std::string fingerprint;
  std::string job_id;
  std::string bound;
  bool matches = false;
  base::Error bound_err;
  base::Error current_err;
  bool restart = false;
  bool interface_back = false;
};

inline constexpr std::string_view kUplinkChanged = "物理网卡已变化，正在重新绑定代理并检查出口";
inline constexpr std::string_view kRouteInterfaceChanged =
    "代理节点路由接口已变化，正在重新绑定代理并检查出口";

// The watch of the core's interface binding, run by the network monitor
// (not on a managed host): Observe outside the operation lock, Apply under
// it; Apply may close the gate and start the job "proxy-network" whose body
// is Rebind. now: the present (the retry waits 15 s after a failed rebind).
class InterfaceWatch {
 public:
  InterfaceWatch(Service& s, StoreReader& reader, std::shared_ptr<ProxyBindingCheck> check)
      : s_(s), reader_(reader), check_(std::move(check)) {}
  InterfaceObservation Observe(const base::Context& ctx);
  void Apply(const InterfaceObservation& o, std::chrono::system_clock::time_point now);
  base::Error Rebind(std::chrono::system_clock::time_point now);

 private:
  Service& s_;
  StoreReader& reader_;
  std::shared_ptr<ProxyBindingCheck> check_;
};

}  // namespace tolv::network::proxy
