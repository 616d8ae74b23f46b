// The routes of feature areas that this build does not have yet. Each area
// has its own block below; the change that builds an area deletes its block
// and registers the area's handlers in Server::RegisterRoutes.

#include <string>
#include <vector>

#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

web::HandlerFunc NotBuilt(std::string feature) {
  return [feature = std::move(feature)](web::ResponseWriter& w, web::Request&) {
    webjson::NotBuilt(w, feature);
  };
}

namespace {

// Every route of the service is built now; an area that is added later
// lists its routes here until its handlers are registered.
std::vector<PendingRoute> BuildPending() { return {}; }

}  // namespace

const std::vector<PendingRoute>& PendingRoutes() {
  static const std::vector<PendingRoute> routes = BuildPending();
  return routes;
}

}  // namespace tolv::service::workbench
