#include "internal/workbench/desktopcodex_wiring.h"

#include <string>

#include "internal/account/service_account.h"
#include "internal/conversations/codex.h"
#include "internal/environment/settings.h"
#include "internal/projects/area.h"

namespace tolv::workbench {

desktopcodex::Core DesktopCodexCoreFor(Server& s) {
  Server* sp = &s;
  desktopcodex::Core c;
  c.container_configured = [sp] { return sp->Runtime().ContainerConfigured(); };
  c.access = [sp]() -> std::pair<base::Context, bool> {
    std::shared_ptr<Account> account = sp->AccountObject();
    if (!account) return {base::Context::Background(), false};
    auto [epoch, open] = account->AccessForService();
    if (!epoch) return {base::Context::Background(), false};
    return {*epoch, open};
  };
  c.ready = [sp] {
    std::lock_guard lock(sp->mu);
    return sp->ready && !sp->ClosingLocked();
  };
  c.codex_window = [sp] { return conversations::CodexWindow(sp->profile); };
  c.grant_file = [sp] { return sp->profile + "/" + std::string(desktopcodex::kGrantFile); };
  c.project_workspace = [sp](const std::string& folder) -> base::Result<std::string> {
    std::shared_ptr<projects::Area> area = sp->project_area;
    if (!area) return base::Fail(std::string("no projects"));
    return area->ProjectWorkspace(folder);
  };
  c.guest_path = [](std::string_view path) { return environment::GuestPath(path); };
  c.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  c.ssh_command = [sp](const std::vector<std::string>& args) {
    return sp->Runtime().SSHCommand(args);
  };
  c.wrap_as_work_user = [sp](const std::string& line) { return sp->Runtime().WrapAsWorkUser(line); };
  c.run_codex_requests = [sp](const base::Context& ctx, const std::string& program,
                              const std::string& workspace, std::function<bool()> alive,
                              desktopcodex::Exchange exchange) {
    conversations::CodexLoop loop;
    loop.program = program;
    loop.workspace = workspace;
    loop.interactive = false;
    loop.alive = std::move(alive);
    loop.fetch = std::move(exchange);
    loop.window = [sp] { return conversations::CodexWindow(sp->profile); };
    loop.project_ok = [sp](const std::string& folder) {
      std::shared_ptr<projects::Area> area = sp->project_area;
      if (!area) return false;
      auto ws = area->ProjectWorkspace(folder);
      return ws && *ws == folder;
    };
    conversations::RunCodexRequests(ctx, loop);
  };
  return c;
}

}  // namespace tolv::workbench
