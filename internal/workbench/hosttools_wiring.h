// The service's own host tools (internal/hosttools): the instance's view of
// the service, its guest link and its neighbours, and the calls that keep
// the instance in line (the environment's attach and monitor, the account's
// unlock, the environment's stop and the full close).
#pragma once

#include <memory>

#include "internal/workbench/server.h"

namespace tolv::hosttools {
class Service;
}

namespace tolv::workbench {

// The host tools of a full-mode service whose neighbours bring none.
std::shared_ptr<hosttools::Service> MakeHostTools(Server& s);

// ensureHostTools on the service's own host tools; nothing without them.
void EnsureHostTools(Server& s);

}  // namespace tolv::workbench
