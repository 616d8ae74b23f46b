// The state of the service's environment that areas read: the guest's
// credentials, the storage's readiness and the counters the page follows.
// Whether the environment is ready and whether the service is closing are
// the lifetime's (Lifetime::Ready, Lifetime::Closing).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "internal/foundation/base/error.h"

namespace tolv::serviceapi {

class Environment {
 public:
  virtual ~Environment() = default;
  // The token of the guest's credentials; empty while the environment is
  // not ready. With the lifetime's general lock held.
  virtual std::string GuestTokenLocked() = 0;
  // (pending, detail): a storage recovery that failed or is still to do.
  virtual std::pair<bool, std::string> StorageRecoveryStatus() = 0;
  // Empty while no storage recovery is pending, else
  // "环境存储待恢复，请在设置中恢复后继续。" and the pending detail.
  virtual base::Error RequireStorageReady() = 0;
  // Whether the service runs on a managed cloud host (the environment
  // configuration's mark, or the switch TOLV_MANAGED_HOST), read afresh.
  virtual bool ManagedHost() = 0;
  // Advanced for every request that changes state.
  virtual uint64_t ConversationGeneration() = 0;
  // The revision of the desktop catalogue (the Claude accounts and their
  // desktops), which open pages reload on when it moves.
  virtual uint64_t DesktopCatalogRevision() = 0;
  virtual void RaiseDesktopCatalogRevision() = 0;
};

}  // namespace tolv::serviceapi
