// The desktop-files area wired into the service: the route that claims a
// guest desktop's open request (internal/desktopfiles/desktop_file.h) on
// the Server's state and neighbours.
#pragma once

namespace tolv::workbench {

class Server;
class RouteTable;

// POST /api/input/files/desktop/open.
void RegisterDesktopFileRoutes(Server& s, RouteTable& table);

}  // namespace tolv::workbench
