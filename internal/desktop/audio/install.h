// The guest's sound in the service: GET /api/audio (the output stream) and
// GET /api/audio/input (the microphone), over the environment runtime
// provided in the registry.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::desktop::audio {

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::desktop::audio
