/*
 * Runs ServeHTTP2 on one end of a local socket pair and drives the other end with HTTP2Client, so
 * both sides exchange real HTTP/2 within one process. ServedPair owns both ends and the server's
 * thread; a test gives it a handler, sends a batch of requests through Do and finds each reply at
 * the index of its request. Handlers run on the server's threads, so what they share with the test
 * body is atomic, guarded by a mutex or passed through a promise. The client borrows its
 * connection from the pair and therefore has to go first.
 */
#include "internal/foundation/web/http2_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/fd_conn.h"
#include "internal/foundation/web/http2_client.h"

namespace tolv::web {
namespace {

// A served connection: the server's end runs ServeHTTP2 on a thread, the
// test holds the client's end.
class ServedPair {
 public:
  // The handler argument replaces whatever options.handler holds, so a test fills in only the
  // limits it is about.
  ServedPair(HandlerFunc handler, HTTP2ServerOptions options = {},
             base::Context ctx = base::Context::Background()) {
    int fds[2];
    // EXPECT rather than ASSERT: a failed ASSERT returns from the function, which does not compile
    // in a constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // A socket carries both directions, so the same descriptor is given twice.
    server_conn_ = std::move(*NewFdConn(fds[0], fds[0]));
    client_conn_ = std::move(*NewFdConn(fds[1], fds[1]));
    options.handler = std::move(handler);
    // The members must be in place before the thread starts, since the lambda reads them through
    // this.
    options_ = std::move(options);
    served_ = std::async(std::launch::async,
                         [this, ctx] { return ServeHTTP2(ctx, *server_conn_, options_); });
  }
  ~ServedPair() {
    // Closing comes first: it is what makes ServeHTTP2 return. With the order reversed, the wait
    // would last until the idle time-out, 300 seconds by default.
    client_conn_->Close();
    // A test that already took the result with get() has left the future invalid, and waiting on
    // it would be undefined.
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

// The handler packs all it saw of the request into the X-Seen field, so the checks run in the test
// body on what came back over the wire.
TEST(HTTP2Server, RequestsBecomeOrdinaryRequests) {
  ServedPair pair([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.body);
    w.header().Set("Content-Type", "application/json");
    w.header().Set("X-Seen", r.method + " " + r.path + " ?" + r.raw_query + " @" + r.host + " " +
                                 r.proto + " len=" + std::to_string(r.content_length) +
                                 " ua=" + r.header.Get("User-Agent"));
    w.header().Set("Connection", "close");  // not an HTTP/2 field: dropped
    // The fields are set before this call because it fixes the status and the header of the reply.
    w.WriteHeader(r.path == "/missing" ? 404 : 201);
    (void)w.Write("{\"body\":\"" + (body ? *body : "?") + "\"}");
  });
  HTTP2Client client(pair.client());
  // The path reaches the handler decoded ("/a b") while the query stays raw ("x=1").
  HTTP2Request get{.method = "GET", .path = "/a%20b?x=1", .authority = "h.invalid"};
  get.header.Set("User-Agent", "phone");
  HTTP2Request post{.method = "POST", .path = "/missing", .authority = "h.invalid", .body = "hi"};
  // The client is given the length explicitly here. The PUT further down leaves it out, and the
  // handler then sees -1 instead of 2.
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
  // Without a query or a User-Agent field the handler gets empty strings, hence the bare "?" and
  // "ua=".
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

// The handler sends the body back and adds 3 MiB, so 5 MiB go up and 8 MiB come down. The upload
// exceeds the 4 MiB stream window, so it finishes only if the server grants more window while the
// handler reads.
TEST(HTTP2Server, LargeBodiesBothWays) {
  ServedPair pair([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.body);
    std::string reply = body ? *body : "";
    reply += std::string(3 << 20, 'r');
    // 8388608 bytes in steps of 100000 make 84 writes; substr cuts the last one to 88608 bytes.
    for (size_t off = 0; off < reply.size(); off += 100000)
      ASSERT_TRUE(w.Write(std::string_view(reply).substr(off, 100000)).has_value());
  });
  HTTP2Client client(pair.client());
  std::string upload(5 << 20, 'u');  // more than the stream's window
  auto replies = client.Do({{.method = "POST", .path = "/", .authority = "a", .body = upload}});
  ASSERT_TRUE(replies.has_value());
  // The size is asserted first, so a short reply ends the test before the contents are compared.
  ASSERT_EQ((*replies)[0].body.size(), upload.size() + (3u << 20));
  EXPECT_EQ((*replies)[0].body.substr(0, upload.size()), upload);
}

// Both limits are the defaults: 16 streams and 16384 header bytes.
TEST(HTTP2Server, StreamLimitAndHeaderLimit) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  ServedPair pair([&](ResponseWriter& w, Request&) {
    int now = ++running;
    // Raises most to now if it is larger. A failed exchange reloads m, so with now at 3 and
    // another thread just having stored 2, the loop compares again and retries; it stops once m is
    // at least now.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    // Keeps the streams open long enough to overlap; handlers that returned at once might never be
    // seen running together.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    (void)w.Write("ok");
  });
  HTTP2Client client(pair.client());
  // Let the server's settings arrive before the streams are opened.
  ASSERT_TRUE(client.Do({{.path = "/", .authority = "a"}}).has_value());
  // Exactly the limit, so no stream of the batch has to be refused.
  std::vector<HTTP2Request> many(16, HTTP2Request{.path = "/", .authority = "a"});
  auto replies = client.Do(many);
  ASSERT_TRUE(replies.has_value());
  for (const auto& r : *replies) EXPECT_EQ(r.status, 200);
  EXPECT_LE(most.load(), 16);
  // At least two at once shows that the streams are handled in parallel and not in turn.
  EXPECT_GE(most.load(), 2);

  HTTP2Request big{.path = "/", .authority = "a"};
  // The value alone takes the whole limit; the 5 bytes of the name and the 32 counted per field
  // bring this field to 16421.
  big.header.Set("X-Big", std::string(16384, 'b'));
  replies = client.Do({big, HTTP2Request{.path = "/", .authority = "a"}});
  ASSERT_TRUE(replies.has_value());
  // Status 0 with a reset code means that the stream ended without a reply. The second request
  // still gets its 200, so the reset stays with the one stream and the connection lives on.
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
    // The clock starts once the reply is here, while the server's idle time may have begun
    // slightly earlier. That is why the bound below is 150 ms and not the full 200.
    auto start = std::chrono::steady_clock::now();
    client.WaitClosed();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    // An idle end is no failure: the context is still live, so the returned error is empty.
    EXPECT_FALSE(pair.served().get());
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::promise<void> started;
    std::atomic<bool> request_ended{false};
    ServedPair pair(
        [&](ResponseWriter&, Request& r) {
          // A promise can be set only once, which holds because this connection carries a single
          // request.
          started.set_value();
          r.ctx.wait();
          request_ended = true;
        },
        {}, ctx);
    HTTP2Client client(pair.client());
    auto pending = std::async(std::launch::async, [&] {
      return client.Do({{.path = "/", .authority = "a"}});
    });
    // Cancelling only after the handler has started makes sure that a running request is
    // interrupted, not one still on its way.
    started.get_future().wait();
    cancel();
    EXPECT_FALSE(pending.get().has_value());
    // get() returns after the handler has, so request_ended is settled when the next line reads
    // it.
    EXPECT_TRUE(base::Is(pair.served().get(), base::ErrCanceled()));
    EXPECT_TRUE(request_ended);
  }
}

// Whichever stream comes first, a handler that waits holds up no other
// stream of the connection.
TEST(HTTP2Server, ASlowHandlerHoldsUpNoOtherStream) {
  // Both orders are needed: a server that handled streams one by one would still pass with the
  // fast request first.
  for (const bool slow_first : {true, false}) {
    std::promise<void> fast_done;
    // Shared, so that a handler can wait on it through a captured reference without using up the
    // result.
    auto fast_seen = fast_done.get_future().share();
    ServedPair pair([&](ResponseWriter& w, Request& r) {
      if (r.path == "/fast") {
        fast_done.set_value();
        (void)w.Write("fast");
        return;
      }
      // The time limit turns a blocked stream into the reply "slow alone", which fails the
      // comparison below instead of hanging the test.
      const bool after = fast_seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      (void)w.Write(after ? "slow after fast" : "slow alone");
    });
    HTTP2Client client(pair.client());
    HTTP2Request slow{.path = "/slow", .authority = "a"};
    HTTP2Request fast{.path = "/fast", .authority = "a"};
    auto replies = slow_first ? client.Do({slow, fast}) : client.Do({fast, slow});
    ASSERT_TRUE(replies.has_value()) << slow_first;
    const auto& slow_reply = (*replies)[slow_first ? 0 : 1];
    const auto& fast_reply = (*replies)[slow_first ? 1 : 0];
    EXPECT_EQ(slow_reply.body, "slow after fast") << slow_first;
    EXPECT_EQ(fast_reply.body, "fast") << slow_first;
  }
}

using platform::testing::ThreadSleeps;

// Streams that come one after another are served by the worker the first
// one started, parked in between: the connection does not start a thread
// per stream. Two streams open at once still get a worker each.
TEST(HTTP2Server, AParkedWorkerServesTheNextStream) {
  std::mutex mu;
  std::vector<std::thread::id> seen;
  // The kernel's thread id, which ThreadSleeps takes; seen holds the C++ ids for comparing
  // workers.
  std::atomic<pid_t> last_worker{0};
  std::promise<void> second_started;
  auto second_seen = second_started.get_future().share();
  ServedPair pair([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(std::this_thread::get_id());
    }
    last_worker = ::gettid();
    if (r.path == "/second") second_started.set_value();
    if (r.path == "/first") {
      // The first request stays open until the second has started, so one worker cannot serve both
      // in turn.
      const bool together =
          second_seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      (void)w.Write(together ? "together" : "alone");
      return;
    }
    (void)w.Write("ok");
  });
  HTTP2Client client(pair.client());
  for (int i = 0; i < 5; ++i) {
    auto reply = client.Do({{.path = "/one", .authority = "a"}});
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ((*reply)[0].body, "ok");
    // The next stream comes once the worker has parked (sleeps).
    ASSERT_TRUE(ThreadSleeps(last_worker)) << i;
  }
  auto both = client.Do({{.path = "/first", .authority = "a"}, {.path = "/second", .authority = "a"}});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ((*both)[0].body, "together");
  std::lock_guard lock(mu);
  // Five single requests fill entries 0 to 4. The pair fills 5 and 6 in either order, so the
  // checks on those two do not depend on which came first.
  ASSERT_EQ(seen.size(), 7u);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(seen[i], seen[0]) << i;
  EXPECT_NE(seen[5], seen[6]);
  // One of the two is the parked worker again; the other had to be started.
  EXPECT_TRUE(seen[5] == seen[0] || seen[6] == seen[0]);
}

// A reply many times the peer's window, and a body many times the
// server's, while other streams come and go: the handler's writes and
// reads wait for window updates and data that only reading brings, so
// reading must go on while any stream is handled.
TEST(HTTP2Server, FlowControlWithSmallWindowsWhileOtherStreamsComeAndGo) {
  // The handler reads its whole body before it writes, so a big request first waits for data and
  // then for window.
  ServedPair pair([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.body);
    if (r.path == "/small") {
      (void)w.Write("small " + std::to_string(body ? body->size() : 0));
      return;
    }
    // 48 pieces of 64 KiB make 3 MiB, which is 192 times the client's stream window of 16 KiB.
    const std::string piece(64 << 10, 'r');
    for (int i = 0; i < 48; ++i) ASSERT_TRUE(w.Write(piece).has_value());
  });
  HTTP2ClientOptions options;
  options.stream_window = 16 << 10;
  options.connection_window = 64 << 10;
  HTTP2Client client(pair.client(), options);
  std::vector<HTTP2Request> requests = {
      {.method = "POST", .path = "/big", .authority = "a", .body = std::string(6 << 20, 'u')},
      {.path = "/small", .authority = "a"},
      {.method = "POST", .path = "/small", .authority = "a", .body = "abc"},
  };
  // The second round uses the same connection, so window that the first round failed to give back
  // would show up here.
  for (int round = 0; round < 2; ++round) {
    // Do runs on another thread so that the test can notice a stall. After the connection is
    // closed, Do fails and the get() below returns.
    auto pending = std::async(std::launch::async, [&] { return client.Do(requests); });
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      pair.client().Close();  // stalled: end it, so that the failure is reported
      ADD_FAILURE() << "the streams stalled";
    }
    auto replies = pending.get();
    ASSERT_TRUE(replies.has_value());
    EXPECT_EQ((*replies)[0].body.size(), 48u * (64 << 10));
    EXPECT_EQ((*replies)[1].body, "small 0");
    EXPECT_EQ((*replies)[2].body, "small 3");
  }
}

// Handlers still running when the peer goes: their contexts end, their
// writes fail, and ServeHTTP2 returns only after both have returned.
TEST(HTTP2Server, HandlersOutlivingTheConnection) {
  // Declared before the pair because the handlers hold references to these counters until the
  // server has returned.
  std::atomic<int> started{0};
  std::atomic<int> failed_writes{0};
  std::atomic<int> returned{0};
  std::promise<void> both_started;
  auto pair = std::make_unique<ServedPair>([&](ResponseWriter& w, Request& r) {
    // The increment is atomic, so just one of the two handlers sees 2 and sets the promise.
    if (++started == 2) both_started.set_value();
    r.ctx.wait();
    // Keeps both handlers busy after their contexts have ended; a server that did not wait for
    // them would return with the counters still below 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!w.Write("late").has_value()) ++failed_writes;
    ++returned;
  });
  auto client = std::make_unique<HTTP2Client>(pair->client());
  auto pending = std::async(std::launch::async, [&] {
    return client->Do({{.path = "/a", .authority = "a"}, {.path = "/b", .authority = "a"}});
  });
  ASSERT_EQ(both_started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  pair->client().Close();
  EXPECT_FALSE(pending.get().has_value());
  // The peer's leaving is not reported as an error. The counters are read after this get(), when
  // both handlers have finished.
  EXPECT_FALSE(pair->served().get());
  EXPECT_EQ(returned.load(), 2);
  EXPECT_EQ(failed_writes.load(), 2);
  // The client uses the connection that the pair owns, so it is destroyed before the pair.
  client.reset();
  pair.reset();
}

}  // namespace
}  // namespace tolv::web
