#include "internal/service/workbench/guest_profile_wiring.h"

#include <memory>
#include <utility>

#include "internal/guest/guestprofile/routes.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/server.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {

void RegisterGuestProfileRoutes(Server& s, RouteTable& table) {
  auto env = std::make_shared<guest::guestprofile::RoutesEnv>();
  env->profile = s.profile;
  Server* sp = &s;
  env->trusted_view = [sp](const web::Request& r) { return HasTrustedView(*sp, r); };
  env->container = [sp] { return sp->Runtime().ContainerConfigured(); };
  env->environment_exists = [sp] { return sp->Runtime().EnvironmentPrepared(); };
  for (auto& [pattern, handler] : guest::guestprofile::Routes(env))
    table.HandleFunc(pattern, std::move(handler));
}

}  // namespace tolv::service::workbench
