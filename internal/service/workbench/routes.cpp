#include "internal/service/workbench/routes.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/web/fileserver.h"
#include "internal/foundation/web/mux.h"
#include "internal/foundation/webassets/webassets.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/handoff.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/server.h"
#include "internal/service/workbench/service.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {

// ---- RouteTable -------------------------------------------------------------

RouteTable::RouteTable(web::ServeMux& mux, std::vector<std::string>& patterns)
    : mux_(mux), patterns_(patterns) {}

void RouteTable::HandleFunc(std::string_view pattern, web::HandlerFunc handler) {
  if (base::Error err = mux_.Handle(pattern, std::move(handler))) {
    Fail(pattern, err);
    return;
  }
  patterns_.emplace_back(pattern);
}

void RouteTable::HandleUnlisted(std::string_view pattern, web::HandlerFunc handler) {
  if (base::Error err = mux_.Handle(pattern, std::move(handler))) Fail(pattern, err);
}

void RouteTable::Fail(std::string_view pattern, const base::Error& err) {
  errs_.push_back(base::Wrap(err, "route " + std::string(pattern)));
}

base::Error RouteTable::Err() const { return base::Join(errs_); }

// ---- Routes of the table ------------------------------------------------------

void HandleRouteList(Server& s, web::ResponseWriter& w, web::Request&) {
  // The table never changes once built, so its reply is encoded only once.
  webjson::detail::WriteJSONReply(w, s.RouteListJSON());
}

void HandleVncCredentials(Server& s, web::ResponseWriter& w, web::Request& r) {
  bool ready = false;
  {
    std::lock_guard lock(s.mu);
    ready = s.ready;
  }
  // The reply goes out after the lock is released: no socket writes under mu.
  if (!ready) {
    web::Error(w, kEnvironmentNotReady, 409);
    return;
  }
  // A ready environment hands out its display credentials; this version has
  // no environment runtime that could make one ready.
  NotBuilt("环境桌面")(w, r);
}

// ---- Building the table -------------------------------------------------------

std::vector<std::string> Server::RoutePatterns() const { return patterns_; }

base::Error Server::BuildRoutes() {
  std::call_once(routes_once_, [this] {
    routes_err_ = RegisterRoutes();
    if (routes_err_) eventlog::Log("error", "http", "route table: " + routes_err_.message());
  });
  return routes_err_;
}

web::HandlerFunc Server::Routes() {
  (void)BuildRoutes();
  return mux_->AsHandler();
}

web::HandlerFunc Server::Handler() { return Guard(*this, Routes()); }

namespace {

using Route = void (*)(Server&, web::ResponseWriter&, web::Request&);

web::HandlerFunc Bind(Server& s, Route route) {
  return [&s, route](web::ResponseWriter& w, web::Request& r) { route(s, w, r); };
}

// The service's own routes. Registration order does not decide which route
// answers a request.
void RegisterServiceRoutes(Server& s, RouteTable& table) {
  table.HandleFunc("POST /api/launch", Bind(s, HandleLaunch));
  table.HandleFunc("POST /api/session", Bind(s, HandleSession));
  if (s.client_only || s.desktop_entry) {
    table.HandleFunc("POST /api/handoff", Bind(s, HandleHandoff));
  } else {
    table.HandleFunc("POST /api/handoff", Bind(s, HandleFullHandoff));
  }
  table.HandleFunc("GET /healthz", Bind(s, HandleHealthz));
  table.HandleFunc("GET /api/vnc-credentials", Bind(s, HandleVncCredentials));
}

// The routes the core registers itself: the service's own. The list of
// installs names them ("service"), without an install, at their place among
// the areas that install themselves; a service given no list has these
// alone.
struct Wired {
  std::string_view area;
  void (*registrar)(Server&, RouteTable&);
};
constexpr Wired kWired[] = {
    {"service", RegisterServiceRoutes},
};

const Wired* FindWired(std::string_view area) {
  for (const Wired& w : kWired) {
    if (w.area == area) return &w;
  }
  return nullptr;
}

// The list the routes are registered in: the one given, else the wired
// routes alone. A given list names every wired area once, without an
// install; anything else is a programming error that start-up reports.
base::Result<std::vector<serviceapi::Install>> RegistrationList(
    const std::vector<serviceapi::Install>& given) {
  if (given.empty()) {
    std::vector<serviceapi::Install> list;
    for (const Wired& w : kWired) list.push_back({w.area, nullptr});
    return list;
  }
  std::vector<base::Error> errs;
  std::set<std::string_view> seen;
  for (const serviceapi::Install& line : given) {
    if (!seen.insert(line.area).second) {
      errs.push_back(base::Error::New("area " + std::string(line.area) + " is listed twice"));
    }
    const bool wired = FindWired(line.area) != nullptr;
    if (wired && line.install != nullptr) {
      errs.push_back(base::Error::New("area " + std::string(line.area) +
                                      " is wired in the service core and also installs itself"));
    } else if (!wired && line.install == nullptr) {
      errs.push_back(base::Error::New("area " + std::string(line.area) + " has no install"));
    }
  }
  for (const Wired& w : kWired) {
    if (!seen.contains(w.area)) {
      errs.push_back(base::Error::New("area " + std::string(w.area) + " is missing from the installs"));
    }
  }
  if (!errs.empty()) return base::Fail(base::Join(errs));
  return given;
}

}  // namespace

base::Error Server::RegisterRoutes() {
  mux_ = std::make_unique<web::ServeMux>();
  patterns_.clear();
  RouteTable table(*mux_, patterns_);

  table.HandleFunc("GET /api/agent/routes", Bind(*this, HandleRouteList));

  // The areas, in the list's order: each installs itself, or the core
  // registers its routes at this place.
  base::Error install_err;
  (void)AreaView();
  area_service_->Open(table);
  area_service_->ProvideNeighbours();
  if (auto list = RegistrationList(installs); !list) {
    install_err = list.error();
  } else {
    std::vector<base::Error> errs;
    for (const serviceapi::Install& line : *list) {
      if (line.install != nullptr) {
        errs.push_back(area_service_->Install(line));
      } else {
        FindWired(line.area)->registrar(*this, table);
      }
    }
    install_err = base::Join(errs);
  }
  area_service_->Seal();

  // Areas this version lacks answer that they are missing.
  for (const PendingRoute& route : PendingRoutes()) {
    if (!InMode(route.modes, client_only, desktop_entry)) continue;
    web::HandlerFunc missing = NotBuilt(std::string(route.feature));
    table.HandleFunc(route.pattern, std::move(missing));
  }

  // A test program's own routes; not listed.
  if (neighbours) {
    for (const auto& [pattern, handler] : neighbours->extra_routes) {
      table.HandleUnlisted(pattern, handler);
    }
  }

  // The web files answer every other GET; not listed.
  if (auto tree = webassets::WebFileTree()) {
    table.HandleUnlisted("GET /", web::FileServer(std::move(*tree)));
  } else {
    table.Fail("GET /", tree.error());
  }
  std::vector<std::string> sorted = patterns_;
  std::sort(sorted.begin(), sorted.end());
  auto encoded = json::Encode(sorted);
  if (!encoded) return encoded.error();
  route_list_json_ = std::move(*encoded);
  return base::Join({install_err, table.Err()});
}

}  // namespace tolv::service::workbench
