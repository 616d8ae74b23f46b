// The shared clipboard in the service: the clipboard area's view of the
// core and the channel route of the default desktops.
#pragma once

#include "internal/files/clipboard/channel.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// What the clipboard area needs of this service.
files::clipboard::Core ClipboardCoreFor(Server& s);

// Makes the clipboard area (Server::clipboard_channels) and registers
// GET /api/clipboard and the file archive routes /api/clipboard/files.
void RegisterClipboardRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
