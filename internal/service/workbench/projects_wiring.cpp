#include "internal/service/workbench/projects_wiring.h"

#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/accounts/workbenchaccount/guest.h"
#include "internal/files/fileinput/install.h"
#include "internal/files/projects/client_share_mounts.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/settings.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/agents/terminals/host_cli.h"
#include "internal/agents/terminals/session.h"
#include "internal/agents/conversations/install.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/handoff.h"
#include "internal/service/workbench/managed_host.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

files::projects::Core ProjectsCoreFor(Server& s) {
  Server* sp = &s;
  files::projects::Core c;
  c.config_dir = s.profile;
  c.op = &s.op;
  c.mu = &s.mu;
  c.ready_locked = [sp] { return sp->ready; };
  c.closing_locked = [sp] { return sp->ClosingLocked(); };
  c.job_running = [sp] { return sp->Jobs().Busy(); };
  c.operation_waiters = &s.project_operation_waiters;
  c.monitor_done = &s.network_monitor_done;
  c.epoch = [](const base::Context& ctx) -> std::optional<base::Context> {
    const std::any* v = ctx.value(AccountEpochKey());
    if (v == nullptr) return std::nullopt;
    if (const auto* epoch = std::any_cast<base::Context>(v)) return *epoch;
    return std::nullopt;
  };
  c.lifetime = [sp] { return sp->LifetimeContext(); };
  c.operation_context = [sp] { return sp->JobRunner().OperationContext(); };
  c.active_workspace_locked = [sp] { return sp->preferences.workspace; };
  c.file_cache_locked = [sp] { return sp->preferences.project_file_cache; };
  c.write_active_workspace = [sp](const std::string& workspace) -> base::Error {
    return guest::environment::Writer().Update(
        sp->RuntimeHost(), [&workspace](guest::environment::Preferences& p) { p.workspace = workspace; });
  };
  c.client_mounts = &s.client_mounts;
  c.guest = [sp](const base::Context& ctx, const std::string& script) {
    return sp->Runtime().Guest(ctx, script);
  };
  c.ssh_command = [sp](const std::vector<std::string>& args) {
    return sp->Runtime().SSHCommand(args);
  };
  c.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  c.environment_dir = [sp] { return sp->Runtime().EnvironmentDir(sp->profile); };
  c.managed_host = [sp] { return IsManagedHost(*sp); };
  // The guest profile's work user; the base image's without a profile.
  c.work_user = [sp] {
    std::optional<guest::guestprofile::Profile> p;
    (void)guest::guestprofile::Load(sp->profile, p);
    return guest::guestprofile::WorkUser(p ? &*p : nullptr);
  };
  c.terminals = [sp] {
    std::vector<files::projects::TerminalUse> out;
    auto terminals = sp->registry.Find<agents::terminals::Manager>();
    if (!terminals) return out;
    for (const auto& t : terminals->Sessions())
      out.push_back({t->spec().workspace, t->closed()});
    return out;
  };
  c.host_cli_uses = [sp](const std::vector<std::string>& folders) {
    auto uses = sp->registry.Find<agents::terminals::HostCLIUses>();
    return uses && uses->UsesAny(folders);
  };
  c.browser_action = [sp](const base::Context& ctx, const std::string& body) {
    return files::fileinput::BrowserAction(sp->AreaView(), ctx, body);
  };
  c.vm_owners = [sp] { return ControllerVMOwners(sp->profile, sp->Runtime()); };
  c.conversations = s.Neighbourhood().conversations;
  if (!c.conversations)
    c.conversations = agents::conversations::ProjectConversations(s.registry.Find<agents::conversations::Area>());
  // The host tools restart the plugins that use the active project; the
  // route does not wait for them.
  c.restart_project_plugins = [sp] {
    if (std::shared_ptr<tools::hosttools::Service> tools = sp->host_tools_service) (void)tools->RestartProjectPlugins();
  };
  return c;
}

void RegisterProjectRoutes(Server& s, RouteTable& table) {
  // Only a full-mode service has projects of its own; the routes of the
  // other kinds never reach their handlers (the gateway answers first), and
  // their core keeps the absent projects.
  std::shared_ptr<files::projects::Area> area = s.project_area;
  if (!area) area = std::make_shared<files::projects::Area>(ProjectsCoreFor(s));
  if (!s.client_only && !s.desktop_entry) {
    s.project_area = area;
    (void)s.registry.Provide<files::projects::Area>(area);
    // Unless a neighbour was given in their place.
    (void)s.registry.Provide<files::projects::Projects>(area);
  }
  if (!s.client_only && !s.desktop_entry)
    (void)s.registry.Provide<files::projects::ClientShareMounts>(
        std::make_shared<files::projects::ClientShareMounts>(ProjectsCoreFor(s)));
  using Handler = void (files::projects::Area::*)(web::ResponseWriter&, web::Request&);
  auto bind = [area](Handler h) -> web::HandlerFunc {
    return [area, h](web::ResponseWriter& w, web::Request& r) { ((*area).*h)(w, r); };
  };
  table.HandleFunc("GET /api/projects/directories", bind(&files::projects::Area::ListDirectories));
  table.HandleFunc("POST /api/projects/directories", bind(&files::projects::Area::CreateDirectory));
  table.HandleFunc("POST /api/projects/open", bind(&files::projects::Area::Open));
  table.HandleFunc("POST /api/projects/save", bind(&files::projects::Area::Save));
  table.HandleFunc("POST /api/projects/remove", bind(&files::projects::Area::Remove));
  table.HandleFunc("POST /api/projects/refresh", bind(&files::projects::Area::Refresh));
}

guest::environment::Host::NetworkMonitorHold HoldNetworkMonitorLock(Server& s) {
  using Hold = guest::environment::Host::NetworkMonitorHold;
  Hold hold;
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard lock(s.mu);
    if (s.project_operation_waiters > 0) {
      hold.state = Hold::State::kProjectsWaiting;
      return hold;
    }
    if (!s.op.try_lock()) return hold;  // busy
    done = std::make_shared<base::Signal>();
    s.network_monitor_done = done;
  }
  hold.state = Hold::State::kTaken;
  hold.release = [&s, done] {
    {
      std::lock_guard lock(s.mu);
      if (s.network_monitor_done == done) s.network_monitor_done.reset();
      s.op.unlock();
    }
    done->notify();
  };
  return hold;
}

guest::environment::MonitorPass WithNetworkMonitorLock(Server& s, guest::environment::MonitorPass tick,
                                                std::string* last_skip) {
  if (!tick) return tick;
  return [&s, tick = std::move(tick), last_skip](const base::Context& ctx) {
    using Hold = guest::environment::Host::NetworkMonitorHold;
    Hold hold = HoldNetworkMonitorLock(s);
    if (hold.state != Hold::State::kTaken) {
      if (last_skip) {
        *last_skip = hold.state == Hold::State::kProjectsWaiting ? "project_operations_waiting"
                                                                 : "operation_lock_busy";
      }
      return;
    }
    tick(ctx);
    hold.release();
  };
}

}  // namespace tolv::service::workbench
