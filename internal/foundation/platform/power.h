// The host's power request: keeps this computer from sleeping for as long as
// a context lives. On Linux it is a logind inhibitor lock on the system bus
// (org.freedesktop.login1.Manager.Inhibit "sleep:idle", mode "block"): the
// descriptor logind returns is held until the context ends, then closed.
#pragma once

#include <functional>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::platform {

// Takes the request, calls on_active once it is in force, holds it until ctx
// ends and returns ctx's error. A bus or call failure gives
// "无法创建主机防休眠请求：<error>"; a reply without a usable descriptor
// "无法启用主机防休眠请求：<error>".
base::Error HoldPowerRequest(const base::Context& ctx, const std::function<void()>& on_active);

}  // namespace tolv::platform
