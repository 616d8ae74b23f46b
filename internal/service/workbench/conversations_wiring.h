// The conversations in the service: the area's view of the core, its
// routes, the terminal list with the conversation keys merged, and the
// conversation store as project removal asks it.
#pragma once

#include <memory>

#include "internal/agents/conversations/area.h"
#include "internal/files/projects/projects.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

class RouteTable;

// What the conversations area needs of this service.
agents::conversations::Core ConversationsCoreFor(Server& s);

// Whether the request context carries the live epoch of the unlocked
// workbench account.
bool MobileAuthorized(Server& s, const base::Context& ctx);

// The conversation store as project removal asks it (null area: none).
std::shared_ptr<files::projects::Conversations> ProjectConversations(
    std::shared_ptr<agents::conversations::Area> area);

// Makes the conversations area (Server::conversations_area in a full-mode
// service) and registers the conversation routes and
// POST /api/terminals/{id}/metadata.
void RegisterConversationRoutes(Server& s, RouteTable& table);

}  // namespace tolv::service::workbench
