// The workbench appearance in the service: its routes over the
// configuration directory.
#pragma once

#include "internal/appearance/guest_theme.h"
#include "internal/appearance/settings.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {

class RouteTable;

// What the appearance area needs of this service.
appearance::Core AppearanceCoreFor(Server& s);

// What the guest theme sync needs of this service.
appearance::GuestThemeCore GuestThemeCoreFor(Server& s);

// Makes the guest theme sync (Server::guest_theme) and registers GET and
// POST /api/appearance, GET /api/appearance/codex and POST
// /api/appearance/guest-theme; every save goes to the guest theme sync.
void RegisterAppearanceRoutes(Server& s, RouteTable& table);

}  // namespace tolv::workbench
