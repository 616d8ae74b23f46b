/*
 * Connects the projects to the service: it builds the area from callbacks into the service,
 * provides it to the neighbours and binds its routes. The network monitor and the project
 * operations share one operation lock and one OperationWaits record, through which waiting
 * projects get precedence over a monitor tick. The general lock guards that record and is held
 * only briefly, while the operation lock stays taken for a whole tick. Install creates the record
 * once and hands it to both sides.
 */
#include "internal/files/projects/install.h"

#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/agents/conversations/install.h"
#include "internal/agents/terminals/host_cli.h"
#include "internal/agents/terminals/session.h"
#include "internal/files/fileinput/install.h"
#include "internal/files/projects/client_share_mounts.h"
#include "internal/foundation/serviceapi/account_epoch.h"
#include "internal/foundation/serviceapi/controller.h"
#include "internal/foundation/serviceapi/managed_host.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/sharing/folders/client_mounts.h"
#include "internal/tools/hosttools/instance.h"

namespace tolv::files::projects {
namespace {

// Offers the try of the lock to neighbours that know only the interface. It keeps a reference to
// the lifetime, which must therefore outlive it, and shares ownership of the waits.
class MonitorLock final : public NetworkMonitorLock {
 public:
  MonitorLock(serviceapi::Lifetime& life, std::shared_ptr<OperationWaits> waits)
      : life_(life), waits_(std::move(waits)) {}
  guest::environment::Host::NetworkMonitorHold Hold() override {
    return HoldNetworkMonitorLock(life_, waits_);
  }

 private:
  serviceapi::Lifetime& life_;
  std::shared_ptr<OperationWaits> waits_;
};

}  // namespace

guest::environment::Host::NetworkMonitorHold HoldNetworkMonitorLock(
    serviceapi::Lifetime& life, const std::shared_ptr<OperationWaits>& waits) {
  using Hold = guest::environment::Host::NetworkMonitorHold;
  // The default state stands for a busy lock, so returning the untouched hold reports just that.
  Hold hold;
  std::shared_ptr<base::Signal> done;
  serviceapi::Lifetime* lp = &life;
  {
    std::lock_guard lock(life.Lock());
    // Waiting project operations go first. Count and try happen under one hold of the general
    // lock, so no operation can register as a waiter in between.
    if (waits->waiters > 0) {
      hold.state = Hold::State::kProjectsWaiting;
      return hold;
    }
    // This must be a try: a blocking wait here would hold the general lock for as long as the
    // other operation runs.
    if (!life.OperationLock().try_lock()) return hold;  // busy
    done = std::make_shared<base::Signal>();
    // Set before the general lock is let go, so an operation that then finds the operation lock
    // taken also finds the signal to wait on.
    waits->monitor_done = done;
  }
  hold.state = Hold::State::kTaken;
  // The holder must call this once after a successful take. It shares ownership of the waits and
  // the signal but has only a plain pointer to the lifetime.
  hold.release = [lp, waits, done] {
    {
      std::lock_guard lock(lp->Lock());
      // Clears the field only if it still holds this tick's own signal.
      if (waits->monitor_done == done) waits->monitor_done.reset();
      lp->OperationLock().unlock();
    }
    // Notified after both locks are free, so a woken operation does not run straight into the
    // general lock still held here.
    done->notify();
  };
  return hold;
}

guest::environment::MonitorPass WithNetworkMonitorLock(serviceapi::Lifetime& life,
                                                       std::shared_ptr<OperationWaits> waits,
                                                       guest::environment::MonitorPass tick,
                                                       std::string* last_skip) {
  // An absent tick stays absent instead of becoming a callable wrapper around nothing.
  if (!tick) return tick;
  // The returned pass may run long after this call, so the lifetime and last_skip, both plain
  // pointers, must outlive it. A tick that runs leaves last_skip alone, so it keeps the reason of
  // the latest skip.
  return [lp = &life, waits = std::move(waits), tick = std::move(tick), last_skip](const base::Context& ctx) {
    using Hold = guest::environment::Host::NetworkMonitorHold;
    Hold hold = HoldNetworkMonitorLock(*lp, waits);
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

// The callbacks hold pointers into the service, which must outlive the core. Most look up their
// neighbour when called, so it may be installed after the projects; the client mounts and the
// conversations are looked up right here and have to be present by now.
Core CoreFor(const serviceapi::Service& s, const std::shared_ptr<OperationWaits>& waits) {
  serviceapi::Service sv = s;
  serviceapi::Lifetime* life = &s.lifetime;
  const serviceapi::Registry* hood = &s.neighbours;
  jobs::Manager* jobs = &s.jobs;
  jobs::Runner* runner = &s.job_runner;
  const std::string profile = s.facts.profile;
  Core c;
  c.config_dir = profile;
  c.op = &life->OperationLock();
  c.mu = &life->Lock();
  c.ready_locked = [life] { return life->ReadyLocked(); };
  c.closing_locked = [life] { return life->ClosingLocked(); };
  c.job_running = [jobs] { return jobs->Busy(); };
  // These two point into the shared record without owning it, so the record must live as long as
  // the core. They are the same fields that HoldNetworkMonitorLock reads and sets.
  c.operation_waiters = &waits->waiters;
  c.monitor_done = &waits->monitor_done;
  // Gives nothing both when the context carries no epoch and when the stored value has another
  // type.
  c.epoch = [](const base::Context& ctx) -> std::optional<base::Context> {
    const std::any* v = ctx.value(serviceapi::AccountEpochKey());
    if (v == nullptr) return std::nullopt;
    if (const auto* epoch = std::any_cast<base::Context>(v)) return *epoch;
    return std::nullopt;
  };
  c.lifetime = [life] { return life->Context(); };
  c.operation_context = [runner] { return runner->OperationContext(); };
  c.active_workspace_locked = [hood] {
    return hood->Get<guest::environment::ServicePreferences>().Locked().workspace;
  };
  c.file_cache_locked = [hood] {
    return hood->Get<guest::environment::ServicePreferences>().Locked().project_file_cache;
  };
  // Changes the workspace inside an update of the preferences, so the other settings keep their
  // values.
  c.write_active_workspace = [hood](const std::string& workspace) -> base::Error {
    return hood->Get<guest::environment::ServicePreferences>().Update(
        [&workspace](guest::environment::Preferences& p) { p.workspace = workspace; });
  };
  // The service's client folder shares, made with the service.
  c.client_mounts = hood->Find<sharing::folders::ClientMounts>().get();
  c.guest = [hood](const base::Context& ctx, const std::string& script) {
    return hood->Get<guest::environment::Runtime>().Guest(ctx, script);
  };
  c.ssh_command = [hood](const std::vector<std::string>& args) {
    return hood->Get<guest::environment::Runtime>().SSHCommand(args);
  };
  c.ssh_target = [hood] { return hood->Get<guest::environment::Runtime>().SSHTarget(); };
  c.environment_dir = [hood, profile] {
    return hood->Get<guest::environment::Runtime>().EnvironmentDir(profile);
  };
  c.managed_host = [hood] { return hood->Get<serviceapi::ManagedHost>().IsManagedHost(); };
  // The guest profile's work user; the base image's without a profile.
  c.work_user = [profile] {
    std::optional<guest::guestprofile::Profile> p;
    (void)guest::guestprofile::Load(profile, p);
    return guest::guestprofile::WorkUser(p ? &*p : nullptr);
  };
  // Closed sessions are reported too, with their flag, and the caller decides whether they count.
  // Without a terminal manager the list is empty.
  c.terminals = [hood] {
    std::vector<TerminalUse> out;
    auto terminals = hood->Find<agents::terminals::Manager>();
    if (!terminals) return out;
    for (const auto& t : terminals->Sessions()) out.push_back({t->spec().workspace, t->closed()});
    return out;
  };
  c.host_cli_uses = [hood](const std::vector<std::string>& folders) {
    auto uses = hood->Find<agents::terminals::HostCLIUses>();
    // Without a record of host CLI uses, no folder counts as used.
    return uses && uses->UsesAny(folders);
  };
  c.browser_action = [sv](const base::Context& ctx, const std::string& body) {
    return fileinput::BrowserAction(sv, ctx, body);
  };
  c.vm_owners = [hood]() -> base::Result<std::vector<std::string>> {
    std::shared_ptr<serviceapi::Controller> controller = hood->Find<serviceapi::Controller>();
    // A service without a controller has no owners, which is a success with an empty list and not
    // an error.
    if (!controller) return std::vector<std::string>{};
    return controller->VMOwners();
  };
  // Conversations provided by a neighbour take precedence; the adapter over the conversations area
  // is only the fallback.
  c.conversations = hood->Find<Conversations>();
  if (!c.conversations)
    c.conversations = agents::conversations::ProjectConversations(hood->Find<agents::conversations::Area>());
  // The host tools restart the plugins that use the active project; the
  // route does not wait for them.
  c.restart_project_plugins = [hood] {
    if (std::shared_ptr<tools::hosttools::Service> tools = hood->Find<tools::hosttools::Service>())
      (void)tools->RestartProjectPlugins();
  };
  return c;
}

base::Error Install(serviceapi::Service& s) {
  // One record for the monitor's lock and every core made below; with separate records the monitor
  // would not see the waiting operations.
  auto waits = std::make_shared<OperationWaits>();
  // Comes first, so a failure here ends the install before the area is provided or a route
  // registered.
  if (base::Error err = s.neighbours.Provide<NetworkMonitorLock>(std::make_shared<MonitorLock>(s.lifetime, waits)))
    return err;
  // Only a full-mode service has projects of its own; the routes of the
  // other kinds never reach their handlers (the gateway answers first), and
  // their service keeps the absent projects.
  std::shared_ptr<Area> area = s.neighbours.Find<Area>();
  // An area that a neighbour has already provided is reused, and the routes then go to that one.
  if (!area) area = std::make_shared<Area>(CoreFor(s, waits));
  // Both flags must be off for the projects to be provided; otherwise the area exists only behind
  // the routes.
  if (!s.facts.client_only && !s.facts.desktop_entry) {
    (void)s.neighbours.Provide<Area>(area);
    // Unless a neighbour was given in their place.
    (void)s.neighbours.Provide<Projects>(area);
    (void)s.neighbours.Provide<ClientShareMounts>(std::make_shared<ClientShareMounts>(CoreFor(s, waits)));
  }
  // Each route is bound to the same area, so the folder browser and the project operations work on
  // one core.
  auto bind = [area](auto method) { return serviceapi::Bind(area, method); };
  s.routes.Handle("GET /api/projects/directories", bind(&Area::ListDirectories));
  s.routes.Handle("POST /api/projects/directories", bind(&Area::CreateDirectory));
  s.routes.Handle("POST /api/projects/open", bind(&Area::Open));
  s.routes.Handle("POST /api/projects/save", bind(&Area::Save));
  s.routes.Handle("POST /api/projects/remove", bind(&Area::Remove));
  s.routes.Handle("POST /api/projects/refresh", bind(&Area::Refresh));
  return {};
}

}  // namespace tolv::files::projects
