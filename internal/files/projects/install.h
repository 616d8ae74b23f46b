// The projects in the service: the area's view of the service, its routes,
// and the projects' side of the operation lock that the network monitor's
// tick takes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/files/projects/area.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/serviceapi/service.h"
#include "internal/guest/environment/runtime.h"

namespace tolv::files::projects {

// The project operations waiting for the operation lock and the signal of
// the network monitor's tick that holds it (null when none); both guarded
// by the service's general lock.
struct OperationWaits {
  int waiters = 0;
  std::shared_ptr<base::Signal> monitor_done;
};

// The network monitor's try of the operation lock, as the projects keep it
// (provided by the install).
class NetworkMonitorLock {
 public:
  virtual ~NetworkMonitorLock() = default;
  // Taken (release lets the lock go and notifies the waiters), left for
  // waiting project operations, or busy.
  virtual guest::environment::Host::NetworkMonitorHold Hold() = 0;
};

// The try of the operation lock that WithNetworkMonitorLock makes, for a
// tick that holds it itself: it tries the lock only while no project
// operation waits and never waits for it; while it holds the lock,
// waits.monitor_done is set, and it is notified and cleared when the tick
// lets the lock go.
guest::environment::Host::NetworkMonitorHold HoldNetworkMonitorLock(
    serviceapi::Lifetime& life, const std::shared_ptr<OperationWaits>& waits);

// The network monitor's tick under the operation lock (see
// HoldNetworkMonitorLock). A skipped tick is recorded as
// "project_operations_waiting" or "operation_lock_busy" (last_skip, when
// given).
guest::environment::MonitorPass WithNetworkMonitorLock(serviceapi::Lifetime& life,
                                                       std::shared_ptr<OperationWaits> waits,
                                                       guest::environment::MonitorPass tick,
                                                       std::string* last_skip = nullptr);

// What the projects area needs of the service.
Core CoreFor(const serviceapi::Service& s, const std::shared_ptr<OperationWaits>& waits);

// Makes the projects area (provided as Area and Projects in a full-mode
// service, with the client folder shares) and registers the project
// routes: open, save, remove, refresh and the folder browser.
base::Error Install(serviceapi::Service& s);

}  // namespace tolv::files::projects
