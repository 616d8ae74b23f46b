// The shared clipboard in the service: GET /api/clipboard (the channel of
// the default desktops), the file archive routes /api/clipboard/files, and
// the Channels the desktops ask for through the registry.
#pragma once

#include "internal/files/clipboard/channel.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::files::clipboard {

// What the channels need of the service: its general lock (which guards
// slot), its readiness, the environment runtime and the preferences
// record provided in the registry.
Core CoreFor(serviceapi::Service& s, Slot* slot);

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::files::clipboard
