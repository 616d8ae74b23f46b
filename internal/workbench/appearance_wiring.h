// The workbench appearance in the service: its routes over the
// configuration directory.
#pragma once

#include "internal/appearance/settings.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {

class RouteTable;

// What the appearance area needs of this service.
appearance::Core AppearanceCoreFor(Server& s);

// Registers GET and POST /api/appearance and GET /api/appearance/codex.
void RegisterAppearanceRoutes(Server& s, RouteTable& table);

}  // namespace tolv::workbench
