// The service as an area sees it when it installs itself
// (internal/foundation/serviceapi): the core's route table, its lifetime and
// its facts, and the Server's registry.
#pragma once

#include <mutex>

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::service::workbench {

class RouteTable;
class Server;

class AreaService final : public serviceapi::RouteTable,
                          public serviceapi::Lifetime,
                          public serviceapi::Sessions {
 public:
  // The facts are taken from s now; table is used only during Run.
  AreaService(Server& s, workbench::RouteTable& table);

  // Runs one install; its error with its area's name.
  base::Error Install(const serviceapi::Install& line);
  // The installs have run: routes given from now on are left out.
  void Seal();

  void Handle(std::string_view pattern, web::HandlerFunc handler,
              serviceapi::Modes modes) override;
  void HandleUnlisted(std::string_view pattern, web::HandlerFunc handler) override;
  void Fail(std::string_view pattern, const base::Error& err) override;

  base::Context Context() override;
  bool Closing() override;
  bool Ready() override;
  std::mutex& Lock() override;
  bool ClosingLocked() override;
  bool ReadyLocked() override;
  std::mutex& OperationLock() override;

  bool TrustedView(const web::Request& r) override;
  bool RemoteDesktopView(const web::Request& r) override;

  // Fills the registry with the neighbours the core still holds, for the
  // areas that install themselves; an interface provided before (a test's)
  // is kept.
  void ProvideNeighbours();

 private:
  Server& s_;
  workbench::RouteTable* table_;  // null once sealed
  serviceapi::Facts facts_;
};

}  // namespace tolv::service::workbench
