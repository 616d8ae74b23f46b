// What an area adds to the service's background work and to its close: a
// monitor at its place in the service's fixed order of monitors, a step after
// each pass of one of them, a step when the environment becomes ready, and a
// close step at its place in the full close's fixed order of steps.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::serviceapi {

using MonitorPassFunc = std::function<void(const base::Context&)>;

// One monitor: its name, how it waits between passes and its pass (empty:
// absent, no task at all).
struct Monitor {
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

// One step of the full close; its error goes into the close's error.
using CloseFunc = std::function<base::Error()>;

// A step that follows a change of the service's state.
using StepFunc = std::function<void()>;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // Adds the monitor of the name the service's order of monitors has a
  // place for; it starts with the others, on the service's lifetime and
  // clock. A name without a place, or one given twice, is refused.
  virtual base::Error AddMonitor(Monitor monitor) = 0;
  // Runs step after every pass of the monitor of the name, on the monitor's
  // task with its context, in the order the steps were added; a monitor
  // without a pass has no steps either. A name without a place is refused.
  virtual base::Error AfterPass(std::string_view monitor, MonitorPassFunc step) = 0;
  // Runs step each time the environment becomes ready (its attach), on the
  // task that made it ready, in the order the steps were added, before the
  // service's own follow-ups.
  virtual base::Error AddReadyStep(StepFunc step) = 0;
  // Adds the close step of the name the full close has a place for; it runs
  // once, at that place. A name without a place, or one given twice, is
  // refused.
  virtual base::Error AddCloseStep(std::string_view step, CloseFunc close) = 0;
};

}  // namespace tolv::serviceapi
