// Process resource limits.
#pragma once

#include "internal/foundation/base/error.h"

namespace tolv::platform {

// Raises the soft limit on open files (RLIMIT_NOFILE) to the hard limit, so
// that a service with many connections runs out of descriptors as late as
// the system allows. A soft limit already at the hard limit is left alone.
base::Error RaiseOpenFileLimit();

}  // namespace tolv::platform
