/*
 * Tests the redirect rule twice: directly, on parsed URLs, and through the HTTP client that
 * StartUp builds, talking to a loopback server. The second part shows that the rule is really
 * wired into the shared client and that the limit falls at the same hop in both.
 */
#include "shell/src/app/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::shell {
namespace {

url::URL U(const std::string& text) {
  auto u = url::Parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

TEST(SameOriginRedirect, FollowsOnlyTheSameSchemeHostAndEffectivePort) {
  struct Case {
    std::string from, to;
    bool follow;
  };
  const Case cases[] = {
      {"https://a.example/x", "https://a.example/y", true},
      {"https://a.example/x", "https://a.example:443/y", true},  // default port written out
      {"http://a.example:80/x", "http://a.example/y", true},
      {"https://a.example/x", "https://b.example/y", false},
      {"https://a.example/x", "http://a.example/y", false},
      {"https://a.example/x", "https://a.example:8443/y", false},
      {"http://127.0.0.1:8080/x", "http://localhost:8080/y", false},  // host compared as text
  };
  for (const Case& c : cases) {
    // The history has one entry, so the count limit plays no part and the origin alone decides.
    base::Error err = SameOriginRedirect(U(c.to), {U(c.from)});
    if (c.follow) {
      EXPECT_FALSE(err) << c.from << " -> " << c.to;
    } else {
      // The sentinel tells the client to hand back the redirect reply, so a redirect elsewhere is
      // not a failed request.
      EXPECT_EQ(err, web::ErrUseLastResponse()) << c.from << " -> " << c.to;
    }
  }
}

TEST(SameOriginRedirect, TheTenthRedirectFailsTheRequest) {
  // Nine visited URLs are the first request plus eight followed redirects, so this asks about the
  // ninth; one more entry makes it the tenth, which fails.
  std::vector<url::URL> visited(9, U("https://a.example/"));
  EXPECT_FALSE(SameOriginRedirect(U("https://a.example/next"), visited));
  visited.push_back(U("https://a.example/"));
  EXPECT_EQ(SameOriginRedirect(U("https://a.example/next"), visited).message(),
            "too many redirects");
}

// The shared client of the state follows a chain on one loopback origin
// and stops at a hop to another host name of the same address.
class SharedClientTest : public ::testing::Test {
 protected:
  // HOME has to change before StartUp runs, so that the data folders land in the temporary
  // directory and not in the real home. A failed ASSERT here keeps the test body from running
  // without a client.
  void SetUp() override {
    ASSERT_TRUE(home_) << "cannot make a temporary directory";
    ::setenv("HOME", home_.path().c_str(), 1);
    auto state = StartUp({});
    ASSERT_TRUE(state.has_value()) << state.error().message;
    state_ = std::move(*state);
  }
  platform::testing::TempDir home_{"tolv-shell-startup"};
  AppState state_;
};

TEST_F(SharedClientTest, RedirectChains) {
  // /hop/N redirects to /hop/N-1 on the same origin; /hop/0 answers 200.
  // /away redirects to the same port under "localhost".
  int port = 0;
  // The handler takes port by reference because the number is known only once the server exists;
  // it is filled in below, before the first request.
  web::testing::TestServer server([&port](web::ResponseWriter& w, web::Request& r) {
    if (r.path == "/away") {
      web::Redirect(w, r, "http://localhost:" + std::to_string(port) + "/hop/0", 302);
      return;
    }
    // Dropping the five characters of "/hop/" leaves the number: "/hop/9" gives 9.
    int n = std::stoi(r.path.substr(std::string("/hop/").size()));
    if (n == 0) {
      (void)w.Write("done");
      return;
    }
    web::Redirect(w, r, "/hop/" + std::to_string(n - 1), 302);
  });
  port = server.port();
  web::Client& http = *state_.core->http;

  // Nine redirects lead from /hop/9 to /hop/0. At the last one nine URLs have been visited, still
  // under the limit of ten.
  auto nine = http.Get(base::Context::Background(), server.URL("/hop/9"));
  ASSERT_TRUE(nine.has_value()) << nine.error().message();
  EXPECT_EQ(nine->status, 200);

  // One hop more: the redirect to /hop/0 is judged with ten URLs visited and refused.
  auto ten = http.Get(base::Context::Background(), server.URL("/hop/10"));
  ASSERT_FALSE(ten.has_value());
  EXPECT_NE(ten.error().message().find("too many redirects"), std::string::npos)
      << ten.error().message();

  auto away = http.Get(base::Context::Background(), server.URL("/away"));
  ASSERT_TRUE(away.has_value()) << away.error().message();
  // The client returns the 302 as a successful reply, without asking "localhost" for anything.
  EXPECT_EQ(away->status, 302);
}

}  // namespace
}  // namespace tolv::shell
