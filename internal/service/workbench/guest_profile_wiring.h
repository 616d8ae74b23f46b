// The guest-profile routes (internal/guest/guestprofile/routes.h) wired to the
// Server: its configuration directory, the trusted desktop window and the
// runtime's answers about the environment.
#pragma once

namespace tolv::service::workbench {

class Server;
class RouteTable;

// GET /api/environment/guest-profile and POST
// /api/environment/guest-profile/preview.
void RegisterGuestProfileRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
