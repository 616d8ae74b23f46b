#include "internal/service/workbench/agent_awake_wiring.h"

#include <memory>

#include "internal/foundation/keepawake/controller.h"
#include "internal/browser/phone/area.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

std::shared_ptr<keepawake::agentAwakeController> Server::AgentAwake() {
  std::call_once(agent_awake_once_, [this] {
    keepawake::agentAwakeController::Options o;
    o.lifetime = [this] { return LifetimeContext(); };
    o.paired = [this] {
      std::shared_ptr<browser::phone::Area> area;
      {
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

}  // namespace tolv::service::workbench
