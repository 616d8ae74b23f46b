// The desktop entry's area in the service: the local controller's routes of
// a full service and the owner route of a desktop entry
// (internal/hosts/desktopentry/local_routes.h), and the desktop gateway of a
// desktop entry's remote gateway.
#pragma once

#include <string>

#include "internal/hosts/desktopentry/local_routes.h"
#include "internal/hosts/remote/manager.h"

namespace tolv::service::workbench {

class Server;
class RouteTable;

// What the desktop-local routes need of this service.
hosts::desktopentry::LocalRoutesEnv DesktopLocalEnvFor(Server& s);

// Registers POST /api/desktop-local/{action} in full mode (its trusted-login
// action is the account area's), and POST /api/desktop-owner in a desktop
// entry.
void RegisterDesktopLocalRoutes(Server& s, RouteTable& table);

// Gives the remote gateway of a desktop entry its desktop gateway: remote
// targets over connect, the local environment of local_config through this
// program as its local controller.
void AttachDesktopEntry(Server& s, const std::string& local_config, hosts::remote::ConnectFunc connect);

}  // namespace tolv::service::workbench
