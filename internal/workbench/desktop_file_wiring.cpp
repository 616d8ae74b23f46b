#include "internal/workbench/desktop_file_wiring.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/desktopfiles/desktop_file.h"
#include "internal/workbench/neighbours.h"
#include "internal/workbench/routes.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {
namespace {

// The feature name of the not-built text while no guest desktop file
// service is wired in.
constexpr std::string_view kFeature = "本机文件选择";

}  // namespace

void RegisterDesktopFileRoutes(Server& s, RouteTable& table) {
  auto env = std::make_shared<desktopfiles::RouteEnv>();
  env->profile = s.profile;
  env->require_ready = [&s]() -> base::Error {
    std::lock_guard lock(s.mu);
    if (!s.ready) return base::Error::New(std::string(kEnvironmentNotReady));
    return {};
  };
  env->environment_dir = [&s] { return s.Runtime().EnvironmentDir(s.profile); };
  env->lifetime = [&s] { return s.LifetimeContext(); };
  // The guest desktop file service and the projects are the neighbours of
  // the moment.
  env->guest_files = [&s](const base::Context& ctx, const std::string& desktop_id,
                          std::string_view target, std::string_view method, std::string_view path,
                          const std::string& body) -> base::Result<std::string> {
    const AreaHooks& a = s.Neighbourhood().areas;
    if (!a.guest_files_for_desktop) return base::Fail(NotBuiltText(kFeature));
    return a.guest_files_for_desktop(ctx, desktop_id, target, method, path, body);
  };
  env->owner = [&s](const std::string& request_id) {
    const AreaHooks& a = s.Neighbourhood().areas;
    return a.desktop_file_owner ? a.desktop_file_owner(request_id) : std::string();
  };
  env->project_paths = [&s] { return s.Projects().Paths(); };
  table.HandleFunc(desktopfiles::kDesktopOpenPattern,
                   [env](web::ResponseWriter& w, web::Request& r) {
                     desktopfiles::HandleDesktopFileOpen(*env, w, r);
                   });
}

}  // namespace tolv::workbench
