// The desktop-files area wired into the service: the route that claims a
// guest desktop's open request (internal/files/fileopen/desktop_file.h) on
// the Server's state and neighbours.
#pragma once

namespace tolv::service::workbench {

class Server;
class RouteTable;

// POST /api/input/files/desktop/open.
void RegisterDesktopFileRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
