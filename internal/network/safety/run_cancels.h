// The cancel functions of a running safety check and of a running
// safety-monitor round, as the service's own check and monitor leave them
// (provided in the service's registry). Guarded by the service's general
// lock: the service's close and a job's start cancel them under it, and a
// cancel function only cancels a context.
#pragma once

#include "internal/foundation/base/context.h"

namespace tolv::network::safety {

struct RunCancels {
  base::CancelFunc check;
  base::CancelFunc monitor;

  // Cancels both, with the general lock held.
  void CancelLocked() {
    if (check) check();
    if (monitor) monitor();
  }
};

}  // namespace tolv::network::safety
