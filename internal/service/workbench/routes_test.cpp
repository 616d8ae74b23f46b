#include "internal/service/workbench/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/web/mux.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes_test_util.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {
namespace {

using testing::RouteTest;

// The path of a pattern with every {name} segment filled in.
std::string FillPath(const std::string& pattern) {
  std::string path = pattern.substr(pattern.find(' ') + 1);
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') {
      out += "v1";
      i = path.find('}', i);
    } else {
      out += path[i];
    }
  }
  return out;
}

std::string MethodOf(const std::string& pattern) { return pattern.substr(0, pattern.find(' ')); }

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(RouteTest, RouteCountPerKindOfService) {
  struct Case {
    bool client_only;
    bool desktop_entry;
    size_t count;
    bool desktop_local;
    bool desktop_owner;
  };
  const Case cases[] = {
      {true, false, 205, false, false},  // client-only
      {false, false, 207, true, false},  // full
      {false, true, 206, false, true},   // desktop entry
      {true, true, 206, false, true},    // a desktop entry is also client-only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "client_only=" << c.client_only << " desktop_entry=" << c.desktop_entry);
    auto s = NewServer(c.client_only, c.desktop_entry);
    base::Error err = s->BuildRoutes();
    ASSERT_FALSE(err) << err.message();
    std::vector<std::string> patterns = s->RoutePatterns();
    EXPECT_EQ(patterns.size(), c.count);
    EXPECT_EQ(std::set<std::string>(patterns.begin(), patterns.end()).size(), patterns.size());
    EXPECT_EQ(Contains(patterns, "POST /api/desktop-local/trusted-login"), c.desktop_local);
    EXPECT_EQ(Contains(patterns, "POST /api/desktop-local/{action}"), c.desktop_local);
    EXPECT_EQ(Contains(patterns, "POST /api/desktop-owner"), c.desktop_owner);
    EXPECT_TRUE(Contains(patterns, "POST /api/handoff"));
    EXPECT_EQ(patterns.front(), "GET /api/agent/routes");
  }
}

// A test program's extra routes answer through the table but stay out of
// the listed routes, so the list is the same with or without them.
TEST_F(RouteTest, ExtraRoutesAreServedUnlisted) {
  auto s = NewServer(false, false);
  auto n = std::make_shared<Neighbours>();
  n->extra_routes.emplace_back("GET /api/extra/{name}",
                               [](web::ResponseWriter& w, web::Request& r) {
                                 (void)w.Write("extra " + r.PathValue("name"));
                               });
  s->neighbours = n;
  ASSERT_FALSE(s->BuildRoutes());
  std::vector<std::string> patterns = s->RoutePatterns();
  EXPECT_EQ(patterns.size(), 207u);
  EXPECT_FALSE(Contains(patterns, "GET /api/extra/{name}"));
  EXPECT_EQ(s->RouteListJSON().find("/api/extra"), std::string::npos);
  web::ResponseRecorder w = Send(*s, "GET", "/api/extra/one");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "extra one");
}

TEST_F(RouteTest, BuildingTwiceKeepsOneTable) {
  ASSERT_FALSE(server_->BuildRoutes());
  const size_t n = server_->RoutePatterns().size();
  ASSERT_FALSE(server_->BuildRoutes());
  (void)server_->Handler();
  EXPECT_EQ(server_->RoutePatterns().size(), n);
}

TEST_F(RouteTest, RouteListOfClientOnlyService) {
  web::ResponseRecorder w = Send("GET", "/api/agent/routes");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
  ASSERT_FALSE(w.body().empty());
  EXPECT_EQ(w.body().back(), '\n');
  auto list = nlohmann::json::parse(w.body()).get<std::vector<std::string>>();
  ASSERT_EQ(list.size(), 205u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  EXPECT_TRUE(list.front().starts_with("DELETE ")) << list.front();
  EXPECT_TRUE(Contains(list, "GET /api/agent/routes"));
  EXPECT_TRUE(Contains(list, "GET /api/vnc-credentials"));
  EXPECT_FALSE(Contains(list, "GET /"));
  for (const std::string& p : list) {
    EXPECT_EQ(p.find("/api/desktop-local/"), std::string::npos) << p;
  }
  EXPECT_FALSE(Contains(list, "POST /api/desktop-owner"));
  // The list is a sorted copy: the registration order stays as it was.
  EXPECT_EQ(server_->RoutePatterns().front(), "GET /api/agent/routes");
}

TEST_F(RouteTest, EveryListedRouteAnswersItsOwnMethod) {
  for (bool desktop_entry : {false, true}) {
    auto s = NewServer(false, desktop_entry);
    ASSERT_FALSE(s->BuildRoutes());
    for (const std::string& p : s->RoutePatterns()) {
      web::ResponseRecorder w = Send(*s, MethodOf(p), FillPath(p));
      // The remote end of a folder share is served only by the full
      // service (a request without a share's id is refused there), and a
      // service without an instance id publishes no manifest: the others
      // answer a plain 404 of their own.
      // The same holds for a terminal id that names no terminal, and a
      // conversation id that names no record.
      const bool conversation = p.find("/cli/sessions/{id}") != std::string::npos ||
                                p == "POST /api/terminals/{id}/metadata";
      // A browser, download, Claude Desktop or tailnet action, or a
      // desktop instance, that names none is not found.
      const bool browser_action = p == "POST /api/browser/{action}" || p == "POST /api/tailscale/{action}" ||
                                  p == "GET /api/browser/files/downloads/{id}/{action}" ||
                                  p == "POST /api/claude-desktop/{action}" ||
                                  p == "DELETE /api/desktop-instances/{id}" ||
                                  p == "POST /api/desktop-instances/{id}/metadata" ||
                                  p == "GET /api/desktop-instances/{id}/{action}" ||
                                  p == "POST /api/desktop-instances/{id}/{action}";
      // A desktop application of a plugin that is not there.
      if (p.find("/api/desktop-apps/") != std::string::npos) {
        EXPECT_EQ(w.status(), 404) << p;
        continue;
      }
      if (p.ends_with("/api/projects/client-share") && !desktop_entry) {
        EXPECT_EQ(w.status(), 400) << p;
        EXPECT_EQ(w.body(), "共享编号无效\n") << p;
        continue;
      }
      // An icon request without a plugin name names no icon.
      if (p.ends_with("/api/projects/client-share") || p == "GET /api/remote/manifest" ||
          p == "GET /api/host-tools/icon" ||
          p == "DELETE /api/terminals/{id}" || p == "GET /api/terminals/{id}/stream" ||
          p == "POST /api/terminals/{id}/login-link" ||
          (conversation && w.status() == 404) || browser_action) {
        EXPECT_EQ(w.body(), "404 page not found\n") << p;
        continue;
      }
      EXPECT_NE(w.status(), 404) << p;
      EXPECT_NE(w.status(), 405) << p;
    }
  }
}

TEST_F(RouteTest, PendingRoutesAnswerNotBuilt) {
  auto full = NewServer(false, false);
  auto entry = NewServer(false, true);
  for (const PendingRoute& route : PendingRoutes()) {
    Server& s = route.modes == RouteModes::kDesktopEntry ? *entry : *full;
    web::ResponseRecorder w = Send(s, MethodOf(route.pattern), FillPath(route.pattern));
    EXPECT_EQ(w.status(), 501) << route.pattern;
    EXPECT_EQ(w.body(), NotBuiltText(route.feature) + "\n") << route.pattern;
  }
}

TEST_F(RouteTest, NotBuiltStub) {
  EXPECT_EQ(NotBuiltText("主机命令行"), "此版本尚未提供该功能：主机命令行");
  web::ResponseRecorder w;
  web::Request r;
  NotBuilt("主机命令行")(w, r);
  EXPECT_EQ(w.status(), 501);
  EXPECT_EQ(w.body(), "此版本尚未提供该功能：主机命令行\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(RouteTest, OtherMethodOnWebPathAnswers405) {
  const char* paths[] = {"/", "/index.html", "/no/such/file.js", "/api/desktop-local/open"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    web::ResponseRecorder w = Send("POST", path, "{}");
    EXPECT_EQ(w.status(), 405);
    EXPECT_NE(w.sent_header().Get("Allow").find("GET"), std::string::npos)
        << w.sent_header().Get("Allow");
  }
  // A path with patterns of its own names their methods.
  web::ResponseRecorder w = Send("DELETE", "/api/agent/routes");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.sent_header().Get("Allow"), "GET, HEAD");
}

TEST_F(RouteTest, WebFiles) {
  web::ResponseRecorder missing = Send("GET", "/no/such/file.js");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");

  web::ResponseRecorder index = Send("GET", "/");
  EXPECT_EQ(index.status(), 200);
  EXPECT_TRUE(index.sent_header().Get("Content-Type").starts_with("text/html"));
  EXPECT_NE(index.body().find("<html"), std::string::npos);

  web::ResponseRecorder mobile = Send("HEAD", "/mobile.html");
  EXPECT_EQ(mobile.status(), 200);
}

TEST_F(RouteTest, HeadReachesGetRoutes) {
  web::ResponseRecorder list = Send("HEAD", "/api/agent/routes");
  EXPECT_EQ(list.status(), 200);

  auto full = NewServer(false, false);
  web::ResponseRecorder status = Send(*full, "HEAD", "/api/status");
  EXPECT_EQ(status.status(), 200);
  EXPECT_EQ(status.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(RouteTest, ModeRulesDecideWhoAnswers) {
  struct Case {
    bool client_only;
    bool desktop_entry;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {true, false, "/api/desktop-local/trusted-login", 405},
      {false, true, "/api/desktop-local/open", 405},
      {false, false, "/api/desktop-local/open", 401},
      {false, false, "/api/desktop-owner", 405},
      {true, false, "/api/desktop-owner", 405},
      {false, true, "/api/desktop-owner", 403},
      {true, false, "/api/handoff", 401},
      {false, true, "/api/handoff", 401},
      {false, false, "/api/handoff", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto s = NewServer(c.client_only, c.desktop_entry);
    EXPECT_EQ(Send(*s, "POST", c.target, "{}").status(), c.status);
  }
}

TEST_F(RouteTest, VncCredentialsBeforeReady) {
  for (bool client_only : {true, false}) {
    auto s = NewServer(client_only, false);
    web::ResponseRecorder w = Send(*s, "GET", "/api/vnc-credentials");
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(w.body(), "环境尚未就绪\n");
  }
}

TEST_F(RouteTest, HandlerGuardsTheTable) {
  server_->origin = "http://127.0.0.1:17777";
  server_->port = 17777;
  web::HandlerFunc guarded = server_->Handler();
  struct Case {
    const char* host;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"127.0.0.1:17777", 200, "{\"ready\":true}\n"},
      {"evil.example", 403, "Host refused\n"},
  };
  for (const Case& c : cases) {
    web::Request r;
    r.target = r.path = "/healthz";
    r.host = c.host;
    web::ResponseRecorder w;
    guarded(w, r);
    EXPECT_EQ(w.status(), c.status) << c.host;
    EXPECT_EQ(w.body(), c.body) << c.host;
  }
  // The web files answer behind the guard with its headers.
  web::Request r;
  r.target = r.path = "/";
  r.host = "127.0.0.1:17777";
  web::ResponseRecorder w;
  guarded(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
}

TEST(RouteTable, RefusedRegistrationsAreCollected) {
  web::ServeMux mux;
  std::vector<std::string> patterns;
  RouteTable table(mux, patterns);
  auto ok = [](web::ResponseWriter& w, web::Request&) { (void)w.Write("ok"); };
  table.HandleFunc("GET /a/{id}", ok);
  EXPECT_FALSE(table.Err());
  table.HandleFunc("GET /a/{name}", ok);  // the same paths: a conflict
  table.HandleFunc("GET /b/{", ok);       // malformed
  table.HandleUnlisted("GET /", ok);
  EXPECT_EQ(patterns, std::vector<std::string>{"GET /a/{id}"});
  base::Error err = table.Err();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("route GET /a/{name}"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("route GET /b/{"), std::string::npos) << err.message();
  EXPECT_EQ(mux.Patterns().size(), 2u);
}

TEST(RouteTable, Modes) {
  struct Case {
    RouteModes modes;
    bool client_only, desktop_entry, want;
  };
  const Case cases[] = {
      {RouteModes::kEvery, true, false, true},
      {RouteModes::kEvery, false, false, true},
      {RouteModes::kFullOnly, false, false, true},
      {RouteModes::kFullOnly, true, false, false},
      {RouteModes::kFullOnly, false, true, false},
      {RouteModes::kDesktopEntry, false, true, true},
      {RouteModes::kDesktopEntry, true, false, false},
      {RouteModes::kDesktopEntry, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InMode(c.modes, c.client_only, c.desktop_entry), c.want)
        << static_cast<int>(c.modes) << " " << c.client_only << " " << c.desktop_entry;
  }
}

// The list of installs places every area: one that installs itself
// registers its routes at its place among the ones the core registers.
TEST_F(RouteTest, InstallsRegisterAtTheirPlaceInTheList) {
  auto s = NewServer(false, false);
  ASSERT_FALSE(s->BuildRoutes());
  std::vector<std::string> patterns = s->RoutePatterns();
  auto at = [&](const std::string& p) {
    return std::find(patterns.begin(), patterns.end(), p) - patterns.begin();
  };
  EXPECT_EQ(at("GET /api/client/language"), at("GET /api/vnc-credentials") + 1);
  EXPECT_EQ(at("POST /api/client/language"), at("GET /api/client/language") + 1);
  EXPECT_EQ(at("GET /api/diagnostics"), at("POST /api/client/language") + 1);

  // Moved to the front, the area's routes come right after the route list.
  auto front = NewServer(false, false);
  std::vector<serviceapi::Install> list = front->installs;
  auto language = std::find_if(list.begin(), list.end(),
                               [](const serviceapi::Install& l) { return l.area == "language"; });
  ASSERT_NE(language, list.end());
  std::rotate(list.begin(), language, language + 1);
  front->installs = list;
  ASSERT_FALSE(front->BuildRoutes());
  std::vector<std::string> moved = front->RoutePatterns();
  ASSERT_GE(moved.size(), 3u);
  EXPECT_EQ(moved[1], "GET /api/client/language");
  EXPECT_EQ(moved.size(), patterns.size());
}

base::Error InstallNothing(serviceapi::Service&) { return {}; }
base::Error InstallFailing(serviceapi::Service&) { return base::Error::New("no such thing"); }

TEST_F(RouteTest, ListsThatLoseOrDoubleAnAreaAreRefused) {
  struct Case {
    std::string name;
    std::function<void(std::vector<serviceapi::Install>&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"missing", [](auto& l) { l.erase(l.begin() + 1); }, "area service is missing from the installs"},
      {"twice", [](auto& l) { l.push_back(l.front()); }, "area agentroutes is listed twice"},
      {"wired and installed", [](auto& l) { l[1].install = InstallNothing; },
       "area service is wired in the service core and also installs itself"},
      {"unknown", [](auto& l) { l.push_back({"elsewhere", nullptr}); }, "area elsewhere has no install"},
      {"failing", [](auto& l) { l.push_back({"broken", InstallFailing}); },
       "install broken: no such thing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewServer(false, false);
    c.change(s->installs);
    base::Error err = s->BuildRoutes();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace tolv::service::workbench
