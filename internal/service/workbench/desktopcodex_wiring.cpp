/*
 * Builds the set of callbacks through which the Codex connector reaches the service: account
 * access, readiness, projects, SSH into the guest and the request loop. State is looked up at each
 * call through a plain Server pointer, so the Server must outlive the returned Core.
 */
#include "internal/service/workbench/desktopcodex_wiring.h"

#include <string>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/agents/conversations/codex.h"
#include "internal/guest/environment/settings.h"
#include "internal/files/projects/area.h"

namespace tolv::service::workbench {

agents::codexconnector::Core DesktopCodexCoreFor(Server& s) {
  Server* sp = &s;
  agents::codexconnector::Core c;
  c.container_configured = [sp] { return sp->Runtime().ContainerConfigured(); };
  // Without an account area or an epoch the answer is a background context and false. With an
  // epoch that epoch is returned even when access is closed, so callers must check the flag and
  // not just the context.
  c.access = [sp]() -> std::pair<base::Context, bool> {
    std::shared_ptr<Account> account = sp->registry.Find<Account>();
    if (!account) return {base::Context::Background(), false};
    auto [epoch, open] = account->AccessForService();
    if (!epoch) return {base::Context::Background(), false};
    return {*epoch, open};
  };
  // Both conditions are read under one hold of mu; a ready service that is closing counts as not
  // ready.
  c.ready = [sp] {
    std::lock_guard lock(sp->mu);
    return sp->ready && !sp->ClosingLocked();
  };
  c.codex_window = [sp] { return agents::conversations::CodexWindow(sp->profile); };
  c.grant_file = [sp] { return sp->profile + "/" + std::string(agents::codexconnector::kGrantFile); };
  c.project_workspace = [sp](const std::string& folder) -> base::Result<std::string> {
    // The local shared_ptr keeps the area alive for the length of the call.
    std::shared_ptr<files::projects::Area> area = sp->project_area;
    if (!area) return base::Fail(std::string("no projects"));
    return area->ProjectWorkspace(folder);
  };
  c.guest_path = [](std::string_view path) { return guest::environment::GuestPath(path); };
  c.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  c.ssh_command = [sp](const std::vector<std::string>& args) {
    return sp->Runtime().SSHCommand(args);
  };
  c.wrap_as_work_user = [sp](const std::string& line) { return sp->Runtime().WrapAsWorkUser(line); };
  c.run_codex_requests = [sp](const base::Context& ctx, const std::string& program,
                              const std::string& workspace, std::function<bool()> alive,
                              agents::codexconnector::Exchange exchange) {
    agents::conversations::CodexLoop loop;
    loop.program = program;
    loop.workspace = workspace;
    loop.interactive = false;
    loop.alive = std::move(alive);
    loop.fetch = std::move(exchange);
    loop.window = [sp] { return agents::conversations::CodexWindow(sp->profile); };
    loop.project_ok = [sp](const std::string& folder) {
      std::shared_ptr<files::projects::Area> area = sp->project_area;
      if (!area) return false;
      auto ws = area->ProjectWorkspace(folder);
      // The folder must resolve to exactly itself. One that resolves to another path, such as a
      // parent folder, is refused, as is one that does not resolve.
      return ws && *ws == folder;
    };
    agents::conversations::RunCodexRequests(ctx, loop);
  };
  return c;
}

}  // namespace tolv::service::workbench
