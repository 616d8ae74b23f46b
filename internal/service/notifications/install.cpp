/*
 * Wires notifications into the service: one hub is shared by the routes, the registry, the monitor
 * and the close step. Events enter the hub from the guest watch, which RunMonitor feeds with
 * lookups in the registry, and leave through the event stream route. The lambdas hold the hub by
 * shared pointer but point into the service itself, which must therefore outlive them.
 */
#include "internal/service/notifications/install.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/agents/terminals/terminals.h"
#include "internal/guest/environment/runtime.h"
#include "internal/service/notifications/notifications.h"

namespace tolv::service::notifications {
namespace {

// The environment runtime as the guest watch's link.
class RuntimeGuestLink final : public GuestLink {
 public:
  // Only a reference is kept, so the runtime must outlive the link; RunMonitor builds one for each
  // stream call.
  explicit RuntimeGuestLink(guest::environment::Runtime& rt) : rt_(rt) {}
  base::Result<std::string> SSHTarget() override { return rt_.SSHTarget(); }
  base::Result<proc::Command> SSHCommand(const std::vector<std::string>& args) override {
    return rt_.SSHCommand(args);
  }
  std::string WrapAsWorkUser(const std::string& line) override { return rt_.WrapAsWorkUser(line); }

 private:
  guest::environment::Runtime& rt_;
};

// The service's terminals, or none.
agents::terminals::Terminals& TerminalsOf(const serviceapi::Registry& hood) {
  // Static, so that the returned reference stays valid after the call. A found object is also
  // returned by reference while the local pointer is dropped, so the registry must go on holding
  // it.
  static agents::terminals::AbsentTerminals absent;
  std::shared_ptr<agents::terminals::Terminals> found = hood.Find<agents::terminals::Terminals>();
  return found ? *found : absent;
}

// Runs until ctx ends (MonitorTerminalNotifications with the service's parts).
void RunMonitor(serviceapi::Lifetime& life, const serviceapi::Registry& hood,
                const std::shared_ptr<NotificationHub>& hub, const base::Context& ctx) {
  NotificationMonitorDeps deps;
  deps.ready = [&life] { return life.Ready(); };
  // Without an account, or while its access is closed, there is no context and the monitor starts
  // no watch. Otherwise the returned context ends the running watch when it ends itself.
  deps.access = [&hood]() -> std::optional<base::Context> {
    std::shared_ptr<accounts::workbenchaccount::Account> account =
        hood.Find<accounts::workbenchaccount::Account>();
    if (!account) return std::nullopt;
    auto [epoch, open] = account->AccessForService();
    if (!open || !epoch) return std::nullopt;
    return epoch;
  };
  deps.managed_connections = [&hood] { return TerminalsOf(hood).ManagedConnections(); };
  // Looked up once, when the monitor starts, whereas TerminalsOf searches the registry on each
  // call.
  std::shared_ptr<ConversationTerminals> terminals = hood.Find<ConversationTerminals>();
  deps.stream = [&hood, hub, terminals](const base::Context& c,
                                        const std::vector<std::string>& connections) {
    std::optional<std::string> program;
    if (terminals) program = TerminalsOf(hood).GuestChannelProgram();
    // The monitor treats this as a failed stream: it warns, then waits before trying again.
    if (!program) return base::Error::New("guest channel program is not available");
    RuntimeGuestLink link(hood.Get<guest::environment::Runtime>());
    return StreamGuestNotifications(c, *hub, *terminals, link, *program, connections);
  };
  MonitorTerminalNotifications(ctx, *hub, deps);
}

}  // namespace

base::Error Install(serviceapi::Service& s) {
  auto hub = std::make_shared<NotificationHub>();
  // Done before any route is added, so a second Install on the same service fails here and
  // registers nothing more.
  if (base::Error err = s.neighbours.Provide<NotificationHub>(hub)) return err;

  auto env = std::make_shared<RoutesEnv>();
  // Fixed at installation; later changes to the facts do not move the preferences.
  env->preferences_dir = PreferencesDir(s.facts.app_update_config_path, s.facts.profile);
  env->hub = [hub]() -> NotificationHub& { return *hub; };
  serviceapi::Sessions* sessions = &s.sessions;
  env->trusted_view = [sessions](const web::Request& r) { return sessions->TrustedView(r); };
  serviceapi::Lifetime* life = &s.lifetime;
  env->lifetime = [life] { return life->Context(); };
  auto preferences = [env](web::ResponseWriter& w, web::Request& r) {
    HandleNotificationPreferences(*env, w, r);
  };
  s.routes.Handle("GET /api/client/notifications", preferences);
  s.routes.Handle("POST /api/client/notifications", preferences);
  s.routes.Handle("GET /api/notifications/events", [env](web::ResponseWriter& w, web::Request& r) {
    HandleNotificationEvents(*env, w, r);
  });

  // The terminal notifications keep their own schedule.
  const serviceapi::Registry* hood = &s.neighbours;
  if (base::Error err = s.schedule.AddMonitor(
          {"notifications", serviceapi::Monitor::Own, std::chrono::seconds(0),
           std::chrono::seconds(2),
           [life, hood, hub](const base::Context& ctx) { RunMonitor(*life, *hood, hub, ctx); }}))
    return err;
  // Closing ends just the guest watch running at that moment. The monitor's own loop ends with the
  // context it was given.
  return s.schedule.AddCloseStep("notifications", [hub] {
    hub->StopWatcher();
    return base::Error{};
  });
}

}  // namespace tolv::service::notifications
