// The host agent's launch record: while the host agent of an instance is
// being started, its launcher keeps "ha.starting.pid" in the instance folder
// with its process id and start token.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::vm::config::store {

inline constexpr const char* kLaunchRecordName = "ha.starting.pid";

// "hostagent startup is pending": a launch is under way.
const base::Error& ErrHostAgentLaunchPending();

// No error unless the instance folder's launch record names a live process
// whose start token is still the recorded one; then an error wrapping
// ErrHostAgentLaunchPending() that names the process id. A missing record is
// no error; an unreadable one is "cannot inspect launch record".
base::Error CheckHostAgentLaunch(const std::string& instance_dir);

}  // namespace tolv::vm::config::store
