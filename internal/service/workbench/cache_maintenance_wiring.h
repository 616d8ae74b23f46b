// Cache maintenance (internal/guest/cachemaint) wired to the Server: the service's
// operation lock, its readiness, the environment run key and the guest.
#pragma once

namespace tolv::service::workbench {

class Server;
class RouteTable;

// POST /api/environment/cache/{inventory,clean,restore}.
void RegisterCacheMaintenanceRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
