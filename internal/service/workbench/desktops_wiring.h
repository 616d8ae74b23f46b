// Claude Desktop in the service: the desktops area's view of the core and
// its four routes.
#pragma once

#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// What the desktops area needs of this service.
desktop::claudedesktop::Core DesktopsCoreFor(Server& s);

// Makes the desktops area (Server::desktop_area) and registers
// GET /api/claude-desktop, its vnc and vnc-credentials routes,
// POST /api/claude-desktop/{action} and the desktop instance routes. After the display routes: it shows
// the default display through their view demand.
void RegisterDesktopRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
