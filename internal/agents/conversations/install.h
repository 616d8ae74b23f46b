// The conversations' areas installed into the service.
//
// The hand-over of a conversation to another Claude account: POST
// /api/cli/sessions/{id}/account and its phone twin over the conversations
// area provided in the registry (404 for every id without one), and the
// hand-over monitor of every Claude terminal of a conversation. The Claude
// accounts it asks are the ones provided in the registry
// (accounts::claudeaccounts::Accounts); without them the environment is not
// ready and no account is found.
#pragma once

#include "internal/agents/conversations/handover.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::agents::conversations {

base::Error InstallHandover(serviceapi::Service& s);

// What the hand-over needs of the service: the Claude accounts of hood,
// looked up when asked.
HandoverCore HandoverCoreFor(const serviceapi::Registry& hood);

}  // namespace tolv::agents::conversations
