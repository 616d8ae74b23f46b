#include "internal/service/workbench/sessions.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/platform/desktop_session.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/mux.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/guard_test_util.h"

namespace tolv::service::workbench {
namespace {

using testing::kHost;
using testing::kOrigin;

bool IsLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Sessions served through the real guard and the three routes.
class SessionsTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    s_.profile = dir_;
    s_.config_path = dir_ + "/config.json";
    s_.origin = kOrigin;
    s_.port = 17777;
    s_.token = platform::RandomToken();
    s_.session = platform::RandomToken();
    s_.client_only = true;
    s_.identity = hosts::controller::ControllerIdentity{"1.2.3", std::string(64, 'a'), 1, 4242};
    s_.tickets.SetNow([this] { return now_; });
    ASSERT_FALSE(mux_.Handle("POST /api/launch", [this](web::ResponseWriter& w, web::Request& r) {
      HandleLaunch(s_, w, r);
    }));
    ASSERT_FALSE(mux_.Handle("POST /api/session", [this](web::ResponseWriter& w, web::Request& r) {
      HandleSession(s_, w, r);
    }));
    ASSERT_FALSE(mux_.Handle("GET /healthz", [this](web::ResponseWriter& w, web::Request& r) {
      HandleHealthz(s_, w, r);
    }));
    guard_ = Guard(s_, mux_.AsHandler());
    platform::SetDesktopSessionIDSource([] { return "linux-session:7"; });
  }

  void TearDown() override {
    platform::SetDesktopSessionIDSource(nullptr);
    TempDirTest::TearDown();
  }

  web::ResponseRecorder Post(const std::string& path, const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    web::StringBody b(body);
    web::Request r;
    r.method = "POST";
    r.target = path;
    r.path = path;
    r.host = kHost;
    r.header.Set("Origin", kOrigin);
    r.header.Set("Content-Type", "application/json");
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    r.body = &b;
    r.content_length = static_cast<int64_t>(body.size());
    web::ResponseRecorder w;
    guard_(w, r);
    return w;
  }

  web::ResponseRecorder Launch(const std::string& extra = "", const std::string& token = "") {
    return Post("/api/launch",
                R"({"token":")" + (token.empty() ? s_.token : token) + "\"" + extra + "}");
  }

  // The ticket of a launch reply's URL.
  static std::string TicketOf(const web::ResponseRecorder& w) {
    auto v = json::Value::parse(w.body());
    std::string url = v["url"].get<std::string>();
    return url.substr(url.find('#') + 1);
  }

  web::ResponseRecorder Session(
      const std::string& ticket,
      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Post("/api/session", R"({"token":")" + ticket + "\"}", headers);
  }

  Server s_;
  web::ServeMux mux_;
  web::HandlerFunc guard_;
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::hours(500000));
};

TEST_F(SessionsTest, LaunchReply) {
  auto w = Launch();
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
  auto v = json::Value::parse(w.body());
  EXPECT_EQ(v["config_path"], s_.config_path);
  EXPECT_EQ(v["client_only"], true);
  EXPECT_FALSE(v.contains("desktop_gateway"));
  EXPECT_EQ(v["session_id"], "linux-session:7");
  EXPECT_EQ(v["controller"]["version"], "1.2.3");
  EXPECT_EQ(v["controller"]["protocol"], 1);
  EXPECT_EQ(v["controller"]["pid"], 4242);
  std::string url = v["url"].get<std::string>();
  const std::string prefix = std::string(kOrigin) + "/?launch=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  std::string marker = url.substr(prefix.size(), 8);
  EXPECT_TRUE(IsLowerHex(marker)) << url;
  ASSERT_EQ(url[prefix.size() + 8], '#') << url;
  std::string ticket = url.substr(prefix.size() + 9);
  EXPECT_EQ(ticket.size(), 64u);
  EXPECT_TRUE(IsLowerHex(ticket));

  // Keys in order; empty ones left out.
  s_.config_path.clear();
  s_.client_only = false;
  s_.desktop_entry = true;
  platform::SetDesktopSessionIDSource([] { return ""; });
  w = Launch();
  std::string body = w.body();
  EXPECT_EQ(body.rfind(R"({"desktop_gateway":true,"url":")", 0), 0u) << body;
  EXPECT_NE(body.find(R"(,"controller":{"version":"1.2.3","build":")"), std::string::npos);
  EXPECT_EQ(body.back(), '\n');
}

TEST_F(SessionsTest, LaunchRefusals) {
  std::string wrong = s_.token;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {R"({"token":""})", 401, "Launcher refused\n"},
      {R"({})", 401, "Launcher refused\n"},
      {R"({"token":")" + wrong + "\"}", 401, "Launcher refused\n"},
      {R"({"token":")" + s_.token + "0\"}", 401, "Launcher refused\n"},
      {R"({"token":")" + s_.token + R"(","trusted_view":true})", 400, "Launcher refused\n"},
      {R"({"token":")" + s_.token + R"(","trusted_view":true,"remote_desktop":true})", 400,
       "Launcher refused\n"},
      {R"({"token":")" + s_.token + R"(","pid":1})", 400, "请求格式无效：不支持字段 \"pid\"\n"},
  };
  for (const Case& c : cases) {
    auto w = Post("/api/launch", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(w.body(), c.text) << c.body;
  }
  // Both flags are refused in a desktop entry too; trusted view alone is not.
  s_.desktop_entry = true;
  EXPECT_EQ(Launch(R"(,"trusted_view":true,"remote_desktop":true)").status(), 400);
  EXPECT_EQ(Launch(R"(,"trusted_view":true)").status(), 200);
}

TEST_F(SessionsTest, PlainTicketSetsOnlySessionCookie) {
  std::string ticket = TicketOf(Launch());
  auto w = Session(ticket);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"ok\":true}\n");
  auto cookies = w.sent_header().Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0], "tolv_session_17777=" + s_.session +
                            "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");

  // The same ticket a second time.
  w = Session(ticket);
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), "访问凭证无效，请从 Tolv 应用重新打开。\n");
  EXPECT_FALSE(w.sent_header().Has("Set-Cookie"));
}

TEST_F(SessionsTest, ScopedTickets) {
  auto w = Session(TicketOf(Launch(R"(,"remote_desktop":true)")));
  auto cookies = w.sent_header().Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0].rfind("tolv_session_17777=" + s_.session + ";", 0), 0u);
  EXPECT_EQ(cookies[1], "tolv_session_17777-remote-desktop=" + RemoteDesktopProof(s_.token) +
                            "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");

  s_.desktop_entry = true;
  w = Session(TicketOf(Launch(R"(,"trusted_view":true)")));
  cookies = w.sent_header().Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[1], "tolv_session_17777-desktop=" + TrustedViewProof(s_.token) +
                            "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
}

TEST_F(SessionsTest, SessionRefusals) {
  struct Case {
    std::string body;
    int status;
  };
  const Case cases[] = {
      {R"({"token":""})", 401},     {R"({"token":"unknown"})", 401},
      {R"({"token":1})", 400},      {R"({"token":"a","extra":1})", 400},
      {R"({"token":"a"} {})", 400},
  };
  for (const Case& c : cases) {
    auto w = Post("/api/session", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    if (c.status == 401) {
      EXPECT_EQ(w.body(), "访问凭证无效，请从 Tolv 应用重新打开。\n");
    }
  }
  auto w = Post("/api/session", R"({"token":"a"})", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(w.status(), 415);
}

// One Set-Cookie line per cookie, never Secure: Strict while nothing may
// embed the workbench, Lax once a page may, whatever the fetch metadata of
// the request says.
TEST_F(SessionsTest, SameSiteRules) {
  struct Case {
    bool embed;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string attributes;
  };
  const Case cases[] = {
      {false, {}, "; HttpOnly; SameSite=Strict"},
      {false, {{"Sec-Fetch-Mode", "cors"}}, "; HttpOnly; SameSite=Strict"},
      {true, {}, "; HttpOnly; SameSite=Lax"},
      {true, {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Site", "same-origin"}},
       "; HttpOnly; SameSite=Lax"},
      {true, {{"Sec-Fetch-Site", "cross-site"}}, "; HttpOnly; SameSite=Lax"},
  };
  for (const Case& c : cases) {
    s_.SetEmbedOrigins(c.embed ? std::vector<std::string>{"https://shell.example"}
                               : std::vector<std::string>{});
    auto w = Session(TicketOf(Launch()), c.headers);
    auto cookies = w.sent_header().Values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u) << c.embed;
    const std::string& cookie = cookies[0];
    ASSERT_GE(cookie.size(), c.attributes.size());
    EXPECT_EQ(cookie.substr(cookie.size() - c.attributes.size()), c.attributes)
        << cookie << " " << c.embed;
  }
}

TEST_F(SessionsTest, Healthz) {
  web::Request r;
  r.path = "/healthz";
  r.target = "/healthz";
  r.host = kHost;
  web::ResponseRecorder w;
  guard_(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"ready\":true}\n");
}

TEST(SessionTickets, ExpiryAndReuse) {
  SessionTickets t;
  auto now = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  t.SetNow([&] { return now; });

  std::string a = t.Issue(TicketScope::TrustedView);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(t.Redeem(a), std::make_pair(TicketScope::TrustedView, true));
  EXPECT_EQ(t.Redeem(a), std::make_pair(TicketScope::Plain, false));
  EXPECT_EQ(t.Redeem(""), std::make_pair(TicketScope::Plain, false));

  // 59 s later still valid, exactly 60 s later not, 61 s later not.
  struct Case {
    int seconds;
    bool valid;
  };
  for (Case c : {Case{59, true}, Case{60, false}, Case{61, false}}) {
    std::string ticket = t.Issue(TicketScope::RemoteDesktop);
    auto issued = now;
    now += std::chrono::seconds(c.seconds);
    auto [scope, ok] = t.Redeem(ticket);
    EXPECT_EQ(ok, c.valid) << c.seconds;
    EXPECT_EQ(scope, c.valid ? TicketScope::RemoteDesktop : TicketScope::Plain) << c.seconds;
    // Gone in every case.
    now = issued;
    EXPECT_FALSE(t.Redeem(ticket).second) << c.seconds;
  }
}

TEST_F(SessionsTest, ExpiredTicketThroughRoute) {
  std::string ticket = TicketOf(Launch());
  now_ += std::chrono::seconds(61);
  EXPECT_EQ(Session(ticket).status(), 401);
  now_ -= std::chrono::seconds(61);
  EXPECT_EQ(Session(ticket).status(), 401);  // consumed by the failed redeem

  ticket = TicketOf(Launch());
  now_ += std::chrono::seconds(60) - std::chrono::nanoseconds(1);
  EXPECT_EQ(Session(ticket).status(), 200);
}

TEST(SessionTickets, IssuePrunesExpired) {
  SessionTickets t;
  auto now = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  t.SetNow([&] { return now; });
  std::string old = t.Issue(TicketScope::Plain);
  std::string edge = t.Issue(TicketScope::Plain);
  // A ticket expiring exactly now survives an issue; it is still not
  // redeemable then.
  now += std::chrono::seconds(60);
  t.Issue(TicketScope::Plain);
  now -= std::chrono::seconds(1);
  EXPECT_TRUE(t.Redeem(edge).second);
  now += std::chrono::seconds(2);
  t.Issue(TicketScope::Plain);  // removes old, which expired a second ago
  now -= std::chrono::seconds(2);
  EXPECT_FALSE(t.Redeem(old).second);
}

TEST(Server, CookieName) {
  Server s;
  s.origin = "http://127.0.0.1:17777";
  EXPECT_EQ(s.CookieName(), "tolv_session_17777");
  s.origin = "http://localhost:8080/";
  EXPECT_EQ(s.CookieName(), "tolv_session_8080");
}

TEST(Proofs, DistinctStableHex) {
  std::string token(64, '1');
  std::string rd = RemoteDesktopProof(token);
  std::string tv = TrustedViewProof(token);
  EXPECT_EQ(rd.size(), 64u);
  EXPECT_TRUE(IsLowerHex(rd));
  EXPECT_EQ(tv.size(), 64u);
  EXPECT_TRUE(IsLowerHex(tv));
  EXPECT_NE(rd, tv);
  EXPECT_EQ(rd, RemoteDesktopProof(token));
  EXPECT_NE(tv, TrustedViewProof(std::string(64, '2')));
  // The SHA-256 of the label (with its zero byte) and an empty token, fixed
  // so that launchers of other builds agree with this one.
  EXPECT_EQ(TrustedViewProof(""),
            "b3b47ce67d20978e73ca4cf47cfe0485cdc9d6bb476af1c9bcaa12c15dd4eeca");
  EXPECT_EQ(RemoteDesktopProof(""),
            "a6f9b74189174bb503cb1a23ce5170571ed0ff04ecc6925def52bee7e15401f0");
}

// The three view checks over one table: each case names the cookie header
// and which views it proves.
TEST(ViewChecks, Cookies) {
  Server s;
  s.origin = "http://127.0.0.1:17777";
  s.token = std::string(64, 'c');
  const std::string tv = TrustedViewProof(s.token);
  const std::string rd = RemoteDesktopProof(s.token);
  const std::string old_tv = TrustedViewProof(std::string(64, 'b'));
  const std::string old_rd = RemoteDesktopProof(std::string(64, 'b'));
  const std::string d = "tolv_session_17777-desktop=";
  const std::string rdn = "tolv_session_17777-remote-desktop=";
  struct Case {
    std::vector<std::string> cookie_headers;
    bool trusted, remote;
  };
  const Case cases[] = {
      {{}, false, false},
      {{d + tv}, true, false},
      {{rdn + rd}, false, true},
      {{d + tv + "; " + rdn + rd}, true, true},
      {{"tolv_session_17777=x; " + d + tv}, true, false},
      // Only the first cookie of the name counts, across Cookie headers too.
      {{d + old_tv + "; " + d + tv}, false, false},
      {{d + tv + "; " + d + old_tv}, true, false},
      {{d, d + tv}, false, false},
      {{rdn + old_rd, rdn + rd}, false, false},
      {{rdn + rd, rdn + old_rd}, false, true},
      // An earlier token's proof, a length mismatch, an empty value.
      {{d + old_tv}, false, false},
      {{rdn + old_rd}, false, false},
      {{d + tv + "0"}, false, false},
      {{d + tv.substr(1)}, false, false},
      {{rdn + rd.substr(0, 63)}, false, false},
      {{d}, false, false},
      {{rdn}, false, false},
      {{d + "\"\""}, false, false},
      // A proof under the other view's name, or the other view's proof.
      {{rdn + tv}, false, false},
      {{d + rd}, false, false},
      // Another port's cookie names.
      {{"tolv_session_17778-desktop=" + tv}, false, false},
  };
  for (const Case& c : cases) {
    web::Request r;
    std::string trace;
    for (const auto& h : c.cookie_headers) {
      r.header.Add("Cookie", h);
      trace += "[" + h + "]";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(HasTrustedView(s, r), c.trusted);
    EXPECT_EQ(HasRemoteDesktopView(s, r), c.remote);
    EXPECT_EQ(HasPluginControlView(s, r), c.trusted || c.remote);
  }
}

}  // namespace
}  // namespace tolv::service::workbench
