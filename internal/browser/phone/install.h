// The phone link installed into the service: the phone area over the
// configuration directory, the account, the launch tickets and the
// service's own origin, provided in the registry as Area, and as the Phone
// the full start restores unless the neighbours brought their own; and its
// routes (pairing, the paired phone's device report, the favorites, the
// phone's browsing history, both kinds of surface and the desktop photo
// upload). The account, the conversations, the guest browser, the network
// state and the Claude accounts are looked up in the registry when the area
// asks them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/browser/phone/core.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::browser::phone {

// What the phone area needs of the service s.
Core CoreFor(serviceapi::Service& s);

// The four phone surface patterns of a surface kind ("browser" or
// "desktop"): open, frame, action and close.
std::vector<std::string> MobileSurfacePatterns(std::string_view kind);

// Makes the area (an Area provided before is kept) and registers GET, POST
// and DELETE /api/mobile-pair, POST /api/mobile/device, GET and POST
// /api/favorites and /api/mobile/browser/favorites, GET and POST
// /api/mobile/browser/history, the surfaces of both kinds and POST
// /api/mobile/desktop/{id}/upload. Every kind of service lists the routes;
// only a full-mode service restores phones and reaches these handlers (the
// gateway answers first in the others).
base::Error Install(serviceapi::Service& s);

}  // namespace tolv::browser::phone
