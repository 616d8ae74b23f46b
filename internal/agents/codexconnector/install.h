// The Desktop Code connector in the service: the service's Codex desktop
// (agents::codex::CodexDesktop in the registry), whose tick is the pass of
// the "codex" monitor and whose close is the full close's. When whoever
// started the service provided a Codex desktop of its own, that one is kept.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::agents::codexconnector {

base::Error Install(serviceapi::Service& s);

}  // namespace tolv::agents::codexconnector
