// The file input area in the service: the area's view of the service, its
// routes, and the one way to the guest browser controller that the file
// input and its neighbours ask.
#pragma once

#include <string>
#include <string_view>

#include "internal/files/fileinput/fileinput.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::files::fileinput {

// One JSON request to the guest browser controller (the workbench account's
// guest, or the browser area's own client with the token of the attach): the
// reply body of a 200, else the worded failure.
base::Result<std::string> GuestBrowserRequest(const serviceapi::Service& s, const base::Context& ctx,
                                              std::string_view method, std::string_view path,
                                              const std::string& body);

// One action of the guest browser controller (POST /action through the
// guest API, with the controller's token): its JSON reply; it fails when
// the environment is not ready or the controller cannot be reached.
base::Result<std::string> BrowserAction(const serviceapi::Service& s, const base::Context& ctx,
                                        const std::string& body);

// What the file input area needs of the service.
Core CoreFor(const serviceapi::Service& s);

// Makes the service's file input area (provided as Area) and registers POST
// /api/input/files/{action}, POST /api/input/files/{target}/{id}, GET
// /api/input/files/desktop/requests and the paste, text and image routes.
base::Error Install(serviceapi::Service& s);

}  // namespace tolv::files::fileinput
