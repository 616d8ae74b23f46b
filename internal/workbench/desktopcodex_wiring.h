// The Desktop Code connector monitor wired to the service: the pass of the
// "codex" monitor and its close in the full close, when no neighbour
// brings a Codex desktop of its own.
#pragma once

#include <memory>

#include "internal/codexdesktop/codexdesktop.h"
#include "internal/desktopcodex/desktopcodex.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {

desktopcodex::Core DesktopCodexCoreFor(Server& s);

// The service's Codex desktop: the monitor's tick as the pass.
class DesktopCodexArea : public codexdesktop::CodexDesktop {
 public:
  explicit DesktopCodexArea(desktopcodex::Core core)
      : monitor_(std::make_shared<desktopcodex::Monitor>(std::move(core))) {}
  codexdesktop::MonitorPass Pass() override {
    std::shared_ptr<desktopcodex::Monitor> m = monitor_;
    return [m](const base::Context& ctx) { m->Tick(ctx); };
  }
  void CloseAppOps() override { monitor_->Close(); }

 private:
  std::shared_ptr<desktopcodex::Monitor> monitor_;
};

}  // namespace tolv::workbench
