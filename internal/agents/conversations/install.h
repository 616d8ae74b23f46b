// The conversations' areas installed into the service.
//
// The conversations: the area (provided in the registry in a full-mode
// service, agents::conversations::Area), the conversation routes and
// POST /api/terminals/{id}/metadata. The area reaches the workbench account,
// the account networks, the projects, the terminal table and its routes,
// the Claude accounts and the environment runtime through the registry when
// it runs.
//
// The hand-over of a conversation to another Claude account: POST
// /api/cli/sessions/{id}/account and its phone twin over the conversations
// area provided in the registry (404 for every id without one), and the
// hand-over monitor of every Claude terminal of a conversation. The Claude
// accounts it asks are the ones provided in the registry
// (accounts::claudeaccounts::Accounts); without them the environment is not
// ready and no account is found.
#pragma once

#include <memory>

#include "internal/agents/conversations/area.h"
#include "internal/agents/conversations/handover.h"
#include "internal/files/projects/projects.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::agents::conversations {

base::Error Install(serviceapi::Service& s);

// What the conversations area needs of the service s.
Core ConversationsCoreFor(serviceapi::Service& s);

// Whether ctx carries the live epoch of the unlocked workbench account (the
// account provided in hood).
bool MobileAuthorized(const serviceapi::Registry& hood, const base::Context& ctx);

// The conversation store as project removal asks it (null area: none).
std::shared_ptr<files::projects::Conversations> ProjectConversations(std::shared_ptr<Area> area);

base::Error InstallHandover(serviceapi::Service& s);

// What the hand-over needs of the service: the Claude accounts of hood,
// looked up when asked.
HandoverCore HandoverCoreFor(const serviceapi::Registry& hood);

}  // namespace tolv::agents::conversations
