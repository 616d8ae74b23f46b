// The account hand-over of conversations in the service: the hand-over's
// view of the core and the Claude accounts, its route and its monitor.
#pragma once

#include "internal/agents/conversations/handover.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// What the hand-over needs of this service and its Claude accounts.
agents::conversations::HandoverCore HandoverCoreFor(Server& s);

// Registers POST /api/cli/sessions/{id}/account and its phone twin over the
// conversations area (404 for every id without one), and starts the
// hand-over monitor of every Claude terminal of a conversation.
void RegisterHandoverRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
