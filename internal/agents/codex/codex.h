// What the service asks of the Codex desktop area: the pass of its monitor
// and the close of the desktop app operations in the full close.
// AbsentCodexDesktop is the service without it.
#pragma once

#include <functional>

#include "internal/foundation/base/context.h"

namespace tolv::agents::codex {

// One pass of the Codex desktop monitor, run with the lifetime context.
using MonitorPass = std::function<void(const base::Context&)>;

class CodexDesktop {
 public:
  virtual ~CodexDesktop() = default;

  // The monitor's pass; empty: the monitor ends at once.
  virtual MonitorPass Pass() = 0;
  // Closes the desktop app operations under way (the full close).
  virtual void CloseAppOps() = 0;
};

// The service without the Codex desktop: its monitor ends at once, and
// there is nothing to close.
class AbsentCodexDesktop : public CodexDesktop {
 public:
  MonitorPass Pass() override { return {}; }
  void CloseAppOps() override {}
};

}  // namespace tolv::agents::codex
