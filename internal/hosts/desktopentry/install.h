// The desktop entry's area in the service: POST /api/desktop-local/{action},
// the local controller's routes of a full service (their trusted-login
// action is the account area's), and POST /api/desktop-owner of a desktop
// entry (local_routes.h). The entry's owner table and the controller side of
// the service come from the registry.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"
#include "internal/hosts/remote/manager.h"

namespace tolv::hosts::remote {
class Gateway;
}

namespace tolv::hosts::desktopentry {

base::Error Install(serviceapi::Service& s);

// Gives the remote gateway of a desktop entry its desktop gateway: remote
// targets over connect, the local environment of local_config through the
// program exe as its local controller.
void AttachToGateway(remote::Gateway& gateway, const std::string& local_config,
                     const std::string& exe, remote::ConnectFunc connect);

}  // namespace tolv::hosts::desktopentry
