// The approvals in the service: the web window's question stream and
// answers, and the remote approval channel.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::tools::approvals {

// Registers GET /api/host-tools/approvals/events, GET
// /api/client/approvals/events, POST /api/host-tools/approvals/{id}, POST
// /api/client/approvals/{id} and POST /api/host-tools/approvals/channel over
// the Approvals provided in the registry; without them (AbsentApprovals)
// they answer that the area is missing.
base::Error Install(serviceapi::Service& s);

}  // namespace tolv::tools::approvals
