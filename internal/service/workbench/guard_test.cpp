/*
 * Drives the request guard from outside: a fixture fills a Server, puts recording routes into a
 * ServeMux, wraps both with Guard and passes requests in, mostly through an in-memory recorder. A
 * test learns who answered from three places: the reply, the list of routes that ran, and the http
 * lines of the event log. The guard reads the server's mode flags, origin and hooks anew for each
 * request, so tests change them between requests without building it again. Limiter, reply writer,
 * origin parser and connection lookup also have tests of their own without the guard. The last
 * tests go over real sockets, where interrupting or keeping a connection can be observed.
 */
#include "internal/service/workbench/guard.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/hosts/remote/gateway.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/web/mux.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/test_client.h"
#include "internal/service/workbench/guard_test_util.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {
namespace {

using testing::kHost;
using testing::kOrigin;
// The session cookie's name carries the port: the same value under tolv_session_17778 is refused
// in SessionCheck.
constexpr const char* kCookie = "tolv_session_17777";

// Must equal, byte for byte, what ContentSecurityPolicy returns for kOrigin and kHost with an
// empty embedding list, since the tests compare whole strings. The part before frame-ancestors
// also serves as the expected head when embedding is allowed.
constexpr const char* kPolicyNoEmbed =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' "
    "ws://127.0.0.1:17777; img-src 'self' data: blob:; media-src 'self' blob:; font-src 'self'; "
    "object-src 'none'; frame-src http://127.0.0.1:17777/plugin-views/; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// An account with a fixed state, counting its questions.
class FakeAccount : public AccountLock {
 public:
  // The epoch is a cancellable context that stays live until EndEpoch, so a test decides when the
  // unlocked period is over.
  FakeAccount(State state, bool exists) : state_(state), exists_(exists) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    epoch_ = ctx;
    end_epoch_ = cancel;
  }
  // The guard asks this only in the Locked state. True leaves out the account-missing header and
  // lets the locked_agent_read hook try to answer.
  bool Exists() const override { return exists_; }
  // Keeps the two arguments before answering, so a test can check how the guard classified the
  // request even when the reply is a refusal.
  Access AccessStateFor(bool trusted_view, bool phone) override {
    last_trusted_view = trusted_view;
    last_phone = phone;
    Access a;
    a.state = state_;
    // Only an open account hands out an epoch. The guard tests access.epoch before it stores it
    // under AccountEpochKey or watches it, so the other states leave it unset.
    if (state_ == State::Open) a.epoch = epoch_;
    return a;
  }
  std::string DesktopOnlyMobileMessage() const override { return "desktop only text"; }

  // Ends the context the guard watches with AfterFunc, which in turn cancels the context of each
  // request admitted under this epoch.
  void EndEpoch() { end_epoch_(); }
  const base::Context& epoch() const { return epoch_; }

  bool last_trusted_view = false;
  bool last_phone = false;

 private:
  State state_;
  bool exists_;
  base::Context epoch_;
  base::CancelFunc end_epoch_;
};

// Starts each test as a client-only service without gateway and without hooks. Full mode needs
// client_only set to false, a desktop entry needs desktop_entry set as well.
class GuardTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp only returns from that function. The macro stops this
    // one too, so nothing below runs without a directory.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    s_.profile = dir_;
    s_.config_path = dir_ + "/config.json";
    s_.origin = kOrigin;
    s_.port = 17777;
    s_.token = platform::RandomToken();
    s_.session = platform::RandomToken();
    // With this flag and no gateway, RouteRemote answers most /api/ paths with 409 before any
    // activity starts. Tests that want a route to run use a path outside the API, one that stays
    // local, or switch the flag off.
    s_.client_only = true;

    // Makes a route that records its call and replies with a fixed text and status. An entry in
    // hits_ is what tells a route's own reply from one the guard wrote.
    auto ok = [this](std::string text, int status = 200) {
      return [this, text, status](web::ResponseWriter& w, web::Request& r) {
        hits_.push_back(r.method + " " + r.path);
        // Copied while the guard's context is in place, because ServeActivity puts the old r.ctx
        // back on its way out. The copy can still be asked after the request whether it has ended.
        seen_ctx_ = r.ctx;
        w.WriteHeader(status);
        (void)w.Write(text);
      };
    };
    // Handle returns an error, so ASSERT_FALSE means the pattern was accepted. GET patterns also
    // serve HEAD, and "GET /{$}" matches the root alone, which is why GET /missing ends in a 404.
    for (const char* p : {"GET /healthz",
                          "POST /api/launch",
                          "POST /api/session",
                          "GET /api/status",
                          "GET /api/settings",
                          "GET /api/appearance",
                          "POST /api/appearance",
                          "GET /api/diagnostics",
                          "GET /api/client/approvals/events",
                          "POST /api/client/approvals/{id}",
                          "GET /api/client/about",
                          "GET /api/agent/native",
                          "GET /api/agent/routes",
                          "GET /api/account",
                          "GET /api/mobile/cli/sessions",
                          "POST /api/things",
                          "DELETE /api/things/{id}",
                          "GET /api/things",
                          "GET /api/host-cli",
                          "POST /api/desktop-local/{action}",
                          "POST /api/desktop-owner",
                          "GET /api/remote/manifest",
                          "GET /assets/app.js",
                          "GET /{$}"}) {
      ASSERT_FALSE(mux_.Handle(p, ok("ok")));
    }
    ASSERT_FALSE(mux_.Handle("POST /fail", ok("broken", 500)));
    // A failed reply on the one path that the guard's failure log leaves out.
    ASSERT_FALSE(mux_.Handle("POST /api/diagnostics/events", ok("bad report", 400)));
    // Throws before writing anything, so the guard's DiagnosticResponse still has status 0 and the
    // fault gives an error line without a warn line beside it.
    ASSERT_FALSE(mux_.Handle("GET /panic", [](web::ResponseWriter&, web::Request&) {
      throw std::runtime_error("boom");
    }));
    // The guard keeps a reference to s_ and the mux is consulted per request, so routes that a
    // test adds later are found as well.
    guard_ = Guard(s_, mux_.AsHandler());
  }

  void TearDown() override {
    TempDirTest::TearDown();
  }

  // Builds a request that passes the host, origin and session checks, so a test needs to spoil
  // only the one thing it is about. Pass session as false to leave the cookie out.
  web::Request Req(std::string method, std::string target, bool session = true) {
    web::Request r;
    r.method = std::move(method);
    r.target = target;
    size_t q = target.find('?');
    // Without a '?' q is npos and the whole target becomes the path.
    // "/api/settings?connection=local" splits into path "/api/settings" and raw_query
    // "connection=local".
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.host = kHost;
    // The guard compares Origin only for changing methods and WebSocket upgrades. Reads go without
    // it, so a test that adds an Upgrade header must set Origin itself to be let in.
    if (r.method != "GET" && r.method != "HEAD") r.header.Set("Origin", kOrigin);
    if (session) r.header.Set("Cookie", std::string(kCookie) + "=" + s_.session);
    return r;
  }

  // Runs the guard on the calling thread, so the reply is complete on return. If a route throws,
  // the recorder is lost with the exception, and tests of faults therefore call guard_ themselves.
  web::ResponseRecorder Serve(web::Request& r) {
    web::ResponseRecorder w;
    guard_(w, r);
    return w;
  }

  web::ResponseRecorder Serve(std::string method, std::string target, bool session = true) {
    web::Request r = Req(std::move(method), std::move(target), session);
    return Serve(r);
  }

  // Flushes the server's lines first, then reads the log directory through a Store of its own,
  // from the earliest time on and for source "http" only. The list covers the whole test so far,
  // not just the last request. A failed read gives an empty list.
  std::vector<eventlog::Event> HTTPEvents() {
    s_.FlushHTTPEvents();
    auto events = eventlog::Store::New(dir_ + "/logs")
                      .EventsSince(std::chrono::system_clock::time_point{}, "http");
    if (!events) return {};
    return *events;
  }

  // Creates the hooks on first use. Until a test calls this, guard_hooks is null and the guard
  // falls back to its static empty set, which is the state the tests without hooks rely on.
  GuardHooks& Hooks() {
    if (!s_.guard_hooks) s_.guard_hooks = std::make_shared<GuardHooks>();
    return *s_.guard_hooks;
  }

  // Declared ahead of guard_, which holds a reference to it: members are destroyed in reverse
  // order, so the handler goes first.
  Server s_;
  web::ServeMux mux_;
  web::HandlerFunc guard_;
  std::vector<std::string> hits_;
  // The context of the last ok() route that ran. Routes a test registers with its own lambda do
  // not touch it.
  base::Context seen_ctx_;
};

// The Host header is compared as a whole string with the host and port of the origin, so another
// name for the same machine, a missing port and an empty value are all refused.
TEST_F(GuardTest, HostRefusedWithoutSecurityHeaders) {
  for (const char* host : {"localhost:17777", "127.0.0.1:17778", "127.0.0.1", "", "evil.example"}) {
    web::Request r = Req("GET", "/healthz");
    r.host = host;
    auto w = Serve(r);
    EXPECT_EQ(w.status(), 403) << host;
    EXPECT_EQ(w.body(), "Host refused\n") << host;
    // The host check comes before the step that stamps the headers, so this refusal is the one
    // reply of the guard that goes out without them.
    EXPECT_FALSE(w.sent_header().Has("Content-Security-Policy")) << host;
    EXPECT_FALSE(w.sent_header().Has("X-Frame-Options")) << host;
    EXPECT_FALSE(w.sent_header().Has("Cache-Control")) << host;
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(hits_.empty());
}

TEST_F(GuardTest, UnparsableOriginRefusesEveryHost) {
  s_.origin = "127.0.0.1:17777";  // no scheme and authority
  auto w = Serve("GET", "/healthz");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "Host refused\n");
}

// No cookie is sent: the session check covers only /api/ paths, while the headers are stamped on
// whatever passes the host check.
TEST_F(GuardTest, SecurityHeadersWithoutEmbedding) {
  auto w = Serve("GET", "/healthz", false);
  EXPECT_EQ(w.status(), 200);
  const web::Header& h = w.sent_header();
  EXPECT_EQ(h.Get("Cache-Control"), "no-store");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(h.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(h.Get("Content-Security-Policy"), kPolicyNoEmbed);
}

TEST_F(GuardTest, SecurityHeadersWithEmbedding) {
  s_.SetEmbedOrigins({"https://a.example", "https://b.example:8443"});
  auto w = Serve("GET", "/healthz", false);
  const web::Header& h = w.sent_header();
  // DENY would forbid framing by the listed origins too, so the header is dropped as soon as the
  // list is not empty and frame-ancestors alone decides.
  EXPECT_FALSE(h.Has("X-Frame-Options"));
  std::string policy = h.Get("Content-Security-Policy");
  const std::string tail = "; frame-ancestors 'self' https://a.example https://b.example:8443";
  ASSERT_GE(policy.size(), tail.size());
  EXPECT_EQ(policy.substr(policy.size() - tail.size()), tail);
  // Up to frame-ancestors the policy must not depend on the embedding list.
  EXPECT_EQ(
      policy.substr(0, policy.find("; frame-ancestors")),
      std::string(kPolicyNoEmbed).substr(0, std::string(kPolicyNoEmbed).find("; frame-ancestors")));
}

// The headers are built once, but follow every change of the embedding
// origins (and of the origin itself) from the next request on.
TEST_F(GuardTest, SecurityHeadersFollowEmbeddingChanges) {
  struct Step {
    std::vector<std::string> embeds;
    const char* ancestors;
  };
  // The last step empties the list again, so 'none' and X-Frame-Options have to come back and not
  // merely disappear once.
  const Step steps[] = {
      {{}, "'none'"},
      {{"https://a.example"}, "'self' https://a.example"},
      {{"https://a.example", "https://b.example"}, "'self' https://a.example https://b.example"},
      {{}, "'none'"},
  };
  for (const Step& step : steps) {
    s_.SetEmbedOrigins(step.embeds);
    for (const char* path : {"/healthz", "/", "/api/status"}) {
      auto w = Serve("GET", path);
      const web::Header& h = w.sent_header();
      const std::string policy = h.Get("Content-Security-Policy");
      EXPECT_TRUE(policy.ends_with(std::string("; frame-ancestors ") + step.ancestors))
          << path << ": " << policy;
      EXPECT_EQ(h.Has("X-Frame-Options"), step.embeds.empty()) << path;
      EXPECT_EQ(h.Get("Cache-Control"), "no-store") << path;
    }
  }
  // The fields come in the order they are set.
  auto w = Serve("GET", "/healthz");
  std::vector<std::string> names;
  for (const auto& f : w.sent_header().fields()) names.push_back(f.name);
  // Guards the range copied below. Fields that the route or the reply adds come after these five,
  // because the guard assigns its header set while the reply's header is still empty.
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"Cache-Control", "X-Content-Type-Options", "Referrer-Policy",
                                      "X-Frame-Options", "Content-Security-Policy"}));

  // Another origin: another host check and policy.
  s_.origin = "http://127.0.0.1:17778";
  // Req still sends the old host, port 17777, which no longer matches the new origin.
  EXPECT_EQ(Serve("GET", "/healthz").status(), 403);
  web::Request r = Req("GET", "/healthz");
  r.host = "127.0.0.1:17778";
  w = Serve(r);
  EXPECT_EQ(w.status(), 200);
  // The semicolon in the search text pins the end of the host, so a longer port would not match.
  EXPECT_NE(w.sent_header().Get("Content-Security-Policy").find("ws://127.0.0.1:17778;"),
            std::string::npos);
}

// The health check answers without becoming an activity of the service (its
// context is the request's own), but closing and the storage gate still
// answer it as they answer every other path.
TEST_F(GuardTest, HealthCheckNeedsNoActivity) {
  auto w = Serve("GET", "/healthz", false);
  EXPECT_EQ(w.status(), 200);
  // The health route got the request's own context, which nobody cancels when the route returns.
  EXPECT_FALSE(seen_ctx_.done());
  // A route run as an activity sees its context end as it returns.
  EXPECT_EQ(Serve("GET", "/", false).status(), 200);
  EXPECT_TRUE(seen_ctx_.done());
  EXPECT_EQ(Serve("HEAD", "/healthz", false).status(), 200);
  EXPECT_FALSE(seen_ctx_.done());

  // Still refused: a WebSocket upgrade from a foreign origin.
  web::Request up = Req("GET", "/healthz", false);
  // An upgrade counts as cross-origin sensitive although it is a GET, and the origin check stands
  // before the health shortcut, so this path is no way around it.
  up.header.Set("Upgrade", "websocket");
  up.header.Set("Origin", "http://evil.example");
  EXPECT_EQ(Serve(up).status(), 403);

  // Not a GET: the route table's 405, logged like any failed reply.
  w = Serve("POST", "/healthz", false);
  // A POST misses the shortcut, is left alone by RouteRemote because it is outside /api/, and
  // reaches the route table as an activity.
  EXPECT_EQ(w.status(), 405);
  auto events = HTTPEvents();
  ASSERT_EQ(events.size(), 1u);
  // The two spaces enclose the route pattern, which is empty because no route matched.
  EXPECT_EQ(events[0].message, "POST  returned 405");

  // StorageReady now says no, so the request leaves the shortcut and runs into the gate in
  // ServeActivity, which writes the hook's error text.
  Hooks().require_storage_ready = [] { return base::Error::New("存储正在恢复"); };
  w = Serve("GET", "/healthz", false);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "存储正在恢复\n");
  Hooks().require_storage_ready = nullptr;

  // Closing() also turns the shortcut off, after which BeginActivity fails and its message becomes
  // the 503 reply.
  s_.BeginClose();
  w = Serve("GET", "/healthz", false);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "后台正在更新，请重新打开 Tolv。\n");
  EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
}

TEST_F(GuardTest, HeadersReplaceEarlierValues) {
  web::Request r = Req("GET", "/healthz");
  web::ResponseRecorder w;
  // A header that is already filled sends the guard through its other branch, which sets field by
  // field. Set replaces the old value; appending would leave two values here.
  w.header().Set("Cache-Control", "max-age=60");
  guard_(w, r);
  EXPECT_EQ(w.sent_header().Values("Cache-Control"), std::vector<std::string>{"no-store"});
}

// The Origin header must equal the configured origin exactly: a trailing slash is enough for a
// refusal, and a missing header counts like an empty one. The Upgrade value is matched without
// regard to case, and only "websocket" brings a GET under the check.
TEST_F(GuardTest, OriginCheck) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> origin;
    std::string upgrade;
    bool refused;
  };
  const Case cases[] = {
      {"POST", "/api/things", std::nullopt, "", true},
      {"POST", "/api/things", "http://localhost:17777", "", true},
      {"POST", "/api/things", "", "", true},
      {"POST", "/api/things", "http://127.0.0.1:17777/", "", true},
      {"POST", "/api/things", kOrigin, "", false},
      {"DELETE", "/api/things/1", std::nullopt, "", true},
      {"GET", "/api/status", std::nullopt, "", false},
      {"HEAD", "/api/status", std::nullopt, "", false},
      {"GET", "/api/status", "https://evil.example", "", false},
      {"GET", "/api/status", "https://evil.example", "WebSocket", true},
      {"GET", "/api/status", "https://evil.example", "WEBSOCKET", true},
      {"GET", "/api/status", std::nullopt, "websocket", true},
      {"GET", "/api/status", kOrigin, "websocket", false},
      {"GET", "/api/status", "https://evil.example", "h2c", false},
      {"POST", "/api/session", std::nullopt, "", true},
      {"POST", "/api/launch", std::nullopt, "", true},
  };
  for (const Case& c : cases) {
    web::Request r = Req(c.method, c.path);
    // Req has put a valid origin on the changing methods. It is removed so that the case alone
    // decides what is sent.
    r.header.Del("Origin");
    if (c.origin) r.header.Set("Origin", *c.origin);
    if (!c.upgrade.empty()) r.header.Set("Upgrade", c.upgrade);
    auto w = Serve(r);
    std::string what =
        c.method + " " + c.path + " " + c.origin.value_or("(none)") + " " + c.upgrade;
    if (c.refused) {
      // The refusal comes before the session check, so its 403 appears although the cookie is
      // valid.
      EXPECT_EQ(w.status(), 403) << what;
      EXPECT_EQ(w.body(), "Origin refused\n") << what;
      // The security headers are already on the refusal.
      EXPECT_EQ(w.sent_header().Get("Content-Security-Policy"), kPolicyNoEmbed) << what;
    } else {
      // Passing the origin check does not mean success. POST /api/things, for example, goes on to
      // RouteRemote, which answers 409 for a client-only service.
      EXPECT_NE(w.body(), "Origin refused\n") << what;
    }
  }
}

// The cookie value must match in full: one byte more, one byte less or an empty value is refused,
// while surrounding quotes are accepted. Pages, assets, the health check and the exempt API paths
// need no cookie.
TEST_F(GuardTest, SessionCheck) {
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::string> cookies;  // Cookie header values
    bool refused;
  };
  const std::string good = std::string(kCookie) + "=" + s_.session;
  const Case cases[] = {
      {"GET", "/api/status", {}, true},
      {"GET", "/api/status", {good}, false},
      {"GET", "/api/status", {good + "0"}, true},
      {"GET", "/api/status", {good.substr(0, good.size() - 1)}, true},
      {"GET", "/api/status", {std::string(kCookie) + "="}, true},
      {"GET", "/api/status", {"tolv_session_17778=" + s_.session}, true},
      {"GET", "/api/status", {"other=1; " + good}, false},
      {"GET", "/api/status", {"other=1", good}, false},
      {"GET", "/api/status", {std::string(kCookie) + "=wrong; " + good}, true},  // first counts
      {"GET", "/api/status", {std::string(kCookie) + "=\"" + s_.session + "\""}, false},
      {"GET", "/healthz", {}, false},
      {"GET", "/", {}, false},
      {"GET", "/assets/app.js", {}, false},
      {"POST", "/api/session", {}, false},
      {"POST", "/api/launch", {}, false},
      {"POST", "/api/things", {}, true},
  };
  for (const Case& c : cases) {
    web::Request r = Req(c.method, c.path, false);
    // Add keeps each value as a header field of its own, so the case with two entries checks a
    // cookie found in the second Cookie header.
    for (const std::string& v : c.cookies) r.header.Add("Cookie", v);
    hits_.clear();
    auto w = Serve(r);
    std::string what = c.method + " " + c.path + " " + (c.cookies.empty() ? "" : c.cookies[0]);
    if (c.refused) {
      EXPECT_EQ(w.status(), 401) << what;
      EXPECT_EQ(w.body(), "请从 Tolv 应用重新打开工作台\n") << what;
      EXPECT_TRUE(hits_.empty()) << what;
    } else {
      // Only a 401 would be wrong here, since the later steps may still refuse: GET /api/status
      // with a good cookie gets the client-only 409.
      EXPECT_NE(w.status(), 401) << what;
    }
  }
  // The session check logs nothing.
  EXPECT_TRUE(HTTPEvents().empty());
}

// Each body names the step that answered, which fixes the order of the guard's steps for this
// mode. "connection=local" does not help, because RouteRemote tests client_only before it looks at
// the connection the request names.
TEST_F(GuardTest, ClientOnlyPaths) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    bool reaches_route;
  };
  const Case cases[] = {
      // Client paths that stay local reach the route table.
      {"GET", "/api/client/approvals/events", 200, "ok", true},
      {"POST", "/api/client/approvals/7", 200, "ok", true},
      {"GET", "/api/client/about", 200, "ok", true},
      {"GET", "/api/agent/native", 200, "ok", true},
      {"GET", "/api/agent/routes", 200, "ok", true},
      // Other client paths go to the gateway; a service without one has no
      // client routes.
      {"GET", "/api/client/hosts", 503, "远程连接服务不可用\n", false},
      {"GET", "/api/client/context", 503, "远程连接服务不可用\n", false},
      // The remote manifest is not served by a client-only service.
      {"GET", "/api/remote/manifest", 404, "404 page not found\n", false},
      // Phone routes need a host with an environment.
      {"GET", "/api/mobile/cli/sessions", 409, "请连接运行 Tolv 环境的主机\n", false},
      // Everything else of the API belongs to a remote host.
      {"GET", "/api/status", 409, "请先连接远程主机\n", false},
      {"GET", "/api/settings?connection=local", 409, "请先连接远程主机\n", false},
      {"GET", "/api/diagnostics", 409, "请先连接远程主机\n", false},
      // Local control is full mode's, the owner route a desktop entry's.
      {"POST", "/api/desktop-local/trusted-login", 404, "404 page not found\n", false},
      {"POST", "/api/desktop-owner", 404, "404 page not found\n", false},
      // The host command line only in full mode.
      {"GET", "/api/host-cli", 403, "Local CLI authentication required\n", false},
      // Plugin views without a plugin subsystem.
      {"GET", "/plugin-views/x/index.html", 404, "404 page not found\n", false},
      // What the gateway leaves runs here.
      {"POST", "/api/diagnostics/events", 400, "bad report", true},
      {"GET", "/", 200, "ok", true},
  };
  for (const Case& c : cases) {
    hits_.clear();
    auto w = Serve(c.method, c.path);
    std::string what = c.method + " " + c.path;
    EXPECT_EQ(w.status(), c.status) << what;
    EXPECT_EQ(w.body(), c.body) << what;
    // Separates a reply of the route table from one of the guard, independently of status and
    // text.
    EXPECT_EQ(!hits_.empty(), c.reaches_route) << what;
  }
}

TEST_F(GuardTest, MobileNeedsSessionFirst) {
  // Without a cookie the answer is 401, not the 409 about the missing host: a caller without a
  // session does not learn the mode of the service.
  auto w = Serve("GET", "/api/mobile/cli/sessions", false);
  EXPECT_EQ(w.status(), 401);
}

// The owner route, local control and the manifest are decided before the session check, which is
// why they answer without a cookie. The phone and command line routes come after it. With no
// gateway set, RouteRemote is not tried for phone routes and they get the 409.
TEST_F(GuardTest, DesktopEntryPaths) {
  s_.client_only = false;
  s_.desktop_entry = true;
  struct Case {
    std::string method;
    std::string path;
    bool session;
    int status;
    std::string body;
  };
  const Case cases[] = {
      // The owner route authenticates in its body: no cookie needed.
      {"POST", "/api/desktop-owner", false, 200, "ok"},
      {"POST", "/api/desktop-local/trusted-login", false, 404, "404 page not found\n"},
      {"GET", "/api/remote/manifest", false, 404, "404 page not found\n"},
      {"GET", "/api/mobile/cli/sessions", false, 401, "请从 Tolv 应用重新打开工作台\n"},
      {"GET", "/api/mobile/cli/sessions", true, 409, "请连接运行 Tolv 环境的主机\n"},
      {"GET", "/api/host-cli", true, 403, "Local CLI authentication required\n"},
  };
  for (const Case& c : cases) {
    auto w = Serve(c.method, c.path, c.session);
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_EQ(w.body(), c.body) << c.path;
  }
}

// With no hooks the account pointer is null, and the access value the guard starts from counts as
// Locked. Only the paths IsLockedPath leaves out get through: GET /api/appearance passes, POST on
// the same path does not. A request naming connection "abc" never gets as far as the lock, because
// RouteRemote refuses it first.
TEST_F(GuardTest, FullModeWithoutAccountIsLocked) {
  // Full mode is the absence of both client_only and desktop_entry, and the latter is already
  // false.
  s_.client_only = false;
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/appearance", 200, "ok"},
      {"GET", "/api/diagnostics", 200, "ok"},
      {"GET", "/api/account", 200, "ok"},
      {"GET", "/api/remote/manifest", 200, "ok"},
      {"GET", "/", 200, "ok"},
      {"GET", "/api/settings", 423, "Tolv 已锁定，请先登录\n"},
      {"POST", "/api/appearance", 423, "Tolv 已锁定，请先登录\n"},
      {"GET", "/api/mobile/cli/sessions", 423, "Tolv 已锁定，请先登录\n"},
      // Requests naming a remote connection find none.
      {"GET", "/api/settings?connection=abc", 409, "连接已经切换，请重新打开当前工作台\n"},
      {"GET", "/api/desktop-owner", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto w = Serve(c.method, c.path);
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_EQ(w.body(), c.body) << c.path;
    // A locked path with no account behind it must say so in the header, so that a client can tell
    // it from an account that is merely locked.
    if (c.status == 423) {
      EXPECT_EQ(w.sent_header().Get("X-Tolv-Recovery"), "account-missing") << c.path;
    }
  }
  // The 423 replies do not pass the failure log.
  EXPECT_TRUE(HTTPEvents().empty());
  // Local desktop control is full mode's and needs no cookie.
  auto w = Serve("POST", "/api/desktop-local/trusted-login", false);
  EXPECT_EQ(w.status(), 200);
}

TEST_F(GuardTest, FullModeAccountStates) {
  s_.client_only = false;
  auto locked = std::make_shared<FakeAccount>(AccountLock::State::Locked, true);
  Hooks().account = locked;
  auto w = Serve("GET", "/api/settings");
  EXPECT_EQ(w.status(), 423);
  // The account exists, so the missing-account hint must stay away although status and text are
  // the same.
  EXPECT_FALSE(w.sent_header().Has("X-Tolv-Recovery"));

  // A locked agent read answers for an existing account.
  Hooks().locked_agent_read = [](web::ResponseWriter& rw, web::Request&) {
    // web::Error is used here just as a short way to write a body with a line end; the 200 makes
    // it an ordinary reply.
    web::Error(rw, "agent read", 200);
    return true;
  };
  w = Serve("GET", "/api/settings");
  EXPECT_EQ(w.body(), "agent read\n");
  // Taken out again so that the next states are answered by the guard itself.
  Hooks().locked_agent_read = nullptr;

  auto desktop_only = std::make_shared<FakeAccount>(AccountLock::State::DesktopOnly, true);
  Hooks().account = desktop_only;
  w = Serve("GET", "/api/settings");
  EXPECT_EQ(w.status(), 423);
  EXPECT_EQ(w.body(), "desktop only text\n");
  EXPECT_EQ(w.sent_header().Get("X-Tolv-Recovery"), "desktop-account-mobile-access");

  // Open: the route runs with the epoch under the key, and the request
  // context ends with the epoch.
  auto open = std::make_shared<FakeAccount>(AccountLock::State::Open, true);
  Hooks().account = open;
  web::Request r = Req("GET", "/api/settings");
  // A second Cookie header next to the session's. Its value, derived from the server token, is
  // what makes HasTrustedView report true.
  r.header.Add("Cookie", std::string(kCookie) + "-desktop=" + TrustedViewProof(s_.token));
  w = Serve(r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(open->last_trusted_view);
  // No paired_phone_room hook is set, so the request has no room and counts as no phone.
  EXPECT_FALSE(open->last_phone);
  const std::any* epoch = seen_ctx_.value(AccountEpochKey());
  // A missing key gives a null pointer, so this has to stop the test before the value is read
  // below.
  ASSERT_NE(epoch, nullptr);
  // Compares the shared state behind the two contexts: the route must get the account's own epoch,
  // not some other live context.
  EXPECT_EQ(std::any_cast<base::Context>(*epoch).state(), open->epoch().state());
  // The request has finished, so its context is cancelled.
  EXPECT_TRUE(seen_ctx_.done());
}

TEST_F(GuardTest, PhoneRequestsAnswerForTheAccount) {
  s_.client_only = false;
  auto [room, end_room] = base::WithCancel(base::Context::Background());
  // The hook takes its own copy of the room context and returns a room for one path only. That
  // stands in for a request recognised as coming from a paired phone.
  Hooks().paired_phone_room = [room = room](const web::Request& r) -> std::optional<base::Context> {
    if (r.path != "/api/mobile/device") return std::nullopt;
    return room;
  };
  // A locked account: phones never get the locked reads.
  Hooks().locked_agent_read = [](web::ResponseWriter& rw, web::Request&) {
    web::Error(rw, "agent read", 200);
    return true;
  };
  auto locked = std::make_shared<FakeAccount>(AccountLock::State::Locked, true);
  Hooks().account = locked;
  auto w = Serve("POST", "/api/mobile/device");
  // The guard asks locked_agent_read only when there is no room, so the hook above is not
  // consulted for this request and the plain refusal goes out.
  EXPECT_EQ(w.status(), 423);
  EXPECT_EQ(w.body(), "Tolv 已锁定，请先登录\n");
  EXPECT_TRUE(locked->last_phone);
  Hooks().locked_agent_read = nullptr;

  auto desktop_only = std::make_shared<FakeAccount>(AccountLock::State::DesktopOnly, true);
  Hooks().account = desktop_only;
  w = Serve("POST", "/api/mobile/device");
  EXPECT_EQ(w.status(), 423);
  EXPECT_EQ(w.body(), "desktop only text\n");
  EXPECT_EQ(w.sent_header().Get("X-Tolv-Recovery"), "desktop-account-mobile-access");
  // DesktopOnly is refused for a phone with the account's own message, and the account must have
  // been told that it was a phone.
  EXPECT_TRUE(desktop_only->last_phone);

  // Open: the phone's request ends with its room.
  auto open = std::make_shared<FakeAccount>(AccountLock::State::Open, true);
  Hooks().account = open;
  bool ended_with_room = false;
  // Registered only now because the two refusals above are written before the route table is
  // reached.
  ASSERT_FALSE(
      mux_.Handle("POST /api/mobile/device", [&](web::ResponseWriter& rw, web::Request& r) {
        const bool before = r.ctx.done();
        end_room();
        // Both halves matter: the context must be live before the room ends and over right after.
        // Reading it at once works because the guard's AfterFunc cancels the request context while
        // end_room is still running.
        ended_with_room = !before && r.ctx.done();
        rw.WriteHeader(204);
      }));
  w = Serve("POST", "/api/mobile/device");
  EXPECT_EQ(w.status(), 204);
  EXPECT_TRUE(open->last_phone);
  EXPECT_TRUE(ended_with_room);
}

// The account's lock closing in the middle of a request must reach the route that is already
// running, not just the next request.
TEST_F(GuardTest, EpochEndCancelsRunningRequest) {
  s_.client_only = false;
  auto open = std::make_shared<FakeAccount>(AccountLock::State::Open, true);
  Hooks().account = open;
  // Starts as true, but a route that never ran is still caught: the 204 checked below can only
  // come from it.
  bool done_inside = true;
  ASSERT_FALSE(mux_.Handle("GET /api/epoch", [&](web::ResponseWriter& w, web::Request& r) {
    bool before = r.ctx.done();
    open->EndEpoch();
    // As with the room, the cancellation has taken effect by the time EndEpoch returns.
    done_inside = !before && r.ctx.done();
    w.WriteHeader(204);
  }));
  auto w = Serve("GET", "/api/epoch");
  EXPECT_EQ(w.status(), 204);
  EXPECT_TRUE(done_inside);
}

TEST_F(GuardTest, FullModeHooks) {
  s_.client_only = false;
  // An open account keeps the lock out of the way, so each refusal below comes from the hook under
  // test.
  Hooks().account = std::make_shared<FakeAccount>(AccountLock::State::Open, true);

  // Installation record.
  Hooks().load_installation = [](const std::string&) { return base::Error::New("bad record"); };
  auto w = Serve("GET", "/api/settings");
  EXPECT_EQ(w.status(), 409);
  // The reply is the guard's fixed text; the hook's own "bad record" is not sent to the client.
  EXPECT_EQ(w.body(), "安装记录无法读取，请保留现有数据\n");
  EXPECT_EQ(Serve("GET", "/").status(), 200);  // outside the API
  Hooks().load_installation = nullptr;

  // Host command line with and without the proof.
  Hooks().host_cli_proof = [](const std::string& token) { return "proof-" + token; };
  // The guard calls the hook with the server token and compares the result with the
  // X-Tolv-Local-CLI header. The session cookie from Req is needed too, as the session check comes
  // earlier.
  web::Request r = Req("GET", "/api/host-cli");
  r.header.Set("X-Tolv-Local-CLI", "proof-" + s_.token);
  EXPECT_EQ(Serve(r).status(), 200);
  r = Req("GET", "/api/host-cli");
  r.header.Set("X-Tolv-Local-CLI", "proof-" + s_.token + "x");
  EXPECT_EQ(Serve(r).status(), 403);
  r = Req("GET", "/api/host-cli");
  // Without the header the proof is empty, and that is refused before the hook is asked.
  EXPECT_EQ(Serve(r).body(), "Local CLI authentication required\n");

  // Phone routes run locally in full mode.
  EXPECT_EQ(Serve("GET", "/api/mobile/cli/sessions").status(), 200);

  // Storage gate: 409 through the failure log, recovery routes pass.
  Hooks().require_storage_ready = [] { return base::Error::New("存储正在恢复"); };
  // Asked before the readiness check, so a path it accepts runs although storage is not ready.
  Hooks().storage_recovery_route = [](const web::Request& req) {
    return req.path == "/api/appearance";
  };
  w = Serve("GET", "/api/settings");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "存储正在恢复\n");
  EXPECT_EQ(Serve("GET", "/api/appearance").status(), 200);
  auto events = HTTPEvents();
  // One event in spite of the refusals before it: those were written to the plain writer, while
  // the storage gate answers through DiagnosticResponse, whose status feeds the failure log.
  ASSERT_EQ(events.size(), 1u);
  // The pattern is empty because the gate answered before the route table could match one.
  EXPECT_EQ(events[0].message, "GET  returned 409");

  // Plugin views: remote first, then local.
  Hooks().route_remote_plugin_view = [](web::ResponseWriter& rw, web::Request& req) {
    if (req.path != "/plugin-views/remote/x") return false;
    web::Error(rw, "remote view", 200);
    return true;
  };
  Hooks().serve_plugin_view = [](web::ResponseWriter& rw, web::Request&) {
    web::Error(rw, "local view", 200);
  };
  // Sent without a cookie: plugin views are dispatched before the session check.
  EXPECT_EQ(Serve("GET", "/plugin-views/remote/x", false).body(), "remote view\n");
  EXPECT_EQ(Serve("GET", "/plugin-views/local/x", false).body(), "local view\n");
}

// The 503 is written when BeginActivity fails, before the DiagnosticResponse exists. The route
// therefore does not run and the failure log stays empty.
TEST_F(GuardTest, ClosingAnswers503) {
  s_.BeginClose();
  hits_.clear();
  auto w = Serve("GET", "/");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "后台正在更新，请重新打开 Tolv。\n");
  EXPECT_TRUE(hits_.empty());
  EXPECT_TRUE(HTTPEvents().empty());
  // Refusals before the activity still answer while closing.
  EXPECT_EQ(Serve("GET", "/api/status", false).status(), 401);
}

TEST_F(GuardTest, RequestRunsAsActivity) {
  bool ran = false;
  ASSERT_FALSE(mux_.Handle("GET /slow", [&](web::ResponseWriter&, web::Request& r) {
    ran = true;
    // Closing the service ends the request's context.
    EXPECT_FALSE(r.ctx.done());
    // Called from within an activity, so BeginClose must end the contexts without waiting for
    // activities; waiting would block on this very request.
    s_.BeginClose();
    EXPECT_TRUE(r.ctx.done());
  }));
  auto w = Serve("GET", "/slow");
  EXPECT_TRUE(ran);
  // Returns only if the guard ended the activity when the route returned; a leaked one would hang
  // the test here.
  s_.WaitActivities();  // released on the way out
}

TEST_F(GuardTest, FailureLog) {
  auto w = Serve("POST", "/fail");
  EXPECT_EQ(w.status(), 500);
  auto events = HTTPEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "warn");
  EXPECT_EQ(events[0].source, "http");
  // POST appears twice because the line is the method followed by the route pattern, and the
  // pattern starts with its method.
  EXPECT_EQ(events[0].message, "POST POST /fail returned 500");

  // A failed report, a 401 and a 403 add nothing.
  EXPECT_EQ(Serve("POST", "/api/diagnostics/events").status(), 400);
  // The 401 and the 403 below are written before ServeActivity, where the failure log sits.
  EXPECT_EQ(Serve("GET", "/api/status", false).status(), 401);
  web::Request r = Req("POST", "/fail");
  r.header.Del("Origin");
  EXPECT_EQ(Serve(r).status(), 403);
  // A 404 of the route table is logged with an empty pattern.
  EXPECT_EQ(Serve("GET", "/missing").status(), 404);
  events = HTTPEvents();
  // Of the four failures since the first count only the 404 was added.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message, "GET  returned 404");
}

// A request stream cannot flood the log: each status and route pattern
// writes 20 lines a minute, the rest are counted and summed up in one line
// once the minute is over, and other keys keep their own budget.
TEST_F(GuardTest, FailureLogIsRateLimited) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The limiter reads now through the reference, so adding to it moves the limiter's time without
  // any waiting.
  s_.http_log_limiter.SetClock([&] { return now; });
  // All of these share one key, "404 " with an empty pattern: 20 lines are written and 980 are
  // counted.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Serve("GET", "/missing").status(), 404);
  // Another key in the same minute is not held back by the flood.
  EXPECT_EQ(Serve("POST", "/fail").status(), 500);
  auto events = HTTPEvents();
  // 20 lines of the flood plus one for the 500, whose key has a budget of its own.
  ASSERT_EQ(events.size(), 21u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(events[i].message, "GET  returned 404") << i;
  EXPECT_EQ(events[20].message, "POST POST /fail returned 500");

  // Still inside the window: nothing more.
  now += std::chrono::seconds(59);
  // The method is not part of the key, so this HEAD joins the GET flood and becomes the 981st line
  // left out.
  EXPECT_EQ(Serve("HEAD", "/missing").status(), 404);
  EXPECT_EQ(HTTPEvents().size(), 21u);

  // The window is over: the next failure of any key brings the summary.
  now += std::chrono::seconds(2);
  // 59 and 2 seconds make 61, past the one-minute window that the flood opened.
  EXPECT_EQ(Serve("POST", "/fail").status(), 500);
  events = HTTPEvents();
  // The 21 from before, the summary and the new failure, in that order: a summary is written ahead
  // of the line that brought it out.
  ASSERT_EQ(events.size(), 23u);
  EXPECT_EQ(events[21].level, "warn");
  // 980 GETs and the one HEAD make 981. The text is that of the first line left out, hence GET.
  EXPECT_EQ(events[21].message, "GET  returned 404 (981 similar suppressed in the last minute)");
  EXPECT_EQ(events[22].message, "POST POST /fail returned 500");
  // And the flooded key has its budget again.
  EXPECT_EQ(Serve("GET", "/missing").status(), 404);
  events = HTTPEvents();
  ASSERT_EQ(events.size(), 24u);
  EXPECT_EQ(events[23].message, "GET  returned 404");
}

// Handler faults keep a budget of their own: a flood of failed replies
// before them does not silence them, and a flood of faults is limited too.
TEST_F(GuardTest, PanicsHaveTheirOwnBudget) {
  auto previous = eventlog::Default();
  // LogPanic writes the fault itself through eventlog::Log, which needs a default store, while
  // summaries and failed replies go through the server. Pointing the default at the same directory
  // lets HTTPEvents see both kinds.
  eventlog::SetDefault(eventlog::Store::New(dir_ + "/logs"));
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  s_.http_log_limiter.SetClock([&] { return now; });
  // Uses up the budget of the 404 key: 20 lines written, 80 counted.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Serve("GET", "/missing").status(), 404);
  for (int i = 0; i < 25; ++i) {
    web::Request r = Req("GET", "/panic");
    web::ResponseRecorder w;
    // The guard logs the fault and passes the exception on, so each of the 25 calls throws whether
    // or not its line was written.
    EXPECT_THROW(guard_(w, r), std::runtime_error);
  }
  auto count = [](const std::vector<eventlog::Event>& events, std::string_view level,
                  std::string_view prefix) {
    return std::count_if(events.begin(), events.end(), [&](const eventlog::Event& e) {
      // Matches on the beginning only, since a fault line continues with a stack trace that
      // differs from run to run.
      return e.level == level && e.message.starts_with(prefix);
    });
  };
  auto events = HTTPEvents();
  EXPECT_EQ(count(events, "warn", "GET  returned 404"), 20);
  EXPECT_EQ(count(events, "error", "handler panic: boom\n"), 20);

  now += std::chrono::seconds(61);
  // One ordinary failure after the window brings out the summaries of both keys, the faults' as
  // well.
  EXPECT_EQ(Serve("GET", "/missing").status(), 404);
  events = HTTPEvents();
  std::vector<std::string> summaries;
  for (const auto& e : events) {
    if (e.message.ends_with("similar suppressed in the last minute)")) {
      summaries.push_back(e.level + " " + e.message);
    }
  }
  // Sorted because the order in which the keys' summaries come out is not part of the check.
  std::sort(summaries.begin(), summaries.end());
  // 25 faults less 20 written leave 5, and 100 replies less 20 leave 80. The fault's summary
  // carries only the first line of its message, without the stack.
  EXPECT_EQ(summaries, (std::vector<std::string>{
                           "error handler panic: boom (5 similar suppressed in the last minute)",
                           "warn GET  returned 404 (80 similar suppressed in the last minute)"}));
  // The default store is shared by the whole process, so it is put back, or cleared if there was
  // none, for the tests that follow.
  if (previous) {
    eventlog::SetDefault(*previous);
  } else {
    eventlog::ClearDefault();
  }
}

TEST(LogLimiter, WindowsPerKey) {
  auto now = std::chrono::steady_clock::time_point{};
  // Two lines per key in 60 seconds, on a clock the test moves by hand.
  LogLimiter limiter([&] { return now; }, 2, std::chrono::seconds(60));
  auto messages = [](const std::vector<LogLimiter::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.level + ": " + l.message);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(messages(limiter.Admit("a", "warn", "a1")), V{"warn: a1"});
  EXPECT_EQ(messages(limiter.Admit("a", "warn", "a2")), V{"warn: a2"});
  // The third line for key a exceeds the budget. It is the first one left out, so the summary will
  // quote it, cut at the line break.
  EXPECT_EQ(messages(limiter.Admit("a", "warn", "a3\nsecond line")), V{});
  EXPECT_EQ(messages(limiter.Admit("a", "warn", "a4")), V{});
  // Key b opens its window 30 s later.
  now += std::chrono::seconds(30);
  EXPECT_EQ(messages(limiter.Admit("b", "error", "b1")), V{"error: b1"});
  EXPECT_EQ(messages(limiter.Admit("b", "error", "b2")), V{"error: b2"});
  EXPECT_EQ(messages(limiter.Admit("b", "error", "b3")), V{});
  // a's window (from 0 s) ends at 60 s; b's (from 30 s) is still open and
  // says nothing yet. The summary names the first line left out.
  now += std::chrono::seconds(30);
  // Any key can bring out an ended window's summary. Two lines were left out for a, a3 and a4, and
  // at exactly 60 s its window already counts as over.
  EXPECT_EQ(messages(limiter.Admit("c", "warn", "c1")),
            (V{"warn: a3 (2 similar suppressed in the last minute)", "warn: c1"}));
  // The ended window is gone, so a starts a fresh one with its full budget.
  EXPECT_EQ(messages(limiter.Admit("a", "warn", "a5")), V{"warn: a5"});
  // At shutdown what is left out so far is said, once.
  EXPECT_EQ(messages(limiter.TakeSummaries()),
            V{"error: b3 (1 similar suppressed in the last minute)"});
  // Taking the summaries clears the counts, so a second call has nothing to say.
  EXPECT_EQ(messages(limiter.TakeSummaries()), V{});
  // A window that ends with nothing left out writes no summary.
  now += std::chrono::seconds(120);
  // 120 s later the windows of a and c are over as well, but nothing was left out in them.
  EXPECT_EQ(messages(limiter.Admit("a", "warn", "a6")), V{"warn: a6"});
}

// A changing request that reaches the route table advances the counter twice, whatever status the
// route returns. One refused earlier, by the origin check or the gateway, leaves it alone.
TEST_F(GuardTest, ConversationGeneration) {
  struct Case {
    std::string method;
    std::string path;
    bool with_origin;
    uint64_t advance;
  };
  const Case cases[] = {
      {"POST", "/api/session", true, 2},
      {"POST", "/fail", true, 2},
      {"GET", "/", true, 0},
      {"HEAD", "/", true, 0},
      {"POST", "/api/session", false, 0},  // refused at the origin check
      {"POST", "/api/status", true, 0},    // refused by the gateway
  };
  ASSERT_FALSE(mux_.Handle("DELETE /gone/{id}", [&](web::ResponseWriter& w, web::Request&) {
    // Advanced once before the route runs.
    EXPECT_EQ(s_.conversation_generation.load() % 2, 1u);
    w.WriteHeader(204);
  }));
  for (const Case& c : cases) {
    web::Request r = Req(c.method, c.path);
    if (!c.with_origin) r.header.Del("Origin");
    // Measured as a difference, because the cases before have already advanced the same counter.
    uint64_t before = s_.conversation_generation.load();
    Serve(r);
    EXPECT_EQ(s_.conversation_generation.load() - before, c.advance) << c.method << " " << c.path;
  }
  uint64_t before = s_.conversation_generation.load();
  Serve("DELETE", "/gone/1");
  EXPECT_EQ(s_.conversation_generation.load() - before, 2u);
}

TEST_F(GuardTest, PanicIsLoggedAndPassedOn) {
  auto previous = eventlog::Default();
  eventlog::SetDefault(eventlog::Store::New(dir_ + "/logs"));
  uint64_t before = s_.conversation_generation.load();
  web::Request r = Req("GET", "/panic");
  web::ResponseRecorder w;
  EXPECT_THROW(guard_(w, r), std::runtime_error);
  auto events = HTTPEvents();
  // Just the fault: the route threw before any status was written, so there is no failed reply to
  // log.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "error");
  EXPECT_EQ(events[0].message.rfind("handler panic: boom\n", 0), 0u) << events[0].message;
  // More than the first line must be there, which is where the stack trace goes.
  EXPECT_GT(events[0].message.size(), std::string("handler panic: boom\n").size());
  // A GET does not count as a change, and a fault does not alter that.
  EXPECT_EQ(s_.conversation_generation.load(), before);
  s_.WaitActivities();  // the activity was released
  if (previous) {
    eventlog::SetDefault(*previous);
  } else {
    eventlog::ClearDefault();
  }
}

// Follows the exception one step further than the recorder tests: the guard rethrows, and the HTTP
// server has to turn that into a reply.
TEST_F(GuardTest, OverHTTPPanicAnswers500) {
  auto previous = eventlog::Default();
  eventlog::SetDefault(eventlog::Store::New(dir_ + "/logs"));
  web::ServerOptions opts;
  opts.handler = [this](web::ResponseWriter& w, web::Request& r) { guard_(w, r); };
  opts.error_log = [](std::string_view) {};
  auto server = web::Server::Listen("127.0.0.1:0", opts);
  ASSERT_TRUE(server.has_value());
  // The port is known only after Listen, and the guard reads the origin without a lock, so it is
  // set before Start lets requests in.
  s_.origin = "http://127.0.0.1:" + std::to_string((*server)->port());
  ASSERT_FALSE((*server)->Start());

  web::testing::RawClient c((*server)->port());
  ASSERT_TRUE(c.connected());
  const std::string cookie = "tolv_session_" + std::to_string((*server)->port()) + "=" + s_.session;
  // The Host line must name the chosen port or the host check would answer 403 before the route
  // could throw.
  ASSERT_TRUE(c.Send("GET /panic HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string((*server)->port()) +
                     "\r\nCookie: " + cookie + "\r\n\r\n"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 500);
  (*server)->Close();
  auto events = HTTPEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].message.rfind("handler panic: boom\n", 0), 0u);
  if (previous) {
    eventlog::SetDefault(*previous);
  } else {
    eventlog::ClearDefault();
  }
}

TEST(DiagnosticResponse, RecordsFirstStatus) {
  {
    web::ResponseRecorder rec;
    DiagnosticResponse w(rec);
    // 0 means that nothing has been written yet, which the guard's test for 400 and above treats
    // as no failure.
    EXPECT_EQ(w.status(), 0);
    web::NotFound(w);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(rec.status(), 404);
    EXPECT_EQ(rec.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  {
    web::ResponseRecorder rec;
    DiagnosticResponse w(rec);
    // A body without a status implies 200, and that is recorded at this point.
    ASSERT_TRUE(w.Write("body").has_value());
    w.WriteHeader(500);  // too late: the body went first
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(rec.body(), "body");
  }
  {
    web::ResponseRecorder rec;
    DiagnosticResponse w(rec);
    w.header().Set("X-A", "1");
    // There is a single header map: the wrapper hands out the inner writer's, so nothing needs
    // copying when the reply starts.
    EXPECT_EQ(rec.header().Get("X-A"), "1");
    EXPECT_FALSE(w.Flush());
    EXPECT_TRUE(rec.flushed());
    EXPECT_EQ(&w.Unwrap(), &rec);
    auto conn = w.Hijack();
    ASSERT_FALSE(conn.has_value());
    // The recorder has no connection to give away, and its error must come through the wrapper
    // unchanged.
    EXPECT_TRUE(base::Is(conn.error(), web::ErrNotSupported()));
  }
}

// The host keeps its port as written, even a bare trailing colon, because it is compared with the
// Host header; user information in front of '@' is dropped. "localhost:17777" fails since
// "localhost" reads as the scheme and "//" does not follow, and "://localhost:1" because the
// scheme is empty.
TEST(ParseOrigin, Cases) {
  struct Case {
    std::string origin;
    bool ok;
    std::string host;
    std::string port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:17777", true, "127.0.0.1:17777", "17777"},
      {"http://localhost:8080/", true, "localhost:8080", "8080"},
      {"http://user@localhost:8080", true, "localhost:8080", "8080"},
      {"http://[::1]:9000", true, "[::1]:9000", "9000"},
      {"http://localhost", true, "localhost", ""},
      {"http://localhost:", true, "localhost:", ""},
      {"http://localhost:80a", false, "", ""},
      {"localhost:17777", false, "", ""},
      {"://localhost:1", false, "", ""},
      {"http://", false, "", ""},
      {"http://local host:1", false, "", ""},
      {"http://[::1:9000", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseOrigin(c.origin);
    EXPECT_EQ(got.has_value(), c.ok) << c.origin;
    // Host and port are compared only if parsing succeeded and was meant to, so a wrong outcome is
    // reported once, by the line above.
    if (got && c.ok) {
      EXPECT_EQ(got->host, c.host) << c.origin;
      EXPECT_EQ(got->port, c.port) << c.origin;
    }
  }
}

// The header wins over the query. In the query the first usable "connection" counts: keys and
// values are decoded, '+' becomes a space, and pairs with a broken escape such as "%zz" or with a
// semicolon are passed over.
TEST(RequestConnection, HeaderThenQuery) {
  struct Case {
    std::string header;
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abc", "connection=def", "abc"},
      {"", "connection=def", "def"},
      {"", "a=1&connection=d%20e+f&connection=x", "d e f"},
      {"", "connection=%zz&connection=ok", "ok"},
      {"", "connection=a;b&connection=c", "c"},
      {"", "connection", ""},
      {"", "conn%65ction=yes", "yes"},
  };
  for (const Case& c : cases) {
    web::Request r;
    // An empty string in a case stands for a header that is not sent at all.
    if (!c.header.empty()) r.header.Set("X-Tolv-Connection", c.header);
    r.raw_query = c.query;
    EXPECT_EQ(hosts::remote::RequestConnection(r), c.want) << c.query;
  }
}

}  // namespace
}  // namespace tolv::service::workbench

namespace tolv::service::workbench {
namespace {

// A guarded service over a real connection, for what needs sockets. The
// paths outside /api/ are the ones a client-only service runs as its own
// activities.
class GuardOverHTTPTest : public GuardTest {
 protected:
  // Starts a server on a port the system picks and moves the origin to it before the first request
  // can arrive. Routes a test needs should be registered before this call, since the server may
  // read the mux from then on.
  void Listen() {
    web::ServerOptions opts;
    opts.handler = [this](web::ResponseWriter& w, web::Request& r) { guard_(w, r); };
    opts.error_log = [](std::string_view) {};
    auto server = web::Server::Listen("127.0.0.1:0", opts);
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    port_ = std::to_string(server_->port());
    s_.origin = "http://127.0.0.1:" + port_;
    ASSERT_FALSE(server_->Start());
  }
  // Composes a request head that passes the host and origin checks on the chosen port. Each line
  // in extra must bring its own line end; the last one appended here closes the head.
  std::string Head(const std::string& request_line, const std::string& extra = "") {
    return request_line + "\r\nHost: 127.0.0.1:" + port_ + "\r\nOrigin: " + s_.origin +
           "\r\nCookie: tolv_session_" + port_ + "=" + s_.session + "\r\n" + extra + "\r\n";
  }

  // A member of the derived fixture, so it is destroyed before the server state, mux and guard
  // that its handler uses.
  std::unique_ptr<web::Server> server_;
  std::string port_;
};

TEST_F(GuardOverHTTPTest, ClosingInterruptsABlockedBodyRead) {
  base::Signal reading, returned;
  // Written by the route and read by the test only after returned was signalled, which orders the
  // two accesses.
  base::Error read_err;
  ASSERT_FALSE(mux_.Handle("POST /slow", [&](web::ResponseWriter&, web::Request& r) {
    reading.notify();
    char buf[256];
    for (;;) {
      auto n = r.body->Read(buf, sizeof buf);
      if (!n) {
        read_err = n.error();
        break;
      }
      // A regular end of the body leaves read_err empty, so the last check tells an interruption
      // from a read that simply finished.
      if (*n == 0) break;
    }
    returned.notify();
  }));
  Listen();
  web::testing::RawClient c(server_->port());
  // More than the server waits for before the handler runs, and less than
  // the whole body: the handler blocks on the rest.
  const std::string part(web::kRequestBodyPrefetch, 'b');
  // The head announces 100 bytes more than are ever sent, so the route's read loop cannot reach
  // the end by itself.
  ASSERT_TRUE(c.Send(Head("POST /slow HTTP/1.1", "Content-Length: " +
                                                     std::to_string(part.size() + 100) + "\r\n") +
                     part));
  // Closing must wait until the route runs; a request arriving after BeginClose would get the 503
  // instead.
  ASSERT_TRUE(reading.wait_for(std::chrono::seconds(30)));
  // The ended activity context fires the watch set by InterruptHTTPOnCancel, which interrupts the
  // connection, and that makes the blocked Read fail.
  s_.BeginClose();  // ends every activity's context
  ASSERT_TRUE(returned.wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(read_err) << "the blocked read should fail once the request was interrupted";
}

// The activity's context ends after every request, too. The guard stops the interrupt watch before
// that happens; in the opposite order each finished request would cut its connection, and the
// second round here would get no reply.
TEST_F(GuardOverHTTPTest, FinishedRequestsKeepTheirConnection) {
  Listen();
  web::testing::RawClient c(server_->port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Head("GET /assets/app.js HTTP/1.1")));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(reply->status, 200) << i;
    EXPECT_EQ(reply->body, "ok") << i;
  }
}

}  // namespace
}  // namespace tolv::service::workbench
