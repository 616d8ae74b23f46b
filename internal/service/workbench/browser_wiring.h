// The guest browser in the service: the browser area's view of the core
// (Server::browser_area in every mode; only a full-mode service reaches
// the guest) and its routes.
#pragma once

#include "internal/browser/browser/area.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// What the browser area needs of this service.
browser::browser::Core BrowserCoreFor(Server& s);

// Makes the browser area (Server::browser_area) and registers the tab list,
// the actions, the composition input, the event stream and the copy route.
void RegisterBrowserRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
