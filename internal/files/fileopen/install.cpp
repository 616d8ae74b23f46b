/*
 * Builds the RouteEnv that the desktop open route works through, then registers the handler. The
 * handler shares ownership of the env, while the env's closures hold plain pointers into the
 * service, so the service must outlive the route. Neighbours are looked up at each call rather
 * than during Install.
 */
#include "internal/files/fileopen/install.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/files/fileopen/desktop_file.h"
#include "internal/files/fileopen/guest_files.h"
#include "internal/files/projects/projects.h"
#include "internal/guest/environment/runtime.h"

namespace tolv::files::fileopen {
namespace {

constexpr std::string_view kEnvironmentNotReady = "环境尚未就绪";

}  // namespace

base::Error Install(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  const serviceapi::Registry* hood = &s.neighbours;
  auto env = std::make_shared<RouteEnv>();
  env->profile = s.facts.profile;
  // ReadyLocked is read under the lifetime's lock, which is released on return, so the answer
  // describes that moment only.
  env->require_ready = [life]() -> base::Error {
    std::lock_guard lock(life->Lock());
    if (!life->ReadyLocked()) return base::Error::New(std::string(kEnvironmentNotReady));
    return {};
  };
  // The profile is captured as it stands at Install, unlike the runtime, which is fetched per
  // call.
  env->environment_dir = [hood, profile = s.facts.profile] {
    return hood->Get<guest::environment::Runtime>().EnvironmentDir(profile);
  };
  env->lifetime = [life] { return life->Context(); };
  // The guest desktop file service and the projects are the neighbours of
  // the moment.
  env->guest_files = [hood](const base::Context& ctx, const std::string& desktop_id,
                            std::string_view target, std::string_view method, std::string_view path,
                            const std::string& body) {
    return hood->Get<GuestFiles>().Send(ctx, desktop_id, target, method, path, body);
  };
  env->owner = [hood](const std::string& request_id) { return hood->Get<GuestFiles>().Owner(request_id); };
  env->project_paths = [hood]() -> base::Result<std::vector<std::string>> {
    // Without projects the list is empty and not an error. The shared_ptr keeps the found object
    // alive while Paths runs.
    std::shared_ptr<projects::Projects> p = hood->Find<projects::Projects>();
    if (!p) return std::vector<std::string>{};
    return p->Paths();
  };
  s.routes.Handle(kDesktopOpenPattern, [env](web::ResponseWriter& w, web::Request& r) {
    HandleDesktopFileOpen(*env, w, r);
  });
  return {};
}

}  // namespace tolv::files::fileopen
