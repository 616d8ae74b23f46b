// File input in the service: the area's view of the core and its routes.
#pragma once

#include "internal/files/fileinput/fileinput.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// One JSON request to the guest browser controller (the fake guest's, or
// this service's own client with the token of the attach): the reply body
// of a 200, else the worded failure.
base::Result<std::string> GuestBrowserRequest(Server& s, const base::Context& ctx,
                                              std::string_view method, std::string_view path,
                                              const std::string& body);

// What the file input area needs of this service.
files::fileinput::Core FileInputCoreFor(Server& s);

// Makes the service's file input area and registers POST
// /api/input/files/{action}, POST /api/input/files/{target}/{id} and GET
// /api/input/files/desktop/requests.
void RegisterFileInputRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
