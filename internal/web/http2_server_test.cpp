#include "internal/web/http2_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/web/fd_conn.h"
#include "internal/web/http2_client.h"

namespace tolv::web {
namespace {

// A served connection: the server's end runs ServeHTTP2 on a thread, the
// test holds the client's end.
class ServedPair {
 public:
  ServedPair(HandlerFunc handler, HTTP2ServerOptions options = {},
             base::Context ctx = base::Context::Background()) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_conn_ = std::move(*NewFdConn(fds[0], fds[0]));
    client_conn_ = std::move(*NewFdConn(fds[1], fds[1]));
    options.handler = std::move(handler);
    options_ = std::move(options);
    served_ = std::async(std::launch::async,
                         [this, ctx] { return ServeHTTP2(ctx, *server_conn_, options_); });
  }
  ~ServedPair() {
    client_conn_->Close();
    if (served_.valid()) served_.wait();
  }
  Conn& client() { return *client_conn_; }
  std::future<base::Error>& served() { return served_; }

 private:
  std::unique_ptr<Conn> server_conn_;
  std::unique_ptr<Conn> client_conn_;
  HTTP2ServerOptions options_;
  std::future<base::Error> served_;
};

TEST(HTTP2Server, RequestsBecomeOrdinaryRequests) {
  ServedPair pair([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.body);
    w.header().Set("Content-Type", "application/json");
    w.header().Set("X-Seen", r.method + " " + r.path + " ?" + r.raw_query + " @" + r.host + " " +
                                 r.proto + " len=" + std::to_string(r.content_length) +
                                 " ua=" + r.header.Get("User-Agent"));
    w.header().Set("Connection", "close");  // not an HTTP/2 field: dropped
    w.WriteHeader(r.path == "/missing" ? 404 : 201);
    (void)w.Write("{\"body\":\"" + (body ? *body : "?") + "\"}");
  });
  HTTP2Client client(pair.client());
  HTTP2Request get{.method = "GET", .path = "/a%20b?x=1", .authority = "h.invalid"};
  get.header.Set("User-Agent", "phone");
  HTTP2Request post{.method = "POST", .path = "/missing", .authority = "h.invalid", .body = "hi"};
  post.header.Set("Content-Length", "2");
  auto replies = client.Do({get, post});
  ASSERT_TRUE(replies.has_value()) << replies.error().message();
  ASSERT_EQ(replies->size(), 2u);
  EXPECT_EQ((*replies)[0].status, 201);
  EXPECT_EQ((*replies)[0].header.Get("X-Seen"), "GET /a b ?x=1 @h.invalid HTTP/2.0 len=0 ua=phone");
  EXPECT_EQ((*replies)[0].header.Get("Content-Type"), "application/json");
  EXPECT_FALSE((*replies)[0].header.Has("Connection"));
  EXPECT_EQ((*replies)[0].body, "{\"body\":\"\"}");
  EXPECT_EQ((*replies)[1].status, 404);
  EXPECT_EQ((*replies)[1].header.Get("X-Seen"), "POST /missing ? @h.invalid HTTP/2.0 len=2 ua=");
  EXPECT_EQ((*replies)[1].body, "{\"body\":\"hi\"}");

  // A second round on the same connection; a body without a length reads
  // as unknown.
  HTTP2Request chunked{.method = "PUT", .path = "/p", .authority = "x", .body = "abc"};
  replies = client.Do({chunked});
  ASSERT_TRUE(replies.has_value());
  EXPECT_NE((*replies)[0].header.Get("X-Seen").find("len=-1"), std::string::npos);
  EXPECT_EQ((*replies)[0].body, "{\"body\":\"abc\"}");
}

TEST(HTTP2Server, LargeBodiesBothWays) {
  ServedPair pair([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.body);
    std::string reply = body ? *body : "";
    reply += std::string(3 << 20, 'r');
    for (size_t off = 0; off < reply.size(); off += 100000)
      ASSERT_TRUE(w.Write(std::string_view(reply).substr(off, 100000)).has_value());
  });
  HTTP2Client client(pair.client());
  std::string upload(5 << 20, 'u');  // more than the stream's window
  auto replies = client.Do({{.method = "POST", .path = "/", .authority = "a", .body = upload}});
  ASSERT_TRUE(replies.has_value());
  ASSERT_EQ((*replies)[0].body.size(), upload.size() + (3u << 20));
  EXPECT_EQ((*replies)[0].body.substr(0, upload.size()), upload);
}

TEST(HTTP2Server, StreamLimitAndHeaderLimit) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  ServedPair pair([&](ResponseWriter& w, Request&) {
    int now = ++running;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    (void)w.Write("ok");
  });
  HTTP2Client client(pair.client());
  // Let the server's settings arrive before the streams are opened.
  ASSERT_TRUE(client.Do({{.path = "/", .authority = "a"}}).has_value());
  std::vector<HTTP2Request> many(16, HTTP2Request{.path = "/", .authority = "a"});
  auto replies = client.Do(many);
  ASSERT_TRUE(replies.has_value());
  for (const auto& r : *replies) EXPECT_EQ(r.status, 200);
  EXPECT_LE(most.load(), 16);
  EXPECT_GE(most.load(), 2);

  HTTP2Request big{.path = "/", .authority = "a"};
  big.header.Set("X-Big", std::string(16384, 'b'));
  replies = client.Do({big, HTTP2Request{.path = "/", .authority = "a"}});
  ASSERT_TRUE(replies.has_value());
  EXPECT_EQ((*replies)[0].status, 0);
  EXPECT_NE((*replies)[0].reset, 0u);
  EXPECT_EQ((*replies)[1].status, 200);
}

TEST(HTTP2Server, EndsOnIdleAndOnContext) {
  {
    HTTP2ServerOptions options;
    options.idle_timeout = std::chrono::milliseconds(200);
    ServedPair pair([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, options);
    HTTP2Client client(pair.client());
    ASSERT_TRUE(client.Do({{.path = "/", .authority = "a"}}).has_value());
    auto start = std::chrono::steady_clock::now();
    client.WaitClosed();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_FALSE(pair.served().get());
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::promise<void> started;
    std::atomic<bool> request_ended{false};
    ServedPair pair(
        [&](ResponseWriter&, Request& r) {
          started.set_value();
          r.ctx.wait();
          request_ended = true;
        },
        {}, ctx);
    HTTP2Client client(pair.client());
    auto pending = std::async(std::launch::async, [&] {
      return client.Do({{.path = "/", .authority = "a"}});
    });
    started.get_future().wait();
    cancel();
    EXPECT_FALSE(pending.get().has_value());
    EXPECT_TRUE(base::Is(pair.served().get(), base::ErrCanceled()));
    EXPECT_TRUE(request_ended);
  }
}

}  // namespace
}  // namespace tolv::web
