// The browser controller client against a local HTTP server, each
// connection carried by a child process's pipes as `ssh -W` carries it.
#include "internal/browser/guest_api.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/web/http.h"
#include "internal/web/test_server.h"

namespace tolv::browser {
namespace {

constexpr char kToken[] = "s3cret-token";

// Serve runs on the server's side while the test body checks results, so mu_ guards peers_ and
// requests_, and unhealthy_ is atomic. A test that reads requests_ has to take the lock itself.
class GuestAPITest : public ::testing::Test {
 protected:
  GuestAPITest()
      : server_([this](web::ResponseWriter& w, web::Request& r) { Serve(w, r); }) {}

  void Serve(web::ResponseWriter& w, web::Request& r) {
    // The body is read and logged before the token check, so a refused request is recorded too.
    // Without a body the entry ends in a space, as in "GET /health ".
    std::string body;
    if (r.body) body = web::ReadAllLimited(r.body, 1 << 16).value_or("");
    {
      std::lock_guard lock(mu_);
      peers_.insert(r.remote_addr);
      requests_.push_back(r.method + " " + r.path + " " + body);
    }
    if (r.header.Get("Authorization") != std::string("Bearer ") + kToken) {
      w.WriteHeader(401);
      return;
    }
    if (r.path == "/moved") {
      w.header().Set("Location", "/health");
      w.WriteHeader(302);
      return;
    }
    if (r.path == "/health" && unhealthy_) {
      w.WriteHeader(503);
      return;
    }
    (void)w.Write(r.path == "/health" ? R"({"ready":true})" : R"({"ok":true})");
  }

  // The tunnel: bash joins its standard input and output to the server's
  // port, as the SSH client's forwarding does.
  TunnelCommand Tunnel() {
    const int port = server_.port();
    return [port]() -> base::Result<proc::Command> {
      proc::Command cmd;
      cmd.name = "/bin/bash";
      // Descriptor 3 is bash's TCP connection to the server. The background cat copies replies to
      // standard output, the other copies standard input to the server, and wait keeps the shell
      // alive until the reply side has ended.
      cmd.args = {"-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                            "; cat <&3 & cat >&3; wait"};
      return cmd;
    };
  }
  size_t Peers() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }

  web::testing::TestServer server_;
  std::mutex mu_;
  std::set<std::string> peers_;
  std::vector<std::string> requests_;
  std::atomic<bool> unhealthy_{false};
};

TEST_F(GuestAPITest, HealthAndHomePageShareOnePooledConnection) {
  GuestAPI api(Tunnel());
  const base::Context ctx = base::Context::Background();
  EXPECT_FALSE(CheckHealth(api, ctx, kToken));
  EXPECT_FALSE(SetBrowserHome(api, ctx, kToken, "https://example.com/start"));
  EXPECT_FALSE(CheckHealth(api, ctx, kToken));
  // Two views of the same fact: the transport opened one connection, and the server saw one remote
  // address for three requests.
  EXPECT_EQ(api.Dials(), 1u);
  EXPECT_EQ(Peers(), 1u);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(requests_, (std::vector<std::string>{
                             "GET /health ", R"(POST /homepage {"url":"https://example.com/start"})",
                             "GET /health "}));
  }
  // Closing the idle connections ends them: the next request dials anew.
  api.CloseIdleConnections();
  EXPECT_FALSE(CheckHealth(api, ctx, kToken));
  // Dials counts over the life of the object, so 2 means one new connection after the close.
  EXPECT_EQ(api.Dials(), 2u);
}

TEST_F(GuestAPITest, FailuresNameThePathNeverTheToken) {
  GuestAPI api(Tunnel());
  const base::Context ctx = base::Context::Background();
  base::Error err = CheckHealth(api, ctx, "wrong-token");
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<BrowserControlError>(err), nullptr);
  // Full equality shows that the wrapper adds nothing to the text, while As still finds its type.
  EXPECT_EQ(err.message(), "browser controller /health: HTTP 401");

  unhealthy_ = true;
  err = CheckHealth(api, ctx, kToken);
  EXPECT_EQ(err.message(), "browser controller /health: HTTP 503");
  EXPECT_EQ(err.message().find(kToken), std::string::npos);

  // Request is called directly, so this error carries no BrowserControlError. The text is
  // searched, not compared, because the client may put words of its own around it.
  auto moved = api.Request(ctx, kToken, "GET", "/moved");
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message().find("redirect refused"), std::string::npos)
      << moved.error().message();
}

TEST_F(GuestAPITest, NoTunnelNoRequest) {
  // The command fails before a process starts; its reason must still reach the caller through the
  // dialer, transport and client.
  GuestAPI api([]() -> base::Result<proc::Command> {
    return base::Fail(std::string("environment is not running"));
  });
  base::Error err = CheckHealth(api, base::Context::Background(), kToken);
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<BrowserControlError>(err), nullptr);
  EXPECT_NE(err.message().find("environment is not running"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace tolv::browser
