// The phone link in the service: the phone area over the configuration
// directory, the account, the launch tickets and the service's own origin.
#pragma once

#include <memory>

#include "internal/browser/phone/area.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// What the phone area needs of this service.
browser::phone::Core PhoneCoreFor(Server& s);

// The phone area (Server::phone_area), made on first use. Only a full-mode
// service restores and runs phones with it.
std::shared_ptr<browser::phone::Area> EnsurePhoneArea(Server& s);

// Registers GET, POST and DELETE /api/mobile-pair, POST /api/mobile/device,
// GET and POST /api/favorites and /api/mobile/browser/favorites, and GET and
// POST /api/mobile/browser/history, the surfaces of both kinds and POST
// /api/mobile/desktop/{id}/upload.
void RegisterPhoneRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
