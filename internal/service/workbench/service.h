// The service as an area sees it when it installs itself
// (internal/foundation/serviceapi): the core's route table, its lifetime, its
// facts, the Server's registry, the monitors' schedule and the full close's
// steps, the event store, the job runner and the environment's state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::service::workbench {

class RouteTable;
class Server;

class AreaService final : public serviceapi::RouteTable,
                          public serviceapi::Lifetime,
                          public serviceapi::Sessions,
                          public serviceapi::Schedule,
                          public serviceapi::Events,
                          public serviceapi::Environment {
 public:
  // Without a route table until Open.
  explicit AreaService(Server& s);
  // The same, opened on table.
  AreaService(Server& s, workbench::RouteTable& table);

  // The installs are about to run on table: the facts are taken from the
  // Server now, and routes go to table until Seal.
  void Open(workbench::RouteTable& table);
  // The service as an area sees it.
  serviceapi::Service View();

  // Runs one install; its error with its area's name.
  base::Error Install(const serviceapi::Install& line);
  // The installs have run: routes given from now on are left out.
  void Seal();

  void Handle(std::string_view pattern, web::HandlerFunc handler,
              serviceapi::Modes modes) override;
  void HandleUnlisted(std::string_view pattern, web::HandlerFunc handler) override;
  void Fail(std::string_view pattern, const base::Error& err) override;

  base::Context Context() override;
  base::Result<serviceapi::Activity> BeginActivity(const base::Context& parent) override;
  bool Closing() override;
  bool Ready() override;
  std::mutex& Lock() override;
  bool ClosingLocked() override;
  bool ReadyLocked() override;
  std::mutex& OperationLock() override;

  bool TrustedView(const web::Request& r) override;
  bool RemoteDesktopView(const web::Request& r) override;

  // A monitor of a name in kMonitorOrder, a close step of one in
  // kCloseSteps; each once. Steps after the passes of a monitor of a name in
  // kMonitorOrder, and ready steps, as many as given.
  base::Error AddMonitor(serviceapi::Monitor monitor) override;
  base::Error AfterPass(std::string_view monitor, serviceapi::MonitorPassFunc step) override;
  base::Error AddReadyStep(serviceapi::StepFunc step) override;
  base::Error AddCloseStep(std::string_view step, serviceapi::CloseFunc close) override;

  void Log(std::string_view level, std::string_view source, std::string_view message) override;
  std::shared_ptr<const eventlog::Store> Store() override;

  std::string GuestTokenLocked() override;
  std::pair<bool, std::string> StorageRecoveryStatus() override;
  base::Error RequireStorageReady() override;
  bool ManagedHost() override;
  uint64_t ConversationGeneration() override;
  uint64_t DesktopCatalogRevision() override;
  void RaiseDesktopCatalogRevision() override;

  // Fills the registry with the neighbours the core still holds, for the
  // areas that install themselves; an interface provided before (a test's)
  // is kept.
  void ProvideNeighbours();

 private:
  Server& s_;
  void Open(workbench::RouteTable* table);

  workbench::RouteTable* table_;  // null until opened and once sealed
  serviceapi::Facts facts_;
  std::once_flag store_once_;
  std::shared_ptr<const eventlog::Store> store_;
};

}  // namespace tolv::service::workbench
