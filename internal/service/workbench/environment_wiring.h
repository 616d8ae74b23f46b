// The environment area wired into the service: its routes
// (internal/guest/environment/routes.h) on the Server's state, job slot and
// neighbours.
#pragma once

#include <memory>

#include "internal/guest/environment/routes.h"
#include "internal/foundation/web/http.h"

namespace tolv::service::workbench {

class Server;
class RouteTable;

// What the environment routes need of s. The neighbours are looked up on
// every call, and an absent neighbour answers as the routes' comments say.
std::shared_ptr<const guest::environment::RoutesEnv> EnvironmentRoutesEnv(Server& s);

// GET /api/status, the settings routes and POST /api/start, /api/stop and
// /api/restore.
void RegisterEnvironmentRoutes(Server& s, RouteTable& table);

// The stop handler; the account's logout answers through it with logout set.
void RequestStop(Server& s, web::ResponseWriter& w, web::Request& r, bool logout);

}  // namespace tolv::service::workbench
