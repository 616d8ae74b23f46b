#include "internal/service/workbench/notifications_wiring.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/guest/environment/runtime.h"
#include "internal/service/workbench/monitors.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/server.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {
namespace {

// The environment runtime as the guest watch's link.
class RuntimeGuestLink final : public notifications::GuestLink {
 public:
  explicit RuntimeGuestLink(guest::environment::Runtime& rt) : rt_(rt) {}
  base::Result<std::string> SSHTarget() override { return rt_.SSHTarget(); }
  base::Result<proc::Command> SSHCommand(const std::vector<std::string>& args) override {
    return rt_.SSHCommand(args);
  }
  std::string WrapAsWorkUser(const std::string& line) override { return rt_.WrapAsWorkUser(line); }

 private:
  guest::environment::Runtime& rt_;
};

notifications::RoutesEnv RoutesEnvOf(Server& s) {
  notifications::RoutesEnv env;
  env.preferences_dir = notifications::PreferencesDir(s.app_update_config_path, s.profile);
  env.hub = [&s]() -> notifications::NotificationHub& { return Notifications(s); };
  env.trusted_view = [&s](const web::Request& r) { return HasTrustedView(s, r); };
  env.lifetime = [&s] { return s.LifetimeContext(); };
  return env;
}

}  // namespace

notifications::NotificationHub& Notifications(Server& s) {
  std::lock_guard lock(s.mu);
  if (!s.notifications) s.notifications = std::make_shared<notifications::NotificationHub>();
  return *s.notifications;
}

void HandleNotificationPreferences(Server& s, web::ResponseWriter& w, web::Request& r) {
  notifications::HandleNotificationPreferences(RoutesEnvOf(s), w, r);
}

void HandleNotificationEvents(Server& s, web::ResponseWriter& w, web::Request& r) {
  notifications::HandleNotificationEvents(RoutesEnvOf(s), w, r);
}

void RunNotificationMonitor(Server& s, const base::Context& ctx) {
  const Neighbours& n = s.Neighbourhood();
  notifications::NotificationMonitorDeps deps;
  deps.ready = [&s] {
    std::lock_guard lock(s.mu);
    return s.ready;
  };
  deps.access = [&s]() -> std::optional<base::Context> {
    std::shared_ptr<Account> account = s.registry.Find<Account>();
    if (!account) return std::nullopt;
    auto [epoch, open] = account->AccessForService();
    if (!open || !epoch) return std::nullopt;
    return epoch;
  };
  deps.managed_connections = [&s] { return s.Terminals().ManagedConnections(); };
  std::shared_ptr<notifications::ConversationTerminals> terminals = n.conversation_terminals;
  deps.stream = [&s, terminals](const base::Context& c,
                                const std::vector<std::string>& connections) {
    std::optional<std::string> program;
    if (terminals) program = s.Terminals().GuestChannelProgram();
    if (!program) return base::Error::New("guest channel program is not available");
    RuntimeGuestLink link(s.Runtime());
    return notifications::StreamGuestNotifications(c, Notifications(s), *terminals, link, *program,
                                                   connections);
  };
  notifications::MonitorTerminalNotifications(ctx, Notifications(s), deps);
}

}  // namespace tolv::service::workbench
