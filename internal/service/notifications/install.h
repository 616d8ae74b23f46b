// Notifications in the service: the hub of notification events (provided in
// the registry for the areas that publish or wake it), the routes on the
// preferences and the event stream, the terminal-notification monitor and
// its close step.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::service::notifications {

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::service::notifications
