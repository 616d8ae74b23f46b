// The workbench appearance in the service: its routes over the
// configuration directory.
#pragma once

#include "internal/desktop/appearance/guest_theme.h"
#include "internal/desktop/appearance/settings.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// What the appearance area needs of this service.
desktop::appearance::Core AppearanceCoreFor(Server& s);

// What the guest theme sync needs of this service.
desktop::appearance::GuestThemeCore GuestThemeCoreFor(Server& s);

// Makes the guest theme sync (Server::guest_theme) and registers GET and
// POST /api/appearance, GET /api/appearance/codex and POST
// /api/appearance/guest-theme; every save goes to the guest theme sync.
void RegisterAppearanceRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
