// The seven background monitors of a full-mode service and their schedules.
// Each monitor waits on a deadline of its clock or the end of the lifetime
// context, never polling; a monitor without a pass has no task at all.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/serviceapi/schedule.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

// The reason the network gate closes with when the service exits.
inline constexpr std::string_view kGateClosingReason = "控制服务正在退出，外网保持关闭";

using MonitorPassFunc = serviceapi::MonitorPassFunc;

// One monitor: its name, how it waits between passes and its pass (empty:
// absent). An area adds its own through serviceapi::Schedule.
using MonitorSpec = serviceapi::Monitor;

// The names of the seven monitors, in their order. A monitor an area adds
// takes the place of its name.
inline constexpr std::string_view kMonitorOrder[] = {
    "token-usage", "codex", "notifications", "log-cleanup", "environment", "safety", "network",
};

// The names of the full close's steps that areas add, in the order the close
// runs them (see Server::CloseService). The steps from "project-shares" on
// run with the operation lock held.
inline constexpr std::string_view kCloseSteps[] = {
    "terminals",       // the terminals
    "approvals",       // the window's and the remote sessions' approvals
    "plugin-bridge",   // the plugins' bridge
    "client-bridge",   // the reverse plugin bridge's connection from a client
    "codex-app-ops",   // the Codex desktop's application operations
    // (the background work and the activities end here, then op is taken)
    "project-shares",      // the project shares in the guest
    "host-tools-reloads",  // the host tools' scheduled reloads
    "host-tools",          // the host tools
    "notifications",       // the notification watch in the guest
    // (the environment stops being ready here)
    "browser-control",  // the browser controller's client
    "claudedesktop",    // Claude Desktop's state probes
    "desktop-apps",     // the plugin desktop applications' operations
    "display",          // the displays' pending hides
    "appearance",       // the guest theme sync
    "browser",          // the guest browser area
    "guest-session",    // the guest control session
    "gate",             // the network gate, closed with kGateClosingReason
    "proxy-core",       // the proxy core
};

// The seven monitors of the service, in their order: the ones the areas
// added at their places, the others with the neighbours' passes (and no-op
// passes for the absent ones when all_monitors is set).
std::vector<MonitorSpec> MonitorSpecs(Server& s);

// Runs one monitor until ctx ends; at once when it has no pass. A pass that
// throws is logged ("panic: ..." with the stack, source "task") and the
// monitor goes on.
void RunMonitor(const MonitorSpec& m, const base::Context& ctx, MonitorClock& clock);

// A ticker: passes at first, first + period, ...; a pass longer than the
// period is followed at once by one pass, then the grid goes on.
void RunTicker(const base::Context& ctx, MonitorClock& clock, std::chrono::nanoseconds first,
               std::chrono::nanoseconds period, const MonitorPassFunc& pass);
// A pass at once, then one `wait` after each pass ends.
void RunAfterEach(const base::Context& ctx, MonitorClock& clock, std::chrono::nanoseconds wait,
                  const MonitorPassFunc& pass);

}  // namespace tolv::service::workbench
