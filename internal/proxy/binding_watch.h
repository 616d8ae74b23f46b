// The running core's interface binding as the proxy settings check it: the
// one-shot check, and the check before use with its cached pass, which a
// measurement through the core runs first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/proxy/service.h"
#include "internal/proxy/store.h"

namespace tolv::proxy {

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

}  // namespace tolv::proxy
