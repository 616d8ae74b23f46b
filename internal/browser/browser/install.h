// The guest browser installed into the service: the browser area over the
// service (provided in the registry as Area, and as the Control the service
// asks unless the neighbours brought their own), the tab list, the actions,
// the composition input, the event stream, the copy route, the preferences,
// the extension upload and the file routes, and the close step that closes
// the area's controller client. The projects, the file input and the
// network state are looked up in the registry when the area asks them.
#pragma once

#include "internal/browser/browser/area.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::browser::browser {

// What the browser area needs of the service s.
Core CoreFor(const serviceapi::Service& s);

// Makes the area (an Area provided before is kept: a test's own) and
// registers its routes in every kind of service; only a full-mode service
// reaches the guest.
base::Error Install(serviceapi::Service& s);

}  // namespace tolv::browser::browser
