// The service as an area sees it when it installs itself
// (internal/foundation/serviceapi): the core's route table, its lifetime and
// its facts, and the Server's registry.
#pragma once

#include <span>

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"

namespace tolv::service::workbench {

class RouteTable;
class Server;

class AreaService final : public serviceapi::RouteTable, public serviceapi::Lifetime {
 public:
  // The facts are taken from s now; table is used only during Run.
  AreaService(Server& s, workbench::RouteTable& table);

  // Runs the installs in their order; the errors of those that failed,
  // each with its area's name.
  base::Error Run(std::span<const serviceapi::Install> installs);

  void Handle(std::string_view pattern, web::HandlerFunc handler,
              serviceapi::Modes modes) override;
  void HandleUnlisted(std::string_view pattern, web::HandlerFunc handler) override;
  void Fail(std::string_view pattern, const base::Error& err) override;

  base::Context Context() override;
  bool Closing() override;
  bool Ready() override;

 private:
  Server& s_;
  workbench::RouteTable* table_;  // null once the installs have run
  serviceapi::Facts facts_;
};

}  // namespace tolv::service::workbench
