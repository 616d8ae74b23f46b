// The route table of the workbench service: one multiplexer that remembers
// every pattern given to it (the route list answers them), the mode rules
// that decide which routes a kind of service has, and the placeholder routes
// of feature areas that this build does not have yet.
//
// A pattern text is a method, one space and a path pattern ("POST
// /api/launch"); a segment {name} matches one path segment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::web {
class ServeMux;
}

namespace tolv::service::workbench {

class Server;

// Registers routes with a multiplexer and lists their patterns. The
// registration functions of the feature areas take one of these.
class RouteTable {
 public:
  // Both must outlive the table.
  RouteTable(web::ServeMux& mux, std::vector<std::string>& patterns);

  // Registers pattern with the multiplexer and appends it to the list. A
  // refused registration (a malformed or conflicting pattern: a programming
  // error) is kept for Err and the pattern is not listed.
  void HandleFunc(std::string_view pattern, web::HandlerFunc handler);
  // Registers pattern without listing it ("GET /", the web files).
  void HandleUnlisted(std::string_view pattern, web::HandlerFunc handler);
  // Notes a failure of building a handler (for instance a missing embedded
  // file tree) with the pattern it was meant for.
  void Fail(std::string_view pattern, const base::Error& err);

  // Every refused registration so far, joined; empty when all succeeded.
  base::Error Err() const;

 private:
  web::ServeMux& mux_;
  std::vector<std::string>& patterns_;
  std::vector<base::Error> errs_;
};

// ---- Kinds of service ---------------------------------------------------

// Which kinds of service have a route.
using RouteModes = serviceapi::Modes;

// Whether a route of the modes exists in the kind of service.
using serviceapi::InMode;

// ---- Routes of areas not built yet ------------------------------------

// "此版本尚未提供该功能：" followed by the feature name.
using webjson::NotBuiltText;

// The handler of a route whose feature area this build lacks: 501 with
// NotBuiltText(feature) as a plain-text error.
web::HandlerFunc NotBuilt(std::string feature);

// A route answered by NotBuilt until its area arrives; feature is the name
// the user reads.
struct PendingRoute {
  std::string pattern;
  std::string_view feature;
  RouteModes modes = RouteModes::kEvery;
};

// Every pending route, grouped by feature area. The area that gets built
// removes its lines here and registers its own handlers instead.
const std::vector<PendingRoute>& PendingRoutes();

// ---- Routes of the table itself ---------------------------------------

// GET /api/agent/routes: the listed patterns sorted in ascending byte order,
// as a JSON array of texts.
void HandleRouteList(Server& s, web::ResponseWriter& w, web::Request& r);

// GET /api/vnc-credentials: 409 "环境尚未就绪" until the environment is ready.
void HandleVncCredentials(Server& s, web::ResponseWriter& w, web::Request& r);

// "环境尚未就绪".
inline constexpr std::string_view kEnvironmentNotReady = "环境尚未就绪";

}  // namespace tolv::service::workbench
