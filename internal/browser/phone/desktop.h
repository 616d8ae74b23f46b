// The phone's Claude Desktop seams in the service: the desktops area starts
// the default session, the displays' desktop view demand shows it, the
// service's jobs run the start, and the file-input area reaches the
// session's file service. Each area is looked up in the service's registry
// when the phone asks.
#pragma once

#include "internal/browser/phone/core.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::browser::phone {

// Fills c's Claude Desktop seams from the service s; s's parts outlive c.
void FillDesktopCore(serviceapi::Service& s, Core& c);

}  // namespace tolv::browser::phone
