// The reconciliation of the environment record with what is on disk and
// with the workspace preference, at service start and before an environment
// is created, rebuilt or recovered.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/runtime.h"

namespace tolv::guest::environment {

// Chooses the environment directory (an environment named after another
// folder keeps its name while its data lives in the default directory),
// creates it, writes environment.json, and settles the workspace
// preference, writing workbench.json and storing the preferences back
// through the host. A record whose bytes would not change is not rewritten.
base::Error PrepareEnvironment(Host& host);

}  // namespace tolv::guest::environment
