#include "internal/agents/agentawake/install.h"

#include <memory>

#include "internal/browser/phone/area.h"
#include "internal/foundation/keepawake/controller.h"

namespace tolv::agents::agentawake {

base::Error Install(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  const serviceapi::Registry* hood = &s.neighbours;
  keepawake::agentAwakeController::Options o;
  o.lifetime = [life] { return life->Context(); };
  o.paired = [hood] {
    std::shared_ptr<browser::phone::Area> area = hood->Find<browser::phone::Area>();
    return area && area->Paired();
  };
  auto controller = std::make_shared<keepawake::agentAwakeController>(std::move(o));
  if (base::Error err = s.neighbours.Provide<keepawake::agentAwakeController>(controller)) {
    return err;
  }
  auto handler = [controller](web::ResponseWriter& w, web::Request& r) {
    controller->agentAwakeSettings(w, r);
  };
  s.routes.Handle("GET /api/agent-awake", handler);
  s.routes.Handle("POST /api/agent-awake", handler);
  return {};
}

}  // namespace tolv::agents::agentawake
