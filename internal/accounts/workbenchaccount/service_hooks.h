// What the workbench account's routes ask of the service beyond the
// service interface, each provided in the registry by the part of the
// service that owns it: the controller token of control.json, and the stop
// route's machinery (the account's stop and logout answer through it).
#pragma once

#include <functional>
#include <string>

#include "internal/foundation/web/http.h"

namespace tolv::accounts::workbenchaccount {

// The controller token, published only in control.json; fixed at start.
struct ControllerToken {
  std::string value;
};

// The environment's stop route with the logout flag: answers the request.
struct EnvironmentStop {
  std::function<void(web::ResponseWriter&, web::Request&, bool logout)> request;
};

}  // namespace tolv::accounts::workbenchaccount
