#include "internal/service/workbench/service.h"

#include <mutex>
#include <string>

#include "internal/foundation/eventlog/store.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/runtime.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/server.h"
#include "internal/service/workbench/sessions.h"
#include "internal/tools/approvals/approvals.h"

namespace tolv::service::workbench {

AreaService::AreaService(Server& s, workbench::RouteTable& table) : s_(s), table_(&table) {
  facts_.profile = s.profile;
  facts_.config_path = s.config_path;
  facts_.app_update_config_path = s.app_update_config_path;
  facts_.origin = s.origin;
  facts_.instance_id = s.instance_id;
  facts_.client_only = s.client_only;
  facts_.desktop_entry = s.desktop_entry;
}

base::Error AreaService::Install(const serviceapi::Install& line) {
  serviceapi::Service service{*this, *this, *this, s_.registry, facts_};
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

void AreaService::ProvideNeighbours() {
  const Neighbours& n = s_.Neighbourhood();
  if (!s_.registry.Find<guest::environment::Runtime>()) {
    (void)s_.registry.Provide<guest::environment::Runtime>(
        n.runtime ? n.runtime : guest::environment::AbsentRuntime());
  }
  // The preferences record, read and changed under the general lock.
  if (!s_.registry.Find<guest::environment::Preferences>()) {
    (void)s_.registry.Provide<guest::environment::Preferences>(
        std::shared_ptr<guest::environment::Preferences>(std::shared_ptr<void>(), &s_.preferences));
  }
  if (n.approvals && !s_.registry.Find<tools::approvals::Approvals>()) {
    (void)s_.registry.Provide<tools::approvals::Approvals>(n.approvals);
  }
}

}  // namespace tolv::service::workbench
