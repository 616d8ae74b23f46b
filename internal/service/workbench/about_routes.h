// The about routes: GET /api/client/about answers the build record; POST
// runs the update check and answers its result (never a failed request:
// every failure is inside the result).
#pragma once

#include <string>

#include "internal/foundation/web/http.h"

namespace tolv::service::workbench {

class Server;

// The configuration file the update check reads its proxy selection from:
// the one kept for update checks, else the service's own.
std::string UpdateConfigPath(const Server& s);

// GET and POST /api/client/about. The check uses the service's
// update_check options when set, else the built-in release source.
void HandleAbout(Server& s, web::ResponseWriter& w, web::Request& r);

}  // namespace tolv::service::workbench
