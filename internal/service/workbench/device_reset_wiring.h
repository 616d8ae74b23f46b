// The device-reset routes (internal/guest/devicereset/devicereset.h) wired to the
// Server: its job slot, the environment runtime, the environment's Vuvu
// instance and the container backend's archives.
#pragma once

namespace tolv::service::workbench {

class Server;
class RouteTable;

// GET /api/environment/device-reset and its POST routes, the device check
// and the guest disk space.
void RegisterDeviceResetRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
