/*
 * Builds the service's Codex desktop from a Monitor and registers it, unless the registry already
 * holds one. CoreFor turns the service's registry, lifetime and facts into the callbacks of a
 * Core, and DesktopCodex hands out the monitor's tick as the pass and its close as the full
 * close's. The callbacks look up their areas when they are called, so an area provided after the
 * install is still found. They keep plain pointers into the service, which must therefore outlive
 * the monitor and its workers.
 */
#include "internal/agents/codexconnector/install.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/agents/codex/codex.h"
#include "internal/agents/codexconnector/monitor.h"
#include "internal/agents/conversations/codex.h"
#include "internal/files/projects/area.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/environment/settings.h"

namespace tolv::agents::codexconnector {
namespace {

// The service's Codex desktop: the monitor's tick as the pass.
class DesktopCodex final : public codex::CodexDesktop {
 public:
  explicit DesktopCodex(Core core) : monitor_(std::make_shared<Monitor>(std::move(core))) {}
  codex::MonitorPass Pass() override {
    // The pass holds its own share of the monitor, so it stays usable after this object is gone.
    std::shared_ptr<Monitor> m = monitor_;
    return [m](const base::Context& ctx) { m->Tick(ctx); };
  }
  void CloseAppOps() override { monitor_->Close(); }

 private:
  std::shared_ptr<Monitor> monitor_;
};

Core CoreFor(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  const serviceapi::Registry* hood = &s.neighbours;
  auto runtime = [hood]() -> guest::environment::Runtime& {
    return hood->Get<guest::environment::Runtime>();
  };
  const std::string profile = s.facts.profile;
  Core c;
  c.container_configured = [runtime] { return runtime().ContainerConfigured(); };
  // A missing account or epoch reads as locked: Tick then gets false, finds no program and cancels
  // its workers.
  c.access = [hood]() -> std::pair<base::Context, bool> {
    std::shared_ptr<accounts::workbenchaccount::Account> account =
        hood->Find<accounts::workbenchaccount::Account>();
    if (!account) return {base::Context::Background(), false};
    auto [epoch, open] = account->AccessForService();
    if (!epoch) return {base::Context::Background(), false};
    return {*epoch, open};
  };
  // Both flags are read under one hold of the lock, so that they describe the same moment.
  c.ready = [life] {
    std::lock_guard lock(life->Lock());
    return life->ReadyLocked() && !life->ClosingLocked();
  };
  c.codex_window = [profile] { return conversations::CodexWindow(profile); };
  c.grant_file = [profile] { return profile + "/" + std::string(kGrantFile); };
  c.project_workspace = [hood](const std::string& folder) -> base::Result<std::string> {
    std::shared_ptr<files::projects::Area> area = hood->Find<files::projects::Area>();
    if (!area) return base::Fail(std::string("no projects"));
    return area->ProjectWorkspace(folder);
  };
  c.guest_path = [](std::string_view path) { return guest::environment::GuestPath(path); };
  c.ssh_target = [runtime] { return runtime().SSHTarget(); };
  c.ssh_command = [runtime](const std::vector<std::string>& args) {
    return runtime().SSHCommand(args);
  };
  c.wrap_as_work_user = [runtime](const std::string& line) {
    return runtime().WrapAsWorkUser(line);
  };
  c.run_codex_requests = [hood, profile](const base::Context& ctx, const std::string& program,
                                         const std::string& workspace, std::function<bool()> alive,
                                         Exchange exchange) {
    conversations::CodexLoop loop;
    loop.program = program;
    loop.workspace = workspace;
    loop.interactive = false;
    loop.alive = std::move(alive);
    loop.fetch = std::move(exchange);
    loop.window = [profile] { return conversations::CodexWindow(profile); };
    // The loop may use a folder only if the projects area gives back the very same path, the rule
    // Tick applies to a grant. A path that resolves to some other folder is refused.
    loop.project_ok = [hood](const std::string& folder) {
      std::shared_ptr<files::projects::Area> area = hood->Find<files::projects::Area>();
      if (!area) return false;
      auto ws = area->ProjectWorkspace(folder);
      return ws && *ws == folder;
    };
    conversations::RunCodexRequests(ctx, loop);
  };
  return c;
}

}  // namespace

base::Error Install(serviceapi::Service& s) {
  if (s.neighbours.Find<codex::CodexDesktop>()) return {};  // the starter's own
  return s.neighbours.Provide<codex::CodexDesktop>(std::make_shared<DesktopCodex>(CoreFor(s)));
}

}  // namespace tolv::agents::codexconnector
