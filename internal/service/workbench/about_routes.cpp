#include "internal/service/workbench/about_routes.h"

#include "internal/service/appupdate/appupdate.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

std::string UpdateConfigPath(const Server& s) {
  return s.app_update_config_path.empty() ? s.config_path : s.app_update_config_path;
}

void HandleAbout(Server& s, web::ResponseWriter& w, web::Request& r) {
  if (r.method != "POST") {
    webjson::JSONReply(w, appupdate::CurrentBuildRecord());
    return;
  }
  // The check runs only when asked for, within the request's context.
  static const appupdate::Options kBuiltIn;
  const appupdate::Options& options = s.update_check ? *s.update_check : kBuiltIn;
  webjson::JSONReply(w, appupdate::CheckAbout(r.ctx, UpdateConfigPath(s), options));
}

}  // namespace tolv::service::workbench
