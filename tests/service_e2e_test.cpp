// The workbench service of `tolv-client serve` seen from outside, as a
// browser or a launcher sees it: the host and origin checks, the session
// cookie, the security headers, the JSON request reader, the route table of
// a client-only service, the page's error reports, the client's commands
// beside a running service and the hand-over that stops it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/eventlog/store.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::HeaderLine;
using e2e::Reply;
using e2e::Request;

// A reply header as names and their values, for comparing two replies.
std::map<std::string, std::vector<std::string>> Fields(const web::Header& h) {
  // The map sorts by name, so two replies that send the same headers in another order compare
  // equal. The order of the values under one name still counts.
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& f : h.fields()) out[f.name] = f.values;
  return out;
}

// Compared as a whole, charset included, for the refusals of the host check and for every row of
// the request table with a status of 400 or more.
constexpr char kTextPlain[] = "text/plain; charset=utf-8";
// The one answer to a missing, empty or wrong session cookie. The line break at the end belongs to
// the body, here and in the texts below.
constexpr char kSessionRefused[] = "请从 Tolv 应用重新打开工作台\n";
constexpr char kNoRemoteHost[] = "请先连接远程主机\n";
constexpr char kNotFound[] = "404 page not found\n";

// Holds one running service per test. The port differs from run to run, so expected names, origins
// and policies are built from port_ and origin_ instead of being written out.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err = serve_.Prepare();
    ASSERT_EQ(err, "");
    err = serve_.Start();
    ASSERT_EQ(err, "");
    // The port and origin are known only once Start has succeeded, so these two lines cannot move
    // up.
    port_ = std::to_string(serve_.control().port);
    origin_ = serve_.control().origin;
  }

  // Sends a request that has to be answered. Without a reply it records a failure and hands back
  // an empty Reply, so the caller can go on without testing an optional. ASSERT is no choice here,
  // as it needs a function returning void.
  Reply Must(const Request& req) {
    auto r = serve_.Send(req);
    EXPECT_TRUE(r.has_value()) << req.method << " " << req.target << ": no reply";
    return r ? *r : Reply{};
  }

  std::string Csp() const {
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
           "connect-src 'self' ws://localhost:" +
           port_ +
           "; img-src 'self' data: blob:; media-src 'self' blob:; font-src 'self'; "
           "object-src 'none'; frame-src " +
           origin_ + "/plugin-views/; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  }

  // Opens the service's log directory anew on each call and reads from the clock's epoch, so the
  // result holds what one source has logged up to now. A read error is recorded as a failure and
  // gives an empty list.
  std::vector<eventlog::Event> Events(std::string_view source) {
    auto events = eventlog::Store::New(serve_.config_dir() + "/logs")
                      .EventsSince(std::chrono::system_clock::time_point{}, source);
    EXPECT_TRUE(events) << events.error().message();
    return events ? *events : std::vector<eventlog::Event>{};
  }

  // As long as the child has not been started and waited for, code is -1, which no test here
  // accepts as an exit code.
  struct Outcome {
    int code = -1;
    std::string out;
  };
  // Runs the client with the service's environment.
  Outcome Client(const std::vector<std::string>& words, const std::string& input = "") {
    Outcome o;
    proc::Command cmd;
    cmd.name = serve_.client_path();
    cmd.args = words;
    cmd.env_mode = proc::EnvMode::Replace;
    cmd.env = serve_.env();
    cmd.dir = serve_.root();
    // The input reaches the child as its standard input; the diagnostic-event command gets its
    // JSON report this way. Commands called without input get an empty string.
    cmd.in = proc::Input::Data(input);
    // The sink appends to o by reference, piece by piece, so o must stay alive until Wait has
    // returned.
    cmd.out = proc::Sink::To([&o](std::string_view d) { o.out.append(d); });
    // A safety net against a hung child, not a measure of speed.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto child = proc::Start(ctx, std::move(cmd));
    // The error is looked at only when there is no child, since a started one has no error to
    // read.
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (!child) return o;
    (void)(*child)->Wait();
    o.code = (*child)->status().code;
    cancel();
    return o;
  }

  e2e::ServeHarness serve_{TOLV_CLIENT_PATH};
  // The port is kept as text because it is used in cookie names, hosts and URLs.
  std::string port_, origin_;
};

TEST_F(ServiceTest, ControlRecordDescribesTheService) {
  const auto& c = serve_.control();
  // Ports below 1024 are the privileged ones on Unix, so a service started by an ordinary user
  // must have picked a higher one.
  EXPECT_GE(c.port, 1024);
  EXPECT_EQ(c.origin, "http://localhost:" + port_);
  EXPECT_EQ(c.token.size(), 64u);
  // Finds the first character outside the lower-case hex digits, so npos means there is none; an
  // upper-case digit would fail as well.
  EXPECT_EQ(c.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c.pid, serve_.pid());
}

TEST_F(ServiceTest, ForeignHostIsRefusedWithoutSecurityHeaders) {
  // A valid port that is not the service's own: 5000 gives 5001. At 65535 adding one would leave
  // the port range, so 1024 is taken instead.
  const std::string other_port =
      std::to_string(serve_.control().port == 65535 ? 1024 : serve_.control().port + 1);
  // Several of these would reach the same machine, yet all are refused: the Host must match
  // "localhost:" and the port as text, with no other case, no missing port and no trailing dot.
  for (const std::string& host : std::vector<std::string>{
           "127.0.0.1:" + port_, "LOCALHOST:" + port_, "localhost", "localhost:" + other_port,
           "evil.example:" + port_, "localhost:" + port_ + "."}) {
    Reply r = Must({.method = "GET", .target = "/healthz", .host = host});
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body, "Host refused\n") << host;
    EXPECT_EQ(r.header.Get("Content-Type"), kTextPlain) << host;
    // These headers belong to replies past the host check, so their absence shows that the request
    // was turned away before they were set.
    for (const char* absent :
         {"Content-Security-Policy", "X-Frame-Options", "Cache-Control", "Referrer-Policy"}) {
      EXPECT_FALSE(r.header.Has(absent)) << host << " " << absent;
    }
  }
  // A state-changing request is refused for its host before its origin.
  Reply r = Must({.method = "POST",
                  .target = "/api/launch",
                  .headers = {{"Origin", origin_}, {"Content-Type", "application/json"}},
                  .body = "{}",
                  .host = "127.0.0.1:" + port_});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Host refused\n");
}

TEST_F(ServiceTest, SecurityHeadersOnEveryReplyPastTheHostCheck) {
  Reply health = Must({.method = "GET", .target = "/healthz"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"ready\":true}\n");

  // One row for each kind of answer: a route, a web file, a missing file and an API call turned
  // away for lack of a session. Failures must carry the headers just as successes do.
  struct Case {
    std::string target;
    int status;
  } cases[] = {{"/healthz", 200}, {"/", 200}, {"/missing.txt", 404}, {"/api/status", 401}};
  for (const auto& c : cases) {
    Reply r = Must({.method = "GET", .target = c.target});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-store") << c.target;
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(r.header.Get("Referrer-Policy"), "no-referrer") << c.target;
    EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY") << c.target;
    // Values rather than Get, so that a second policy header would fail the test; browsers enforce
    // all the policies they receive together.
    EXPECT_EQ(r.header.Values("Content-Security-Policy"), std::vector<std::string>{Csp()})
        << c.target;
  }
}

// What the guard and the route table answer, request by request.
TEST_F(ServiceTest, RequestTable) {
  // Has to come before the table is built, because its rows contain the real cookie and variants
  // of it.
  const std::string cookie = serve_.SessionCookie();
  ASSERT_FALSE(cookie.empty());
  // The harness returns the cookie as name=value. Splitting at the first '=' lets the rows below
  // pair a right name with a wrong value and the other way round.
  const std::string name = cookie.substr(0, cookie.find('='));
  const std::string value = cookie.substr(cookie.find('=') + 1);
  ASSERT_EQ(name, "tolv_session_" + port_);
  ASSERT_EQ(value.size(), 64u);
  // Differs from the real value in the last character only: a final 0 becomes 1, anything else
  // becomes 0. With the length unchanged, the whole value has to be compared to notice it.
  std::string wrong = value;
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  // Shared by the rows below. A row that tests one refusal supplies the other headers correctly,
  // so that its status has a single cause.
  const HeaderLine own_origin{"Origin", origin_};
  const HeaderLine json{"Content-Type", "application/json"};
  const HeaderLine session{"Cookie", cookie};

  // The last two members may be left out of a row; they are then empty and the matching check is
  // skipped.
  struct Case {
    std::string what;
    Request req;
    int status;
    std::string body;   // "" leaves the body unchecked
    std::string allow;  // a method the Allow header must name
  };
  // The rows also fix the order of the checks. DELETE with a good cookie but no Origin is 403, so
  // the origin comes before the session. A page report with the right Origin but no cookie is 401,
  // and the status request with a good cookie gets as far as 409. The two desktop POSTs carry no
  // cookie and still expect 404 rather than 401. Launch and session are judged without a cookie
  // too, since a client needs them to obtain one. Of two cookies with the same name the first one
  // counts.
  const Case cases[] = {
      // Origin: required on state-changing requests and WebSocket upgrades.
      {"POST without Origin",
       {.method = "POST", .target = "/api/launch", .headers = {json}, .body = "{}"},
       403,
       "Origin refused\n"},
      {"POST with a foreign Origin",
       {.method = "POST",
        .target = "/api/launch",
        .headers = {{"Origin", "http://evil.example"}, json},
        .body = "{}"},
       403,
       "Origin refused\n"},
      {"POST with the loopback address as Origin",
       {.method = "POST",
        .target = "/api/session",
        .headers = {{"Origin", "http://127.0.0.1:" + port_}, json},
        .body = "{}"},
       403,
       "Origin refused\n"},
      {"POST with a trailing slash on the Origin",
       {.method = "POST",
        .target = "/api/launch",
        .headers = {{"Origin", origin_ + "/"}, json},
        .body = "{}"},
       403,
       "Origin refused\n"},
      {"DELETE without Origin, even with the cookie",
       {.method = "DELETE", .target = "/api/terminals/t1", .headers = {session}},
       403,
       "Origin refused\n"},
      {"WebSocket upgrade with a foreign Origin",
       {.method = "GET",
        .target = "/healthz",
        .headers = {{"Origin", "http://evil.example"}, {"Upgrade", "WebSocket"}}},
       403,
       "Origin refused\n"},
      {"WebSocket upgrade without Origin",
       {.method = "GET", .target = "/healthz", .headers = {{"Upgrade", "websocket"}}},
       403,
       "Origin refused\n"},
      {"plain GET with a foreign Origin",
       {.method = "GET", .target = "/healthz", .headers = {{"Origin", "http://evil.example"}}},
       200,
       "{\"ready\":true}\n"},

      // Session cookie on the API.
      {"API without a cookie", {.method = "GET", .target = "/api/status"}, 401, kSessionRefused},
      {"API with a wrong cookie",
       {.method = "GET", .target = "/api/status", .headers = {{"Cookie", name + "=" + wrong}}},
       401,
       kSessionRefused},
      {"API with a cookie one character too long",
       {.method = "GET", .target = "/api/status", .headers = {{"Cookie", cookie + "0"}}},
       401,
       kSessionRefused},
      {"API with an empty cookie",
       {.method = "GET", .target = "/api/status", .headers = {{"Cookie", name + "="}}},
       401,
       kSessionRefused},
      {"API with the value under another port's name",
       {.method = "GET",
        .target = "/api/status",
        .headers = {{"Cookie", "tolv_session_1=" + value}}},
       401,
       kSessionRefused},
      {"API where the first cookie of the name is wrong",
       {.method = "GET",
        .target = "/api/status",
        .headers = {{"Cookie", name + "=" + wrong + "; " + cookie}}},
       401,
       kSessionRefused},
      {"route list without a cookie",
       {.method = "GET", .target = "/api/agent/routes"},
       401,
       kSessionRefused},
      {"page report without a cookie",
       {.method = "POST",
        .target = "/api/diagnostics/events",
        .headers = {own_origin, json},
        .body = R"({"source":"frontend","level":"error","message":"x"})"},
       401,
       kSessionRefused},

      // With the session, API requests meant for a remote host.
      {"status with the cookie among others",
       {.method = "GET", .target = "/api/status", .headers = {{"Cookie", "a=b; " + cookie}}},
       409,
       kNoRemoteHost},
      {"settings of the local connection",
       {.method = "GET", .target = "/api/settings?connection=local", .headers = {session}},
       409,
       kNoRemoteHost},
      {"start of the environment",
       {.method = "POST",
        .target = "/api/start",
        .headers = {own_origin, json, session},
        .body = "{}"},
       409,
       kNoRemoteHost},
      {"phone route",
       {.method = "GET", .target = "/api/mobile/cli/sessions", .headers = {session}},
       409,
       "请连接运行 Tolv 环境的主机\n"},
      {"host command line outside full mode",
       {.method = "GET", .target = "/api/host-cli", .headers = {session}},
       403,
       "Local CLI authentication required\n"},
      {"client context (no host connected)",
       {.method = "GET", .target = "/api/client/context", .headers = {session}},
       200,
       "{\"client_only\":true,\"mode\":\"local\",\"client_platform\":\"linux\","
       "\"connection_id\":\"local\",\"connection\":{\"state\":\"disconnected\"},"
       "\"server_platform\":\"linux\"}\n"},
      {"remote manifest",
       {.method = "GET", .target = "/api/remote/manifest", .headers = {session}},
       404,
       kNotFound},
      {"local desktop control",
       {.method = "POST",
        .target = "/api/desktop-local/start",
        .headers = {own_origin, json},
        .body = "{}"},
       404,
       kNotFound},
      {"desktop owner",
       {.method = "POST",
        .target = "/api/desktop-owner",
        .headers = {own_origin, json},
        .body = "{}"},
       404,
       kNotFound},

      // The route table and the web files.
      {"POST to a web file",
       {.method = "POST", .target = "/index.html", .headers = {own_origin}},
       405,
       "",
       "GET"},
      {"POST to a path without a pattern",
       {.method = "POST", .target = "/nowhere", .headers = {own_origin}},
       405,
       "",
       "GET"},
      {"PUT to the liveness route",
       {.method = "PUT", .target = "/healthz", .headers = {own_origin}},
       405,
       "",
       "GET"},
      {"missing web file", {.method = "GET", .target = "/missing.txt"}, 404, kNotFound},
      {"missing asset", {.method = "GET", .target = "/assets/none.js"}, 404, kNotFound},

      // The JSON request reader and the launcher check.
      {"launch with a non-JSON content type",
       {.method = "POST",
        .target = "/api/launch",
        .headers = {own_origin, {"Content-Type", "text/plain"}},
        .body = "{}"},
       415,
       "需要 JSON 请求\n"},
      {"launch without a content type",
       {.method = "POST", .target = "/api/launch", .headers = {own_origin}, .body = "{}"},
       415,
       "需要 JSON 请求\n"},
      {"launch with an unknown field",
       {.method = "POST",
        .target = "/api/launch",
        .headers = {own_origin, json},
        .body = R"({"token":"x","pid":1})"},
       400,
       "请求格式无效：不支持字段 \"pid\"\n"},
      {"launch with two values",
       {.method = "POST",
        .target = "/api/launch",
        .headers = {own_origin, json},
        .body = R"({"token":"x"} {})"},
       400,
       ""},
      {"launch with an empty token",
       {.method = "POST",
        .target = "/api/launch",
        .headers = {own_origin, json},
        .body = R"({"token":""})"},
       401,
       "Launcher refused\n"},
      {"session with an unknown ticket",
       {.method = "POST",
        .target = "/api/session",
        .headers = {own_origin, json},
        .body = R"({"token":"0123"})"},
       401,
       "访问凭证无效，请从 Tolv 应用重新打开。\n"},
  };
  // All rows run against the same service, one after another. The checks are not fatal, so one bad
  // row does not hide the rest, and c.what tells which row failed.
  for (const auto& c : cases) {
    Reply r = Must(c.req);
    EXPECT_EQ(r.status, c.status) << c.what;
    // The 405 rows and the launch with two values leave the text open and fix only the status.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
    if (c.status >= 400) {
      EXPECT_EQ(r.header.Get("Content-Type"), kTextPlain) << c.what;
    }
    if (!c.allow.empty()) {
      // A search and not a comparison, because Allow may name more methods: "GET, HEAD" satisfies
      // a row that asks for GET.
      EXPECT_NE(r.header.Get("Allow").find(c.allow), std::string::npos)
          << c.what << ": Allow " << r.header.Get("Allow");
    }
  }
}

TEST_F(ServiceTest, LauncherTokenAndTickets) {
  // A token of the right length with one wrong character.
  std::string wrong = serve_.control().token;
  // Swaps one character for another hex digit, a for b and anything else for a, so that neither
  // the length nor the alphabet gives the token away as wrong.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  auto r = serve_.PostJSON("/api/launch", nlohmann::json{{"token", wrong}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "Launcher refused\n");

  // Asked for after the refused attempt, which shows that a wrong token does not block the next
  // launch.
  std::string url = serve_.LaunchURL();
  const std::string prefix = origin_ + "/?launch=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // Eight characters, the '#' and a ticket of 64. With port 5000 the prefix has 30 characters, so
  // the whole URL has 103. The check is fatal because the next line indexes into the string.
  ASSERT_EQ(url.size(), prefix.size() + 8 + 1 + 64) << url;
  EXPECT_EQ(url[prefix.size() + 8], '#');
  // The ticket sits in the URL fragment, which browsers do not send to the server, so it has to be
  // posted to /api/session separately.
  const std::string ticket = url.substr(url.find('#') + 1);

  // The field is called token here as well, but it holds the ticket from the URL and not the
  // control token that /api/launch expects.
  const std::string body = nlohmann::json{{"token", ticket}}.dump();
  r = serve_.PostJSON("/api/session", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  auto cookies = r->header.Values("Set-Cookie");
  // Fatal, as the first element is read next; a second cookie would be a failure too.
  ASSERT_EQ(cookies.size(), 1u);
  const std::string& set = cookies[0];
  EXPECT_EQ(set.rfind("tolv_session_" + port_ + "=", 0), 0u) << set;
  // 2592000 seconds are 30 days (30 * 24 * 3600). HttpOnly keeps the cookie from page scripts, and
  // SameSite=Strict keeps it out of requests started by other sites.
  for (const char* attr : {"; Path=/", "; Max-Age=2592000", "; HttpOnly", "; SameSite=Strict"}) {
    EXPECT_NE(set.find(attr), std::string::npos) << set << " lacks " << attr;
  }
  // The origin is plain http, so the cookie is expected without Secure. Without Domain it belongs
  // to the exact host alone, and without Expires its lifetime rests on Max-Age.
  EXPECT_EQ(set.find("Secure"), std::string::npos) << set;
  EXPECT_EQ(set.find("Domain"), std::string::npos) << set;
  EXPECT_EQ(set.find("Expires"), std::string::npos) << set;

  // A ticket is good once.
  r = serve_.PostJSON("/api/session", body);
  ASSERT_TRUE(r);
  // The body is the one that has just been accepted, so nothing but its earlier use can explain
  // the refusal.
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "访问凭证无效，请从 Tolv 应用重新打开。\n");
}

TEST_F(ServiceTest, OversizedLaunchBodyIsRefused) {
  // A well-formed object one byte over the limit.
  const std::string head = "{\"token\":\"";
  const std::string tail = "\"}";
  // The head has 10 characters and the tail 2, which leaves 65525 letters for a body of 65537
  // bytes.
  std::string body = head + std::string(65537 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), 65537u);
  auto r = serve_.PostJSON("/api/launch", body);
  ASSERT_TRUE(r);
  // A 400 and not a 401: the size is judged before the token is compared, although the JSON itself
  // is well formed.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "请求格式无效：请求体超过 65536 字节\n");

  // Exactly at the limit the body is read and the token judged.
  body = head + std::string(65536 - head.size() - tail.size(), 'a') + tail;
  r = serve_.PostJSON("/api/launch", body);
  ASSERT_TRUE(r);
  // With one letter less the body is accepted and parsed, and the request now fails for its token.
  // The two halves together pin the limit at exactly 65536 bytes.
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "Launcher refused\n");
}

TEST_F(ServiceTest, RouteListOfAClientOnlyService) {
  const std::string cookie = serve_.SessionCookie();
  ASSERT_FALSE(cookie.empty());
  Reply r = Must({.method = "GET", .target = "/api/agent/routes", .headers = {{"Cookie", cookie}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type").rfind("application/json", 0), 0u);
  // Parsing without exceptions turns bad JSON into a discarded value, which the array check then
  // reports together with the body.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_array()) << r.body;
  std::vector<std::string> routes;
  for (const auto& v : j) {
    // Fatal, because get<std::string> throws on a value of another type.
    ASSERT_TRUE(v.is_string());
    routes.push_back(v.get<std::string>());
  }
  // An exact count, so adding or removing a listed route of the client-only service means changing
  // this number as well.
  EXPECT_EQ(routes.size(), 205u);
  EXPECT_TRUE(std::is_sorted(routes.begin(), routes.end()));
  // adjacent_find sees only neighbours that are equal. It finds all duplicates because the list is
  // sorted, which the line before has checked.
  EXPECT_EQ(std::adjacent_find(routes.begin(), routes.end()), routes.end()) << "duplicates";
  ASSERT_FALSE(routes.empty());
  // In a sorted list DELETE comes before GET, POST and PUT, so the first entry shows that the
  // DELETE routes are included.
  EXPECT_EQ(routes.front().rfind("DELETE ", 0), 0u) << routes.front();
  // Matches whole entries, method and path together, so a route listed under another method does
  // not count.
  auto has = [&](const std::string& p) {
    return std::find(routes.begin(), routes.end(), p) != routes.end();
  };
  // A sample across the table. Paths with a variable part are listed as patterns, so {id} is
  // literal text here.
  for (const char* p : {"GET /api/agent/routes", "POST /api/launch", "POST /api/session",
                        "GET /healthz", "POST /api/handoff", "POST /api/diagnostics/events",
                        "POST /api/mobile/browser/open", "GET /api/mobile/desktop/{id}/frame"}) {
    EXPECT_TRUE(has(p)) << p;
  }
  // The web files are served, but their catch-all pattern is not part of the list. The desktop
  // owner route is absent as well, in line with the 404 it gets in the request table.
  EXPECT_FALSE(has("GET /"));
  EXPECT_FALSE(has("POST /api/desktop-owner"));
  for (const auto& p : routes) {
    // Searches inside each entry, so no method and no path below this prefix may appear.
    EXPECT_EQ(p.find("/api/desktop-local/"), std::string::npos) << p;
  }
}

TEST_F(ServiceTest, HeadAnswersLikeGetWithoutABody) {
  const std::string cookie = serve_.SessionCookie();
  ASSERT_FALSE(cookie.empty());
  // A route, the start page, an asset and an API call that needs the session. The cookie goes
  // along with all of them so that one request form fits.
  for (const std::string target : {"/healthz", "/", "/assets/workbench.js", "/api/agent/routes"}) {
    Request get{.method = "GET", .target = target, .headers = {{"Cookie", cookie}}};
    // Copied from the GET so that the two requests differ in the method alone.
    Request head = get;
    head.method = "HEAD";
    Reply g = Must(get);
    Reply h = Must(head);
    EXPECT_EQ(g.status, 200) << target;
    // Without this the empty HEAD body would prove nothing, as the GET might have been empty too.
    EXPECT_FALSE(g.body.empty()) << target;
    EXPECT_EQ(h.status, g.status) << target;
    EXPECT_EQ(h.body, "") << target;
    // Framing may differ: a GET of a long body is chunked, a HEAD reply has
    // no body to chunk. A length the HEAD reply names is the GET body's.
    if (h.header.Has("Content-Length")) {
      EXPECT_EQ(h.header.Get("Content-Length"), std::to_string(g.body.size())) << target;
    }
    // Date can move on between the two requests, and the other two depend on how the body is sent.
    // They are removed from both replies before the rest is compared.
    for (const char* framing : {"Date", "Content-Length", "Transfer-Encoding"}) {
      g.header.Del(framing);
      h.header.Del(framing);
    }
    // What remains must be equal in names and values, the security headers and the content type
    // included.
    EXPECT_EQ(Fields(h.header), Fields(g.header)) << target;
  }
  // A HEAD of a missing file answers like its GET too.
  Reply h = Must({.method = "HEAD", .target = "/missing.txt"});
  EXPECT_EQ(h.status, 404);
  EXPECT_EQ(h.body, "");
}

TEST_F(ServiceTest, PageReportsAreStoredAndNativeOnesRefused) {
  const std::string cookie = serve_.SessionCookie();
  ASSERT_FALSE(cookie.empty());
  auto r = serve_.PostJSON("/api/diagnostics/events",
                           R"({"source":"frontend","level":"error","message":"page failed e2e"})",
                           cookie);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "{\"ok\":true}\n");

  r = serve_.PostJSON("/api/diagnostics/events",
                      R"({"source":"native","level":"error","message":"forged native"})", cookie);
  ASSERT_TRUE(r);
  // The session is valid and the form is the same as before, so it is the source that is refused:
  // a page may not report in the name of the native side.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "日志来源无效\n");

  auto frontend = Events("frontend");
  // Exactly one event, checked fatally before the first element is read.
  ASSERT_EQ(frontend.size(), 1u);
  EXPECT_EQ(frontend[0].level, "error");
  EXPECT_EQ(frontend[0].message, "page failed e2e");
  // The service writes the event for the page, so the event carries the service's process id.
  EXPECT_EQ(frontend[0].pid, serve_.pid());
  // The refused report must not have reached the log in spite of its 400.
  EXPECT_TRUE(Events("native").empty());
  // A refused report is not itself logged as a failed request.
  for (const auto& e : Events("http")) {
    EXPECT_EQ(e.message.find("/api/diagnostics/events"), std::string::npos) << e.message;
  }
}

TEST_F(ServiceTest, FailedRepliesOfTheRouteTableAreLogged) {
  Reply r = Must({.method = "GET", .target = "/missing.txt"});
  EXPECT_EQ(r.status, 404);
  // Refusals of the guard leave nothing.
  r = Must({.method = "GET", .target = "/api/status"});
  EXPECT_EQ(r.status, 401);
  // The line is written as the route returns; give it a generous moment.
  std::vector<std::string> warnings;
  // The steady clock keeps the limit valid when the system time is changed while the test waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ends with the first pass that finds a warning. That pass collects all warnings present, so a
  // second one beside the expected line would show up in the comparison, and earlier passes, being
  // empty, cannot add duplicates.
  while (warnings.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : Events("http")) {
      if (e.level == "warn") warnings.push_back(e.message);
    }
    if (warnings.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The first GET is the request's method; "GET /" after it is the pattern that matched, and not
  // the path /missing.txt. The refused status request has no line of its own.
  EXPECT_EQ(warnings, std::vector<std::string>{"GET GET / returned 404"});
}

TEST_F(ServiceTest, ClientCommandsWorkBesideTheService) {
  auto o = Client({"interface-language", "--json"});
  EXPECT_EQ(o.code, 0);
  // The whole output is compared, so the command may print nothing beside this one JSON line while
  // the service is running.
  EXPECT_EQ(o.out, "{\"active\":\"zh-CN\",\"messages\":{}}\n");

  // The report has no level and names the native source, which the page's route refuses; the
  // command accepts it from its standard input.
  o = Client({"diagnostic-event"}, R"({"source":"native","message":"window lost"})");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  auto native = Events("native");
  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(native[0].message, "window lost");
  // The client writes the event itself, into the same log directory, so the process id is its own
  // and not the service's.
  EXPECT_NE(native[0].pid, serve_.pid());

  // The service is unaffected and its log still takes the page's reports.
  const std::string cookie = serve_.SessionCookie();
  ASSERT_FALSE(cookie.empty());
  auto r =
      serve_.PostJSON("/api/diagnostics/events",
                      R"({"source":"react","level":"warn","message":"after the client"})", cookie);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Read after the client has written to the log, so this shows that both processes can add events
  // to the same store. It also shows react as a further source that the page's route accepts.
  EXPECT_EQ(Events("react").size(), 1u);
}

TEST_F(ServiceTest, HandoffStopsTheService) {
  std::string wrong = serve_.control().token;
  // One changed character at the front, with the length kept, as in the launcher test.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  auto r = serve_.PostJSON("/api/handoff", nlohmann::json{{"token", wrong}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "Launcher refused\n");
  // The token is right this time and the extra field alone leads to the refusal, so an unknown
  // field must be caught before the service begins to stop.
  r = serve_.PostJSON("/api/handoff",
                      nlohmann::json{{"token", serve_.control().token}, {"force", true}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "请求格式无效：不支持字段 \"force\"\n");
  // Refused hand-overs leave the service serving.
  ASSERT_EQ(::access(serve_.control_path().c_str(), F_OK), 0);
  Reply health = Must({.method = "GET", .target = "/healthz"});
  EXPECT_EQ(health.status, 200);

  r = serve_.PostJSON("/api/handoff", nlohmann::json{{"token", serve_.control().token}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The reply has to arrive complete although the service is about to end.
  EXPECT_EQ(r->body, "{\"stopping\":true}\n");
  EXPECT_EQ(r->header.Get("Content-Type"), "application/json");
  // Counted with the line break: the braces 2, the quoted name 10, the colon 1, true 4 and the
  // line break 1 make 18.
  EXPECT_EQ(r->header.Get("Content-Length"), "18");

  // Fatal, because the exit code and the missing control file mean something only after the
  // process has ended.
  ASSERT_TRUE(serve_.WaitExit()) << "the service did not stop after the hand-over";
  EXPECT_EQ(serve_.status().code, 0) << serve_.Output();
  // F_OK asks only whether the file exists, so a result other than 0 is the wanted one: the
  // service removed its record on the way out.
  EXPECT_NE(::access(serve_.control_path().c_str(), F_OK), 0) << "control.json left behind";
}

}  // namespace
}  // namespace tolv
