#include "internal/service/workbench/service.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/files/projects/projects.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/serviceapi/launch_tickets.h"
#include "internal/foundation/serviceapi/controller.h"
#include "internal/foundation/serviceapi/plugin_views.h"
#include "internal/guest/environment/preferences.h"
#include "internal/foundation/serviceapi/secrets.h"
#include "internal/foundation/serviceapi/storage_recovery.h"
#include "internal/guest/environment/runtime.h"
#include "internal/accounts/workbenchaccount/service_hooks.h"
#include "internal/foundation/serviceapi/managed_host.h"
#include "internal/network/gate/gate.h"
#include "internal/tools/hosttools/hosttools.h"
#include "internal/service/workbench/managed_host.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/guest/environment/settings.h"
#include "internal/service/workbench/managed_host.h"
#include "internal/hosts/desktopentry/owners.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/handoff.h"
#include "internal/service/workbench/monitors.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/server.h"
#include "internal/service/workbench/sessions.h"
#include "internal/agents/codex/codex.h"
#include "internal/network/netsettings/netsettings.h"
#include "internal/agents/terminals/terminals.h"
#include "internal/service/notifications/notifications.h"
#include "internal/tools/approvals/approvals.h"

namespace tolv::service::workbench {

AreaService::AreaService(Server& s) : s_(s), table_(nullptr) { Open(nullptr); }

AreaService::AreaService(Server& s, workbench::RouteTable& table) : AreaService(s) { Open(table); }

void AreaService::Open(workbench::RouteTable& table) { Open(&table); }

void AreaService::Open(workbench::RouteTable* table) {
  table_ = table;
  Server& s = s_;
  facts_.profile = s.profile;
  facts_.config_path = s.config_path;
  facts_.app_update_config_path = s.app_update_config_path;
  facts_.origin = s.origin;
  facts_.instance_id = s.instance_id;
  facts_.client_only = s.client_only;
  facts_.desktop_entry = s.desktop_entry;
}

namespace {

// The service's preferences for the areas: the Server's record under its
// general lock, changed through the one writer over the runtime's host.
class Preferences final : public guest::environment::ServicePreferences {
 public:
  explicit Preferences(Server& s) : s_(s) {}
  guest::environment::Preferences Copy() override {
    std::lock_guard lock(s_.mu);
    return s_.preferences;
  }
  guest::environment::Preferences& Locked() override { return s_.preferences; }
  base::Error Update(
      const std::function<void(guest::environment::Preferences&)>& change) override {
    return guest::environment::Writer().Update(s_.RuntimeHost(), change);
  }

 private:
  Server& s_;
};

// The service's launch tickets for the areas.
class Tickets final : public serviceapi::LaunchTickets {
 public:
  explicit Tickets(Server& s) : s_(s) {}
  bool Redeem(const std::string& ticket) override { return s_.tickets.Redeem(ticket).second; }
  std::string Issue() override { return s_.tickets.Issue(TicketScope::Plain); }

 private:
  Server& s_;
};

// The storage recovery the Server records.
class StorageRecord final : public serviceapi::StorageRecovery {
 public:
  explicit StorageRecord(Server& s) : s_(s) {}
  void Clear() override {
    s_.ClearStorageRecovery();
    s_.NoteDeletedStorage({});
  }
  void Fail(const base::Error& err) override { s_.FailStorageRecovery(err); }
  void ClearFailure() override { s_.ClearStorageRecovery(); }
  void NoteDeletedStorage(const base::Error& location_error) override {
    s_.NoteDeletedStorage(location_error);
  }
  bool DeletedStorageMissingLocked() override { return s_.deleted_storage_missing; }

 private:
  Server& s_;
};

}  // namespace

serviceapi::Service AreaService::View() {
  return serviceapi::Service{*this, *this, *this, s_.registry, facts_, *this, *this,
                             s_.Jobs(), s_.JobRunner(), *this};
}

serviceapi::Service Server::AreaView() {
  std::call_once(area_service_once_, [this] {
    if (!area_service_) area_service_ = std::make_unique<AreaService>(*this);
  });
  return area_service_->View();
}

base::Error AreaService::Install(const serviceapi::Install& line) {
  serviceapi::Service service = View();
  base::Error err = line.install(service);
  return err ? base::Wrap(err, "install " + std::string(line.area)) : base::Error{};
}

void AreaService::Seal() { table_ = nullptr; }

// Routes are registered while the installs run; one given later is a
// programming error, logged and left out.
void AreaService::Handle(std::string_view pattern, web::HandlerFunc handler,
                         serviceapi::Modes modes) {
  if (table_ == nullptr) {
    eventlog::Log("error", "http", "route " + std::string(pattern) + " given after the installs");
    return;
  }
  if (!InMode(modes, s_.client_only, s_.desktop_entry)) return;
  table_->HandleFunc(pattern, std::move(handler));
}

void AreaService::HandleUnlisted(std::string_view pattern, web::HandlerFunc handler) {
  if (table_ == nullptr) {
    eventlog::Log("error", "http", "route " + std::string(pattern) + " given after the installs");
    return;
  }
  table_->HandleUnlisted(pattern, std::move(handler));
}

void AreaService::Fail(std::string_view pattern, const base::Error& err) {
  if (table_ == nullptr) {
    eventlog::Log("error", "http", "route " + std::string(pattern) + ": " + err.message());
    return;
  }
  table_->Fail(pattern, err);
}

base::Context AreaService::Context() { return s_.LifetimeContext(); }

base::Result<serviceapi::Activity> AreaService::BeginActivity(const base::Context& parent) {
  return s_.BeginActivity(parent);
}

bool AreaService::Closing() { return s_.Closing(); }

bool AreaService::Ready() {
  std::lock_guard lock(s_.mu);
  return s_.ready;
}

std::mutex& AreaService::Lock() { return s_.mu; }

bool AreaService::ClosingLocked() { return s_.ClosingLocked(); }

bool AreaService::ReadyLocked() { return s_.ready; }

std::mutex& AreaService::OperationLock() { return s_.op; }

bool AreaService::TrustedView(const web::Request& r) { return HasTrustedView(s_, r); }

bool AreaService::RemoteDesktopView(const web::Request& r) { return HasRemoteDesktopView(s_, r); }

base::Error AreaService::AddMonitor(serviceapi::Monitor monitor) {
  if (std::ranges::find(kMonitorOrder, monitor.name) == std::end(kMonitorOrder))
    return base::Error::New("no monitor " + monitor.name + " in the service's schedule");
  const std::string name = monitor.name;
  if (!s_.added_monitors.try_emplace(name, std::move(monitor)).second)
    return base::Error::New("monitor " + name + " is added twice");
  return {};
}

base::Error AreaService::AfterPass(std::string_view monitor, serviceapi::MonitorPassFunc step) {
  if (std::ranges::find(kMonitorOrder, monitor) == std::end(kMonitorOrder))
    return base::Error::New("no monitor " + std::string(monitor) + " in the service's schedule");
  if (!step) return base::Error::New("a step after monitor " + std::string(monitor) + " without a step");
  s_.added_after_passes[std::string(monitor)].push_back(std::move(step));
  return {};
}

base::Error AreaService::AddReadyStep(serviceapi::StepFunc step) {
  if (!step) return base::Error::New("a ready step without a step");
  std::lock_guard lock(s_.mu);
  s_.added_ready_steps.push_back(std::move(step));
  return {};
}

base::Error AreaService::AddCloseStep(std::string_view step, serviceapi::CloseFunc close) {
  if (std::ranges::find(kCloseSteps, step) == std::end(kCloseSteps))
    return base::Error::New("no close step " + std::string(step) + " in the service's close");
  if (!close) return base::Error::New("close step " + std::string(step) + " without a step");
  if (!s_.added_close_steps.try_emplace(std::string(step), std::move(close)).second)
    return base::Error::New("close step " + std::string(step) + " is added twice");
  return {};
}

void AreaService::Log(std::string_view level, std::string_view source, std::string_view message) {
  eventlog::Log(level, source, message);
}

std::shared_ptr<const eventlog::Store> AreaService::Store() {
  std::call_once(store_once_, [this] {
    store_ = std::make_shared<const eventlog::Store>(eventlog::Store::New(s_.profile + "/logs"));
  });
  return store_;
}

std::string AreaService::GuestTokenLocked() { return s_.credentials.token; }

std::pair<bool, std::string> AreaService::StorageRecoveryStatus() {
  return s_.StorageRecoveryStatus();
}

base::Error AreaService::RequireStorageReady() { return s_.RequireStorageReady(); }

bool AreaService::ManagedHost() { return IsManagedHost(s_); }

uint64_t AreaService::ConversationGeneration() { return s_.conversation_generation.load(); }

uint64_t AreaService::DesktopCatalogRevision() { return s_.desktop_catalog_revision.load(); }

void AreaService::RaiseDesktopCatalogRevision() { s_.desktop_catalog_revision.fetch_add(1); }

namespace {

// Whether the service runs on a managed host, as the service answers it.
class ServiceManagedHost final : public serviceapi::ManagedHost {
 public:
  explicit ServiceManagedHost(const Server& s) : s_(s) {}
  bool IsManagedHost() override { return workbench::IsManagedHost(s_); }

 private:
  const Server& s_;
};

// The service as the controller of its configuration directory.
class ServiceController final : public serviceapi::Controller {
 public:
  explicit ServiceController(Server& s) : s_(s) {}
  std::string Token() override { return s_.token; }
  base::Result<std::vector<std::string>> VMOwners() override {
    return ControllerVMOwners(s_.profile, s_.Runtime());
  }
  void HandOverLocked(web::ResponseWriter& w) override { HandoffWithVMOwnerLocked(s_, w, ""); }
  void HandOverPreservingVMLocked(web::ResponseWriter& w) override {
    HandoffPreservingVMLocked(s_, w);
  }

 private:
  Server& s_;
};

// The guard's plugin views: a remote session's pages before this computer's.
class ServicePluginViews final : public serviceapi::PluginViews {
 public:
  explicit ServicePluginViews(Server& s) : s_(s) {}
  void RouteRemote(std::function<bool(web::ResponseWriter&, web::Request&)> route) override {
    auto hooks = std::make_shared<GuardHooks>();
    if (s_.guard_hooks) *hooks = *s_.guard_hooks;
    hooks->route_remote_plugin_view = std::move(route);
    s_.guard_hooks = std::move(hooks);
  }

 private:
  Server& s_;
};

}  // namespace

void AreaService::ProvideNeighbours() {
  const Neighbours& n = s_.Neighbourhood();
  (void)s_.registry.Provide<serviceapi::Controller>(std::make_shared<ServiceController>(s_));
  (void)s_.registry.Provide<serviceapi::PluginViews>(std::make_shared<ServicePluginViews>(s_));
  // Fixed once the service serves; read when asked.
  (void)s_.registry.Provide<hosts::controller::ControllerIdentity>(
      std::shared_ptr<hosts::controller::ControllerIdentity>(std::shared_ptr<void>(), &s_.identity));
  // A desktop entry's owner table is made with the table of routes, before
  // serving.
  if (s_.desktop_entry) {
    if (!s_.desktop_owners) s_.desktop_owners = std::make_shared<hosts::desktopentry::Owners>();
    (void)s_.registry.Provide<hosts::desktopentry::Owners>(s_.desktop_owners);
  }
  // The network gate as the service asks it (Server::Gate).
  if (!s_.registry.Find<network::gate::Gate>()) {
    (void)s_.registry.Provide<network::gate::Gate>(
        std::shared_ptr<network::gate::Gate>(std::shared_ptr<void>(), &s_.Gate()));
  }
  if (n.terminals) (void)s_.registry.Provide<agents::terminals::Terminals>(n.terminals);
  if (!s_.registry.Find<guest::environment::Runtime>()) {
    (void)s_.registry.Provide<guest::environment::Runtime>(
        n.runtime ? n.runtime : guest::environment::AbsentRuntime());
  }
  // The preferences record, read and changed under the general lock.
  if (!s_.registry.Find<guest::environment::Preferences>()) {
    (void)s_.registry.Provide<guest::environment::Preferences>(
        std::shared_ptr<guest::environment::Preferences>(std::shared_ptr<void>(), &s_.preferences));
  }
  // The same record with its one writer.
  if (!s_.registry.Find<guest::environment::ServicePreferences>()) {
    (void)s_.registry.Provide<guest::environment::ServicePreferences>(
        std::make_shared<Preferences>(s_));
  }
  if (!s_.registry.Find<serviceapi::LaunchTickets>()) {
    (void)s_.registry.Provide<serviceapi::LaunchTickets>(std::make_shared<Tickets>(s_));
  }
  // The network gate as the service asks it (Server::Gate).
  if (!s_.registry.Find<network::gate::Gate>()) {
    (void)s_.registry.Provide<network::gate::Gate>(
        std::shared_ptr<network::gate::Gate>(std::shared_ptr<void>(), &s_.Gate()));
  }
  if (n.host_tools && !s_.registry.Find<tools::hosttools::HostTools>()) {
    (void)s_.registry.Provide<tools::hosttools::HostTools>(n.host_tools);
  }
  if (!s_.registry.Find<serviceapi::ManagedHost>()) {
    (void)s_.registry.Provide<serviceapi::ManagedHost>(std::make_shared<ServiceManagedHost>(s_));
  }
  if (!s_.registry.Find<accounts::workbenchaccount::ControllerToken>()) {
    (void)s_.registry.Provide<accounts::workbenchaccount::ControllerToken>(
        std::make_shared<accounts::workbenchaccount::ControllerToken>(
            accounts::workbenchaccount::ControllerToken{s_.token}));
  }
  if (n.account_guest && !s_.registry.Find<accounts::workbenchaccount::Guest>()) {
    (void)s_.registry.Provide<accounts::workbenchaccount::Guest>(n.account_guest);
  }
  if (n.plugins && !s_.registry.Find<tools::plugins::Plugins>()) {
    (void)s_.registry.Provide<tools::plugins::Plugins>(n.plugins);
  }
  if (n.account && !s_.registry.Find<accounts::workbenchaccount::Hooks>()) {
    (void)s_.registry.Provide<accounts::workbenchaccount::Hooks>(n.account);
  }
  if (n.terminals && !s_.registry.Find<agents::terminals::Terminals>()) {
    (void)s_.registry.Provide<agents::terminals::Terminals>(n.terminals);
  }
  if (n.conversation_terminals && !s_.registry.Find<notifications::ConversationTerminals>()) {
    (void)s_.registry.Provide<notifications::ConversationTerminals>(n.conversation_terminals);
  }
  if (n.codex_desktop && !s_.registry.Find<agents::codex::CodexDesktop>()) {
    (void)s_.registry.Provide<agents::codex::CodexDesktop>(n.codex_desktop);
  }
  if (n.network && !s_.registry.Find<network::netsettings::Network>()) {
    (void)s_.registry.Provide<network::netsettings::Network>(n.network);
  }
  if (n.approvals && !s_.registry.Find<tools::approvals::Approvals>()) {
    (void)s_.registry.Provide<tools::approvals::Approvals>(n.approvals);
  }
  if (n.guest_files && !s_.registry.Find<files::fileopen::GuestFiles>()) {
    (void)s_.registry.Provide<files::fileopen::GuestFiles>(n.guest_files);
  }
  // The projects given in place of the service's own, which their routes
  // provide otherwise.
  if (n.projects && !s_.registry.Find<files::projects::Projects>()) {
    (void)s_.registry.Provide<files::projects::Projects>(n.projects);
  }
  // The conversations given to the projects in place of the service's own.
  if (n.conversations && !s_.registry.Find<files::projects::Conversations>()) {
    (void)s_.registry.Provide<files::projects::Conversations>(n.conversations);
  }
  // The client folder shares, made with the service.
  if (!s_.registry.Find<sharing::folders::ClientMounts>()) {
    (void)s_.registry.Provide<sharing::folders::ClientMounts>(
        std::shared_ptr<sharing::folders::ClientMounts>(std::shared_ptr<void>(), &s_.client_mounts));
  }
  if (n.gate && !s_.registry.Find<network::gate::Gate>()) {
    (void)s_.registry.Provide<network::gate::Gate>(n.gate);
  }
  if (!s_.registry.Find<serviceapi::Secrets>()) {
    auto secrets = std::make_shared<serviceapi::Secrets>();
    secrets->controller_token = s_.token;
    (void)s_.registry.Provide<serviceapi::Secrets>(std::move(secrets));
  }
  if (!s_.registry.Find<serviceapi::StorageRecovery>()) {
    (void)s_.registry.Provide<serviceapi::StorageRecovery>(std::make_shared<StorageRecord>(s_));
  }
  // The environment's host, and the neighbours given for the safety monitor,
  // the proxy core, the guest browser's control and the phone.
  if (!s_.registry.Find<guest::environment::Host>()) {
    (void)s_.registry.Provide<guest::environment::Host>(
        std::shared_ptr<guest::environment::Host>(std::shared_ptr<void>(), &s_.RuntimeHost()));
  }
  if (n.safety && !s_.registry.Find<network::safety::Safety>()) {
    (void)s_.registry.Provide<network::safety::Safety>(n.safety);
  }
  if (n.proxy && !s_.registry.Find<network::proxy::Core>()) {
    (void)s_.registry.Provide<network::proxy::Core>(n.proxy);
  }
  if (n.browser_control && !s_.registry.Find<browser::browser::Control>()) {
    (void)s_.registry.Provide<browser::browser::Control>(n.browser_control);
  }
  if (n.phone && !s_.registry.Find<browser::phone::Phone>()) {
    (void)s_.registry.Provide<browser::phone::Phone>(n.phone);
  }
}

}  // namespace tolv::service::workbench
