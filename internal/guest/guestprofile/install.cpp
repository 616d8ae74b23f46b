#include "internal/guest/guestprofile/install.h"

#include <memory>

#include "internal/guest/environment/runtime.h"
#include "internal/guest/guestprofile/routes.h"

namespace tolv::guest::guestprofile {

base::Error Install(serviceapi::Service& s) {
  auto env = std::make_shared<RoutesEnv>();
  env->profile = s.facts.profile;
  serviceapi::Sessions* sessions = &s.sessions;
  const serviceapi::Registry* hood = &s.neighbours;
  // The runtime the service was given, looked up when it is needed.
  auto runtime = [hood]() -> environment::Runtime& { return hood->Get<environment::Runtime>(); };
  env->trusted_view = [sessions](const web::Request& r) { return sessions->TrustedView(r); };
  env->container = [runtime] { return runtime().ContainerConfigured(); };
  env->environment_exists = [runtime] { return runtime().EnvironmentPrepared(); };
  for (auto& [pattern, handler] : Routes(env)) s.routes.Handle(pattern, std::move(handler));
  return {};
}

}  // namespace tolv::guest::guestprofile
