#include "internal/workbench/guest_profile_wiring.h"

#include <memory>
#include <utility>

#include "internal/guestprofile/routes.h"
#include "internal/workbench/routes.h"
#include "internal/workbench/server.h"
#include "internal/workbench/sessions.h"

namespace tolv::workbench {

void RegisterGuestProfileRoutes(Server& s, RouteTable& table) {
  auto env = std::make_shared<guestprofile::RoutesEnv>();
  env->profile = s.profile;
  Server* sp = &s;
  env->trusted_view = [sp](const web::Request& r) { return HasTrustedView(*sp, r); };
  env->container = [sp] { return sp->Runtime().ContainerConfigured(); };
  env->environment_exists = [sp] { return sp->Runtime().EnvironmentPrepared(); };
  for (auto& [pattern, handler] : guestprofile::Routes(env))
    table.HandleFunc(pattern, std::move(handler));
}

}  // namespace tolv::workbench
