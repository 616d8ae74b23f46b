// The host agent's launch record, as the instance store's callers name it:
// the check itself is the VM layer's (internal/vm/config/store/launch.h).
#pragma once

#include "internal/vm/config/store/launch.h"

namespace tolv::vm::store {

using config::store::CheckHostAgentLaunch;
using config::store::ErrHostAgentLaunchPending;
using config::store::kLaunchRecordName;

}  // namespace tolv::vm::store
