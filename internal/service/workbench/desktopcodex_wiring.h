// The Desktop Code connector monitor wired to the service: the pass of the
// "codex" monitor and its close in the full close, when no neighbour
// brings a Codex desktop of its own.
#pragma once

#include <memory>

#include "internal/agents/codex/codex.h"
#include "internal/agents/codexconnector/monitor.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

agents::codexconnector::Core DesktopCodexCoreFor(Server& s);

// The service's Codex desktop: the monitor's tick as the pass.
class DesktopCodexArea : public agents::codex::CodexDesktop {
 public:
  explicit DesktopCodexArea(agents::codexconnector::Core core)
      : monitor_(std::make_shared<agents::codexconnector::Monitor>(std::move(core))) {}
  agents::codex::MonitorPass Pass() override {
    std::shared_ptr<agents::codexconnector::Monitor> m = monitor_;
    return [m](const base::Context& ctx) { m->Tick(ctx); };
  }
  void CloseAppOps() override { monitor_->Close(); }

 private:
  std::shared_ptr<agents::codexconnector::Monitor> monitor_;
};

}  // namespace tolv::service::workbench
