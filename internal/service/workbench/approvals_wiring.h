// The approvals in the service: the web window's question stream and
// answers, and the remote approval channel.
#pragma once

#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// Registers GET /api/host-tools/approvals/events, GET
// /api/client/approvals/events, POST /api/host-tools/approvals/{id}, POST
// /api/client/approvals/{id} and POST /api/host-tools/approvals/channel;
// without the approvals area they answer that it is missing.
void RegisterApprovalRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
