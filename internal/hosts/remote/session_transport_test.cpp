/*
 * Runs a SessionTransport against an in-process HTTP server and checks both what reaches that
 * server and what comes back to the caller. The server's handler records the request's header and
 * host under a mutex and picks its answer by path, so a test chooses its scenario with the URL it
 * sends. The session's context is cancelled by the callback given to the transport, which is how
 * one 401 makes the next request fail as well. Bodies are read through before a test goes on to
 * look at the recorded request.
 */
#include "internal/hosts/remote/session_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/hosts/remote/error.h"
#include "internal/hosts/remote/test_util.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::hosts::remote {
namespace {

using web::testing::TestServer;

// What the stand-in remote service saw of the last request.
struct Seen {
  // The handler writes the two fields under this lock and the tests read them under it, so the two
  // sides may run on different threads.
  std::mutex mu;
  web::Header header;
  std::string host;
};

using testing::CodeOf;

class SessionTransportTest : public ::testing::Test {
 protected:
  // The port is known only once remote_ exists, so the origin is put together in the body and not
  // in an initializer.
  SessionTransportTest()
      : remote_([this](web::ResponseWriter& w, web::Request& r) {
          {
            std::lock_guard lock(seen_.mu);
            seen_.header = r.header;
            seen_.host = r.host;
          }
          if (r.path == "/api/session") {
            // The jar has to take this cookie in: the next request must carry it, while the caller
            // must not see the header.
            w.header().Add("Set-Cookie", "tolv_session_1=abc; Path=/; HttpOnly");
            w.WriteHeader(200);
          } else if (r.path == "/expired") {
            w.WriteHeader(401);
          } else if (r.path == "/redirect") {
            w.header().Set("Location", "http://elsewhere.example/");
            w.WriteHeader(302);
          } else if (r.path == "/not-modified") {
            // 304 lies among the 3xx codes but names no new location, so it must not be treated
            // like the 302 above.
            w.WriteHeader(304);
          } else {
            (void)w.Write("hello");
          }
        }) {
    origin_ = "http://127.0.0.1:" + std::to_string(remote_.port());
    // This context stands for the life of the session. Both the callback below and the destructor
    // cancel it.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    transport_ = std::make_shared<SessionTransport>(std::make_shared<web::Transport>(),
                                                    std::make_shared<web::MemoryCookieJar>(),
                                                    origin_, ctx, [this] {
                                                      // Counted before the cancel, so a test can tell a
                                                      // single notification from a repeated one.
                                                      invalidated_.fetch_add(1);
                                                      cancel_();
                                                    });
  }
  ~SessionTransportTest() override { cancel_(); }

  // The request gets a background context of its own, so a refusal after cancellation can come
  // only from the session's context.
  base::Result<web::ClientResponse> Send(std::string_view method, const std::string& url,
                                         web::Header header = {}) {
    auto req = web::NewRequest(base::Context::Background(), method, url);
    if (!req) return base::Fail(req.error());
    req->header = std::move(header);
    return transport_->RoundTrip(*req);
  }

  TestServer remote_;
  Seen seen_;
  std::string origin_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<int> invalidated_{0};
  std::shared_ptr<SessionTransport> transport_;
};

TEST_F(SessionTransportTest, KeepsCredentialsAndCookiesApart) {
  auto login = Send("POST", origin_ + "/api/session");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->status, 200);
  // The remote service's cookie stays in the session's jar.
  EXPECT_FALSE(login->header.Has("Set-Cookie"));
  (void)web::ReadAll(login->body.get());

  web::Header h;
  // The name differs from the jar's cookie on purpose: the exact comparison below would fail if
  // the two were merged into one header.
  h.Set("Cookie", "tolv_session_17777=local-secret");
  h.Set("Authorization", "Bearer local");
  h.Set("Proxy-Authorization", "Basic x");
  h.Set("Idempotency-Key", "k1");
  h.Set("X-Idempotency-Key", "k2");
  // Origin is the one header here that is rewritten and not dropped: the server must see its own
  // origin in place of the local page's.
  h.Set("Origin", "http://localhost:17777");
  h.Set("X-Other", "kept");
  auto got = Send("GET", origin_ + "/api/status", h);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*web::ReadAll(got->body.get()), "hello");

  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.header.Get("Cookie"), "tolv_session_1=abc");
  for (const char* gone :
       {"Authorization", "Proxy-Authorization", "Idempotency-Key", "X-Idempotency-Key"}) {
    EXPECT_FALSE(seen_.header.Has(gone)) << gone;
  }
  EXPECT_EQ(seen_.header.Get("Origin"), origin_);
  EXPECT_EQ(seen_.header.Get("X-Other"), "kept");
  EXPECT_EQ(seen_.host, "127.0.0.1:" + std::to_string(remote_.port()));
}

TEST_F(SessionTransportTest, RefusesAnythingButTheOrigin) {
  const std::string port = std::to_string(remote_.port());
  for (const std::string& url :
       {"http://127.0.0.1:" + std::to_string(remote_.port() + 1) + "/",
        "http://u:p@127.0.0.1:" + port + "/", "http://localhost:" + port + "/",
        "https://127.0.0.1:" + port + "/"}) {
    auto got = Send("GET", url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(CodeOf(got.error()), "origin_refused") << url;
    EXPECT_EQ(got.error().message(), "拒绝访问云端声明之外的服务");
  }
}

TEST_F(SessionTransportTest, RedirectsRefusedNotModifiedPasses) {
  // The handler's Location names another host. The caller must get an error and not a 302 response
  // it could follow.
  auto redirect = Send("GET", origin_ + "/redirect");
  ASSERT_FALSE(redirect);
  EXPECT_EQ(CodeOf(redirect.error()), "redirect_refused");
  EXPECT_EQ(redirect.error().message(), "云端服务重定向已拒绝");

  auto not_modified = Send("GET", origin_ + "/not-modified");
  ASSERT_TRUE(not_modified) << not_modified.error().message();
  EXPECT_EQ(not_modified->status, 304);
}

TEST_F(SessionTransportTest, UnauthorizedEndsTheSession) {
  auto expired = Send("GET", origin_ + "/expired");
  ASSERT_FALSE(expired);
  EXPECT_EQ(CodeOf(expired.error()), "remote_session_expired");
  EXPECT_EQ(expired.error().message(), "云端会话已失效，请重新连接并核对云端任务");
  // Exactly one call: a single 401 must not report the end of the session twice.
  EXPECT_EQ(invalidated_.load(), 1);

  // This path would normally answer "hello". It fails because the callback cancelled the session's
  // context, and the code is now connection_changed, since no new 401 was received.
  auto after = Send("GET", origin_ + "/api/status");
  ASSERT_FALSE(after);
  EXPECT_EQ(CodeOf(after.error()), "connection_changed");
  EXPECT_EQ(after.error().message(), "远程连接已断开");
}

TEST_F(SessionTransportTest, TransportFailureIsNotRetried) {
  // A dead origin: the request fails with the message that nothing is resent.
  auto dead = std::make_shared<SessionTransport>(
      std::make_shared<web::Transport>(), std::make_shared<web::MemoryCookieJar>(),
      "http://127.0.0.1:1", base::Context::Background(), nullptr);
  // A POST, because repeating one could submit the same job twice.
  auto req = web::NewRequest(base::Context::Background(), "POST", "http://127.0.0.1:1/api/jobs");
  ASSERT_TRUE(req);
  auto got = dead->RoundTrip(*req);
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), "remote_request_failed");
  EXPECT_EQ(got.error().message(), "远程请求中断，请检查连接；已提交的操作不会自动重发");
}

TEST_F(SessionTransportTest, LocalViewStampsTheConnection) {
  LocalViewTransport local(transport_);
  web::Header h;
  // A value set by the caller must be replaced, not kept or joined with the stamped one.
  h.Set("X-Tolv-Connection", "someone-else");
  auto req = web::NewRequest(base::Context::Background(), "GET", origin_ + "/api/status");
  ASSERT_TRUE(req);
  req->header = h;
  auto got = local.RoundTrip(*req);
  ASSERT_TRUE(got) << got.error().message();
  (void)web::ReadAll(got->body.get());
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.header.Get("X-Tolv-Connection"), "local");
}

}  // namespace
}  // namespace tolv::hosts::remote
