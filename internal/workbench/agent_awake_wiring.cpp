#include "internal/workbench/agent_awake_wiring.h"

#include <memory>

#include "internal/keepawake/controller.h"
#include "internal/workbench/routes.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {

void RegisterAgentAwakeRoutes(Server& s, RouteTable& table) {
  keepawake::agentAwakeController::Options o;
  Server* sp = &s;
  o.lifetime = [sp] { return sp->LifetimeContext(); };
  // No phone pairing slots in this build: never paired.
  auto controller = std::make_shared<keepawake::agentAwakeController>(std::move(o));
  auto handler = [controller](web::ResponseWriter& w, web::Request& r) {
    controller->agentAwakeSettings(w, r);
  };
  table.HandleFunc("GET /api/agent-awake", handler);
  table.HandleFunc("POST /api/agent-awake", handler);
}

}  // namespace tolv::workbench
