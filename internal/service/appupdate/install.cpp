#include "internal/service/appupdate/install.h"

#include <memory>
#include <string>

#include "internal/foundation/webjson/webjson.h"
#include "internal/service/appupdate/appupdate.h"

namespace tolv::service::appupdate {
namespace {

// The configuration file the update check reads its proxy selection from:
// the one kept for update checks, else the service's own.
std::string UpdateConfigPath(const serviceapi::Facts& facts) {
  return facts.app_update_config_path.empty() ? facts.config_path : facts.app_update_config_path;
}

void HandleAbout(const serviceapi::Facts& facts, const serviceapi::Registry& hood,
                 web::ResponseWriter& w, web::Request& r) {
  if (r.method != "POST") {
    webjson::JSONReply(w, CurrentBuildRecord());
    return;
  }
  // The check runs only when asked for, within the request's context.
  static const Options kBuiltIn;
  std::shared_ptr<const Options> given = hood.Find<const Options>();
  const Options& options = given ? *given : kBuiltIn;
  webjson::JSONReply(w, CheckAbout(r.ctx, UpdateConfigPath(facts), options));
}

}  // namespace

base::Error Install(serviceapi::Service& s) {
  const serviceapi::Facts* facts = &s.facts;
  const serviceapi::Registry* hood = &s.neighbours;
  auto handle = [facts, hood](web::ResponseWriter& w, web::Request& r) {
    HandleAbout(*facts, *hood, w, r);
  };
  s.routes.Handle("GET /api/client/about", handle);
  s.routes.Handle("POST /api/client/about", handle);
  return {};
}

}  // namespace tolv::service::appupdate
