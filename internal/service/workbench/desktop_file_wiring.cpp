#include "internal/service/workbench/desktop_file_wiring.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/files/fileopen/desktop_file.h"
#include "internal/files/fileopen/guest_files.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {
namespace {

// The feature name of the not-built text while no guest desktop file
// service is wired in.
constexpr std::string_view kFileChooserFeature = "本机文件选择";

// The guest desktop's file service of the neighbours, or its absent form.
files::fileopen::GuestFiles& GuestFilesOf(const Server& s) {
  static files::fileopen::AbsentGuestFiles absent(NotBuiltText(kFileChooserFeature));
  const Neighbours& n = s.Neighbourhood();
  return n.guest_files ? *n.guest_files : absent;
}

}  // namespace

void RegisterDesktopFileRoutes(Server& s, RouteTable& table) {
  auto env = std::make_shared<files::fileopen::RouteEnv>();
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
                          const std::string& body) {
    return GuestFilesOf(s).Send(ctx, desktop_id, target, method, path, body);
  };
  env->owner = [&s](const std::string& request_id) { return GuestFilesOf(s).Owner(request_id); };
  env->project_paths = [&s] { return s.Projects().Paths(); };
  table.HandleFunc(files::fileopen::kDesktopOpenPattern,
                   [env](web::ResponseWriter& w, web::Request& r) {
                     files::fileopen::HandleDesktopFileOpen(*env, w, r);
                   });
}

}  // namespace tolv::service::workbench
