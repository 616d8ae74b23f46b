#include "internal/browser/phonerelay/gate.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/foundation/web/test_server.h"

namespace tolv::browser::phonerelay {
namespace {

constexpr std::string_view kSurface = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kSession = "0F8FAD5B-D9CB-169F-0165-70867728950E";

TEST(PhoneAllowList, Table) {
  const std::string s(kSurface);
  const std::string cli = "/api/mobile/cli/sessions/" + std::string(kSession);
  const std::string hex32(32, 'a');
  struct Case {
    std::string method;
    std::string target;
    bool ok;
  } cases[] = {
      {"POST", "/api/mobile/device", true},
      {"GET", "/api/mobile/device", false},
      {"DELETE", "/api/mobile/device", false},
      {"post", "/api/mobile/device", false},
      {"POST", "/api/mobile/device?x=1", false},
      {"POST", "/api/mobile/device?", false},
      {"POST", "/api/mobile/device#f", false},
      {"POST", "/api/mobile/%64evice", false},
      {"POST", "/api/mobile-pair", false},
      {"GET", "/api/mobile/cli/projects", true},
      {"GET", "/api/mobile/cli/sessions", true},
      {"POST", "/api/mobile/cli/sessions", true},
      {"GET", "/api/mobile/cli/sessions?archived=true", true},
      {"GET", "/api/mobile/cli/sessions?archived=true&x=1", false},
      {"GET", "/api/mobile/browser/history", true},
      {"POST", "/api/mobile/browser/favorites", true},
      {"POST", "/api/mobile/browser/open", true},
      {"POST", "/api/mobile/desktop/open", true},
      {"GET", "/api/mobile/desktop/history", false},
      {"GET", "/api/mobile/browser/" + s + "/frame", true},
      {"GET", "/api/mobile/desktop/" + s + "/frame?after=" + hex32, true},
      {"GET", "/api/mobile/desktop/" + s + "/frame?after=" + std::string(32, 'A'), false},
      {"GET", "/api/mobile/desktop/" + s + "/frame?after=" + std::string(31, 'a'), false},
      {"POST", "/api/mobile/browser/" + s + "/action", true},
      {"POST", "/api/mobile/desktop/" + s + "/close", true},
      {"POST", "/api/mobile/desktop/" + s + "/upload", true},
      {"POST", "/api/mobile/browser/" + s + "/upload", false},
      {"GET", "/api/mobile/browser/0f8fad5b-d9cb-369f-a165-70867728950e/frame", false},  // v3
      {"GET", "/api/mobile/browser/0f8fad5b-d9cb-469f-c165-70867728950e/frame", false},  // variant
      {"GET", "/api/mobile/browser/0F8FAD5B-D9CB-469F-A165-70867728950E/frame", false},
      {"GET", cli, true},
      {"GET", cli + "?after=12", true},
      {"GET", cli + "?after=0012&epoch=" + s, true},
      {"GET", cli + "?epoch=" + s + "&after=5", true},
      {"GET", cli + "?epoch=" + s, false},
      {"GET", cli + "?after=", false},
      {"GET", cli + "?after=1a", false},
      {"GET", cli + "?after=18446744073709551615", true},
      {"GET", cli + "?after=18446744073709551616", false},
      {"GET", cli + "?after=1&after=2", false},
      {"GET", cli + "?after=1&epoch=" + s + "&x=1", false},
      {"GET", cli + "?after=1&x=1", false},
      {"POST", cli + "/messages", true},
      {"POST", cli + "/purge", true},
      {"POST", cli + "/bogus", false},
      {"GET", cli + "/messages", false},
      {"GET", "/api/other", false},
      {"GET", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Allowed(c.method, c.target), c.ok) << c.method << " " << c.target;
}

// The gate over a recording forward function.
struct GateCase {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
  int want_status;
  std::string want_body;
  bool forwarded;
};

TEST(PhoneGate, RefusesBeforeForwarding) {
  int forwarded = 0;
  std::string last_body;
  auto gate = Operations([&](const base::Context&, std::string_view, std::string_view,
                             std::string_view body) -> base::Result<Reply> {
    ++forwarded;
    last_body = std::string(body);
    if (body == "\"fail\"") return base::Fail("mobile operation interrupted");
    if (body == "\"empty\"") return Reply{204, "application/json", "ignored"};
    return Reply{200, "application/json", "{\"ok\":true}"};
  });
  GateCase cases[] = {
      {"DELETE", "/api/mobile/device", "", "", 404, "404 page not found\n", false},
      {"POST", "/api/mobile/device", "text/plain", "{}", 415, "JSON is required\n", false},
      {"POST", "/api/mobile/device", "application/json; charset=utf-8", "{}", 200, "{\"ok\":true}",
       true},
      {"POST", "/api/mobile/device", "Application/JSON", std::string(73728, ' '), 200,
       "{\"ok\":true}", true},
      {"POST", "/api/mobile/device", "application/json", std::string(73729, ' '), 413,
       "request body too large or unreadable\n", false},
      {"GET", "/api/mobile/browser/history", "", "x", 400, "GET must not have a body\n", false},
      {"POST", "/api/mobile/device", "application/json", "\"fail\"", 502,
       "与电脑的连接已中断。请检查手机网络和电脑上的 Tolv，再重新读取会话。\n", true},
      {"POST", "/api/mobile/device", "application/json", "\"empty\"", 204, "", true},
  };
  for (const auto& c : cases) {
    forwarded = 0;
    web::Request r;
    r.method = c.method;
    r.target = c.target;
    if (!c.content_type.empty()) r.header.Set("Content-Type", c.content_type);
    web::StringBody body(c.body);
    r.body = &body;
    web::ResponseRecorder w;
    gate(w, r);
    EXPECT_EQ(w.status(), c.want_status) << c.target << " " << c.content_type;
    EXPECT_EQ(w.body(), c.want_body) << c.target;
    EXPECT_EQ(forwarded, c.forwarded ? 1 : 0) << c.target;
    EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  }
}

class ForwardTest : public ::testing::Test {
 protected:
  struct Seen {
    std::string method, target, origin, content_type, room, cookie, accept, body;
  };
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::string ticket_ = std::string(43, 't');
  web::testing::TestServer server_{[this](web::ResponseWriter& w, web::Request& r) {
    auto body = web::ReadAll(r.body);
    {
      std::lock_guard lock(mu_);
      seen_.push_back({r.method, r.target, r.header.Get("Origin"), r.header.Get("Content-Type"),
                       r.header.Get("X-Tolv-Phone-Room"), r.header.Get("Cookie"),
                       r.header.Get("Accept"), body ? *body : ""});
    }
    const std::string port = std::to_string(server_.port());
    if (r.path == "/api/session") {
      if (body && *body == "{\"token\":\"" + ticket_ + "\"}") {
        w.header().Add("Set-Cookie", "other=1; Path=/");
        w.header().Add("Set-Cookie", "tolv_session_" + port + "=abc; Path=/; HttpOnly");
      }
      (void)w.Write("{}");
      return;
    }
    if (r.path == "/api/mobile/browser/history") {
      w.header().Set("Content-Type", "text/html");
      (void)w.Write("<b>x</b>");
      return;
    }
    if (r.path == "/api/mobile/cli/projects") {
      w.header().Set("Location", "/elsewhere");
      w.WriteHeader(302);
      return;
    }
    if (r.path == "/api/mobile/browser/favorites") {
      web::Error(w, "Tolv 已锁定，请先登录", 423);
      return;
    }
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write("{\"ok\":true}");
  }};
  std::string origin() { return "http://127.0.0.1:" + std::to_string(server_.port()); }
};

TEST_F(ForwardTest, SessionCookieRoomProofAndReplies) {
  auto ctx = base::Context::Background();
  EXPECT_EQ(OpenWorkbench(ctx, "http://example.com:80", ticket_).error().message(),
            "invalid local Tolv entry");
  EXPECT_EQ(OpenWorkbench(ctx, origin(), "short").error().message(), "invalid local Tolv entry");
  EXPECT_EQ(OpenWorkbench(ctx, origin() + "/", ticket_).error().message(),
            "invalid local Tolv entry");
  EXPECT_EQ(OpenWorkbench(ctx, origin(), std::string(40, 'x')).error().message(),
            "Tolv did not issue a valid local session cookie");
  EXPECT_EQ(OpenWorkbench(ctx, "http://127.0.0.1:1", ticket_).error().message(),
            "Tolv entry ticket exchange failed");

  auto wb = OpenWorkbench(ctx, "http://localhost:" + std::to_string(server_.port()), ticket_);
  ASSERT_TRUE(wb.has_value()) << wb.error().message();
  (*wb)->SetPhoneRoom(std::string(64, 'f'));
  auto forward = (*wb)->Handler();
  {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  auto ok = forward(ctx, "POST", "/api/mobile/device", "{\"a\":1}");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->content_type, "application/json");  // the media type, parameters dropped
  EXPECT_EQ(ok->body, "{\"ok\":true}");
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].method, "POST");
    EXPECT_EQ(seen_[0].target, "/api/mobile/device");
    EXPECT_EQ(seen_[0].origin, "http://localhost:" + std::to_string(server_.port()));
    EXPECT_EQ(seen_[0].content_type, "application/json");
    EXPECT_EQ(seen_[0].room, std::string(64, 'f'));
    EXPECT_EQ(seen_[0].cookie, "tolv_session_" + std::to_string(server_.port()) + "=abc");
    EXPECT_EQ(seen_[0].body, "{\"a\":1}");
  }
  auto html = forward(ctx, "GET", "/api/mobile/browser/history", "");
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->content_type, "text/plain; charset=utf-8");
  auto locked = forward(ctx, "GET", "/api/mobile/browser/favorites", "");
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->status, 423);
  EXPECT_EQ(locked->body, "Tolv 已锁定，请先登录\n");
  EXPECT_EQ(forward(ctx, "GET", "/api/mobile/cli/projects", "").error().message(),
            "unexpected mobile response status");
  EXPECT_EQ(forward(ctx, "DELETE", "/api/mobile/device", "").error().message(),
            "mobile operation refused");
  EXPECT_EQ(forward(ctx, "GET", "/api/mobile/browser/history", "x").error().message(),
            "mobile operation refused");
}

}  // namespace
}  // namespace tolv::browser::phonerelay
