// The terminals installed into the service: the terminal table
// (agents::terminals::Manager), the host command line's uses (HostCLIUses),
// the shell login watch (ShellLoginWatch), the terminals as the service
// asks them (Terminals, unless the neighbours brought their own), the routes
// (Routes) and what every stop of the environment does first
// (serviceapi::BeforeStop), all provided in the registry; GET and POST
// /api/terminals, DELETE /api/terminals/{id}, GET /api/terminals/{id}/stream,
// POST /api/terminals/{id}/login-link and GET /api/host-cli; and the close
// step that closes the terminals. The Claude accounts, the conversations,
// the projects, the account networks, the notification hub and the guest
// browser are looked up in the registry when a handler runs.
#pragma once

#include <string>

#include "internal/agents/terminals/routes.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::agents::terminals {

base::Error Install(serviceapi::Service& s);

// What the terminal routes need of the service s.
Core TerminalsCoreFor(serviceapi::Service& s);

// The host tools' project check: refused when a running use of the host
// command line (the uses provided in hood) that belongs to a workspace or
// profile lists the folder among neither its folders nor its extra folders.
base::Error CheckCLIHostProject(const serviceapi::Registry& hood, const std::string& folder);

}  // namespace tolv::agents::terminals
