/*
 * Builds the service's keep-awake controller on first use and puts the agent-awake routes on it.
 * The controller reaches the service through two callbacks, one for the lifetime context and one
 * for the pairing state, so it gets the values of the moment it asks and not those of its
 * construction.
 */
#include "internal/workbench/agent_awake_wiring.h"

#include <memory>

#include "internal/keepawake/controller.h"
#include "internal/phone/area.h"
#include "internal/workbench/routes.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {

std::shared_ptr<keepawake::agentAwakeController> Server::AgentAwake() {
  std::call_once(agent_awake_once_, [this] {
    keepawake::agentAwakeController::Options o;
    o.lifetime = [this] { return LifetimeContext(); };
    o.paired = [this] {
      std::shared_ptr<phone::Area> area;
      {
        // The lock covers only the copy of the pointer. Paired() runs after it is released, and
        // the copied shared_ptr keeps the area alive meanwhile.
        std::lock_guard lock(phone_area_mu);
        area = phone_area;
      }
      return area && area->Paired();
    };
    agent_awake_ = std::make_shared<keepawake::agentAwakeController>(std::move(o));
  });
  return agent_awake_;
}

void RegisterAgentAwakeRoutes(Server& s, RouteTable& table) {
  auto controller = s.AgentAwake();
  auto handler = [controller](web::ResponseWriter& w, web::Request& r) {
    controller->agentAwakeSettings(w, r);
  };
  table.HandleFunc("GET /api/agent-awake", handler);
  table.HandleFunc("POST /api/agent-awake", handler);
}

}  // namespace tolv::workbench
