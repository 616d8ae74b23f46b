/*
 * Runs LocalSession against an in-process HTTP server to check which origins it refuses, what its
 * requests carry and what ends it. JarFor supplies the cookie without which no session opens.
 */
#include "internal/hosts/remote/local_session.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/foundation/web/test_server.h"

namespace tolv::hosts::remote {
namespace {

using web::testing::TestServer;

// Returns a jar with one cookie for origin. An origin that does not parse fails the calling test
// and leaves the jar empty.
std::shared_ptr<web::MemoryCookieJar> JarFor(const std::string& origin) {
  auto jar = std::make_shared<web::MemoryCookieJar>();
  auto u = url::Parse(origin);
  EXPECT_TRUE(u);
  if (u) jar->SetCookies(*u, {web::Cookie{.name = "tolv_session_1", .value = "v", .path = "/"}});
  return jar;
}

TEST(LocalSession, RefusesAnythingButTheLocalOriginWithASession) {
  const std::string good = "http://localhost:17777";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:17777", true},
      {"http://localhost:17777/", true},
      {"http://localhost", true},
      {"https://localhost:17777", true},
      {"http://u@localhost:17777", true},
      {"http://localhost:17777?x", true},
      {good, false},  // right origin, but the jar below is empty
  };
  for (const auto& [origin, with_cookie] : cases) {
    auto jar = with_cookie ? JarFor(origin.find("localhost") != std::string::npos ? good : origin)
                           : std::make_shared<web::MemoryCookieJar>();
    auto s = LocalSession(base::Context::Background(), origin, jar, {});
    ASSERT_FALSE(s) << origin;
    EXPECT_EQ(s.error().message(), "本机控制服务会话无效") << origin;
  }
}

TEST(LocalSession, StampsRequestsAndEndsWhenTheServiceIsGone) {
  // Guards the two strings, which the server's handler writes and the test body reads.
  std::mutex mu;
  std::string seen_connection, seen_cookie;
  auto server = std::make_unique<TestServer>([&](web::ResponseWriter& w, web::Request& r) {
    std::lock_guard lock(mu);
    seen_connection = r.header.Get("X-Tolv-Connection");
    seen_cookie = r.header.Get("Cookie");
    (void)w.Write("ok");
  });
  const std::string origin = "http://localhost:" + std::to_string(server->port());
  PublicManifest m;
  m.instance_id = "local-1";
  auto s = LocalSession(base::Context::Background(), origin, JarFor(origin), m);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->manifest().instance_id, "local-1");
  EXPECT_EQ((*s)->origin(), origin);
  EXPECT_TRUE((*s)->ref.id.empty());

  auto got = (*s)->client->Get(base::Context::Background(), origin + "/api/status");
  ASSERT_TRUE(got) << got.error().message();
  (void)got->body->Close();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen_connection, "local");
    EXPECT_EQ(seen_cookie, "tolv_session_1=v");
  }

  // The service stops: the next request fails and ends the session.
  server.reset();
  (*s)->transport->CloseIdleConnections();
  // The idle connections were closed just above, so this request has to dial again. The refused
  // dial cancels the session's context, which the last check reads.
  auto gone = (*s)->client->Get(base::Context::Background(), origin + "/api/status");
  EXPECT_FALSE(gone);
  EXPECT_TRUE((*s)->context().done());
}

TEST(LocalSession, EndsWithItsContext) {
  TestServer server([](web::ResponseWriter& w, web::Request&) { (void)w.Write("ok"); });
  const std::string origin = "http://localhost:" + std::to_string(server.port());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = LocalSession(ctx, origin, JarFor(origin), {});
  ASSERT_TRUE(s);
  cancel();
  // Checked without waiting: cancelling the parent must have reached the session's context by the
  // time cancel returns.
  EXPECT_TRUE((*s)->context().done());
  // The server is still running, so this failure comes from the ended session and not from a
  // missing service.
  auto after = (*s)->client->Get(base::Context::Background(), origin + "/");
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace tolv::hosts::remote
