// The guest displays in the service: the display area's view of the core
// and the browser display's stream route.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/desktop/display/displays.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// One JSON call of the guest browser controller through the browser
// area's client: the error of a failed call.
using ControllerCall = std::function<base::Error(const base::Context&, const std::string& token,
                                                 std::string_view method, std::string_view path,
                                                 const std::string& body)>;
ControllerCall BrowserControllerCall(Server& s);

// What the display area needs of this service.
desktop::display::Core DisplayCoreFor(Server& s);

// Makes the display area (Server::displays) and registers GET /api/vnc
// and POST /api/claude-desktop/resize.
// After the browser routes: the visibility calls go through the browser
// area's controller client.
void RegisterDisplayRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
