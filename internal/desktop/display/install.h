// The guest displays in the service: the display area (provided in the
// registry for the desktops and the environment's start), the browser
// display's stream route, the resize route and the close step that ends the
// pending hides. The visibility calls go through the browser area's
// controller client.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::desktop::display {

// A scheduler provided in the registry before the install runs (a test's
// manual clock) runs the displays' delayed work.
base::Error Install(serviceapi::Service& s);

}  // namespace tolv::desktop::display
