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
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

// The reason the network gate closes with when the service exits.
inline constexpr std::string_view kGateClosingReason = "控制服务正在退出，外网保持关闭";

using MonitorPassFunc = std::function<void(const base::Context&)>;

// One monitor: its name, how it waits between passes and its pass (empty:
// absent).
struct MonitorSpec {
  enum Kind {
    Ticker,     // passes on a grid: first after `first`, then every `period`
    AfterEach,  // a pass, then `period` after each pass ends
    Own,        // the pass keeps its own schedule until the context ends
  };
  std::string name;
  Kind kind = Ticker;
  std::chrono::nanoseconds first{0};
  std::chrono::nanoseconds period{0};
  MonitorPassFunc pass;
};

// The seven monitors of the service, in their order, with the neighbours'
// passes (and no-op passes for the absent ones when all_monitors is set).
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

// The terminal-notification monitor with the service's parts.
void RunNotificationMonitor(Server& s, const base::Context& ctx);

}  // namespace tolv::service::workbench
