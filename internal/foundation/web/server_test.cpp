#include "internal/foundation/web/server.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/foundation/base/net_error.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/mux.h"
#include "internal/foundation/web/test_client.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::web {
namespace {

using testing::RawClient;
using testing::TestServer;
using namespace std::chrono_literals;

// Generous bound for anything a test waits for; never reached when the code
// works.
using testing::kWait;

std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

TEST(Server, ListenReportsBoundPort) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  EXPECT_GT(ts.port(), 0);
  EXPECT_EQ(ts.server().addr(), "127.0.0.1:" + std::to_string(ts.port()));

  // The port is taken now: a second server on it fails with the bind error.
  ServerOptions opts;
  opts.handler = [](ResponseWriter&, Request&) {};
  auto again = Server::Listen("127.0.0.1:" + std::to_string(ts.port()), std::move(opts));
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("address already in use"), std::string::npos)
      << again.error().message();

  ServerOptions bad;
  bad.handler = [](ResponseWriter&, Request&) {};
  EXPECT_FALSE(Server::Listen("no-port", std::move(bad)).has_value());
}

TEST(Server, RequestFields) {
  Request seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    seen.method = r.method;
    seen.target = r.target;
    seen.path = r.path;
    seen.raw_query = r.raw_query;
    seen.host = r.host;
    seen.proto = r.proto;
    seen.remote_addr = r.remote_addr;
    seen.header = r.header;
    seen.content_length = r.content_length;
    auto body = ReadAll(r.body);
    (void)w.Write(body ? *body : "error");
  });
  RawClient c(ts.port());
  auto reply = c.RoundTrip(
      "POST /a%20b/c?x=1&y=%2F HTTP/1.1\r\nHost: example.test:1234\r\nX-Two: 1\r\n"
      "x-two: 2\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a%20b/c?x=1&y=%2F");
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.raw_query, "x=1&y=%2F");
  EXPECT_EQ(seen.host, "example.test:1234");
  EXPECT_EQ(seen.proto, "HTTP/1.1");
  EXPECT_TRUE(seen.remote_addr.starts_with("127.0.0.1:")) << seen.remote_addr;
  EXPECT_EQ(seen.header.Values("X-Two"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.content_length, 5);
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::mutex mu;
  std::set<std::string> peers;
  int count = 0;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    peers.insert(r.remote_addr);
    (void)w.Write("n=" + std::to_string(++count) + " " + r.path);
  });
  RawClient c(ts.port());
  for (int i = 1; i <= 3; ++i) {
    auto reply = c.RoundTrip(Get("/r" + std::to_string(i)));
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "n=" + std::to_string(i) + " /r" + std::to_string(i));
    EXPECT_EQ(reply->header.Get("Content-Length"), std::to_string(reply->body.size()));
    EXPECT_FALSE(reply->header.Has("Connection"));
    EXPECT_TRUE(reply->header.Has("Date"));
  }
  // Two pipelined requests in one write are answered in order.
  ASSERT_TRUE(c.Send(Get("/p1") + Get("/p2")));
  auto r1 = c.ReadReply();
  auto r2 = c.ReadReply();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "n=4 /p1");
  EXPECT_EQ(r2->body, "n=5 /p2");
  EXPECT_EQ(peers.size(), 1u) << "all requests came over one connection";

  // "Connection: close" ends the connection after the reply.
  auto last = c.RoundTrip(Get("/last", "Connection: close\r\n"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header.Get("Connection"), "close");
  EXPECT_TRUE(c.AtEOF());
}

TEST(Server, ResponseFraming) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/small") {
      (void)w.Write("<html><body>hi</body></html>");
    } else if (r.path == "/large") {
      std::string big(10000, 'x');
      for (size_t i = 0; i < big.size(); i += 100) big[i] = static_cast<char>('a' + i / 100 % 26);
      (void)w.Write(big.substr(0, 3000));
      (void)w.Write(big.substr(3000));
    } else if (r.path == "/declared") {
      w.header().Set("Content-Length", "6000");
      (void)w.Write(std::string(6000, 'd'));
    } else if (r.path == "/empty") {
      w.WriteHeader(204);
      EXPECT_TRUE(base::Is(w.Write("x").error(), ErrBodyNotAllowed()));
    } else if (r.path == "/status") {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(201);
      (void)w.Write("{}");
    }
  });
  RawClient c(ts.port());
  auto small = c.RoundTrip(Get("/small"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->header.Get("Content-Length"), "28");
  EXPECT_EQ(small->header.Get("Content-Type"), "text/html; charset=utf-8");  // sniffed
  EXPECT_FALSE(small->header.Has("Transfer-Encoding"));

  auto large = c.RoundTrip(Get("/large"));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(large->header.Has("Content-Length"));
  ASSERT_EQ(large->body.size(), 10000u);
  EXPECT_EQ(large->body[100], 'b');
  EXPECT_EQ(large->body[9900], static_cast<char>('a' + 99 % 26));

  auto declared = c.RoundTrip(Get("/declared"));
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->header.Get("Content-Length"), "6000");
  EXPECT_FALSE(declared->header.Has("Transfer-Encoding"));
  EXPECT_EQ(declared->body, std::string(6000, 'd'));

  auto empty = c.RoundTrip(Get("/empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_FALSE(empty->header.Has("Content-Length"));

  auto status = c.RoundTrip(Get("/status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 201);
  EXPECT_EQ(status->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(status->body, "{}");

  // Nothing written at all: 200 with an empty body.
  auto none = c.RoundTrip(Get("/nothing"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->header.Get("Content-Length"), "0");
}

TEST(Server, FlushStreamsEventsBeforeTheHandlerEnds) {
  base::Signal first_read;
  std::atomic<bool> handler_saw_client{false};
  TestServer ts([&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: one\n\n");
    EXPECT_FALSE(w.Flush());
    // The handler goes on only once the client has the first event.
    handler_saw_client = first_read.wait_for(kWait);
    (void)w.Write("data: two\n\n");
    EXPECT_FALSE(w.Flush());
  });
  RawClient c(ts.port());
  ASSERT_TRUE(c.Send(Get("/events")));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header.Get("Transfer-Encoding"), "chunked");
  auto one = c.ReadChunk();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "data: one\n\n");
  first_read.notify();
  auto two = c.ReadChunk();
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "data: two\n\n");
  auto end = c.ReadChunk();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "");
  EXPECT_TRUE(handler_saw_client);
}

TEST(Server, RequestBodyIsStreamedToTheHandler) {
  // The server waits for the start of a body (up to kRequestBodyPrefetch) before
  // the handler runs; past that the handler reads what has come while the
  // rest is still on its way.
  const std::string first = std::string(kRequestBodyPrefetch, 'f') + "first";
  base::Signal got_first_part;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    std::string buf(first.size(), '\0');
    size_t have = 0;
    while (have < buf.size()) {
      auto n = r.body->Read(buf.data() + have, buf.size() - have);
      ASSERT_TRUE(n && *n > 0);
      have += *n;
    }
    got_first_part.notify();
    auto rest = ReadAll(r.body);
    ASSERT_TRUE(rest);
    (void)w.Write(buf.substr(kRequestBodyPrefetch) + "|" + *rest);
  });
  RawClient c(ts.port());
  ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                     std::to_string(first.size() + 5) + "\r\n\r\n" + first));
  // The handler has the first part while the client still holds the rest.
  ASSERT_TRUE(got_first_part.wait_for(kWait));
  ASSERT_TRUE(c.Send("after"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "first|after");
}

// Connections whose request bodies have not arrived take no thread: they
// wait on the event loop, and a request that has everything is served.
TEST(Server, StalledBodiesHoldNoThread) {
  std::atomic<int> starts{0};
  ServerOptions opts;
  opts.thread_factory = [&](std::function<void()> f) {
    ++starts;
    return std::thread(std::move(f));
  };
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        auto all = ReadAll(r.body);
        (void)w.Write(all ? *all : "failed");
      },
      std::move(opts));
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<RawClient>(ts.port());
    const std::string chunked = i % 2 == 0 ? "Transfer-Encoding: chunked\r\n\r\n5\r\nab"
                                           : "Content-Length: 100000\r\n\r\nabc";
    ASSERT_TRUE(c->Send("POST /up HTTP/1.1\r\nHost: t\r\n" + chunked));
    stalled.push_back(std::move(c));
  }
  RawClient whole(ts.port());
  ASSERT_TRUE(whole.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
  auto reply = whole.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hello");
  RawClient chunks(ts.port());
  ASSERT_TRUE(chunks.Send(
      "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nTrailer: 1\r\n\r\n"));
  reply = chunks.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "abcde");
  // The requests that were answered needed threads; the stalled ones none.
  EXPECT_LE(starts.load(), 2);
  // The rest of a body that comes late is served as usual.
  ASSERT_TRUE(stalled[1]->Send(std::string(100000 - 3, 'x')));
  reply = stalled[1]->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), 100000u);
}

TEST(Server, RequestBodies) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/limited") {
      MaxBytesBody limited(r.body, 10, &w);
      auto all = ReadAll(&limited);
      if (!all) {
        Error(w, "too large", 413);
        return;
      }
      (void)w.Write(*all);
      return;
    }
    if (r.path == "/ignore") {
      (void)w.Write("ignored");
      return;
    }
    auto all = ReadAll(r.body);
    ASSERT_TRUE(all);
    (void)w.Write(std::to_string(r.content_length) + ":" + std::to_string(all->size()) + ":" +
                  all->substr(0, 8));
  });
  {
    RawClient c(ts.port());
    std::string big(100000, 'b');
    big.replace(0, 8, "12345678");
    auto sized =
        c.RoundTrip("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + big);
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->body, "100000:100000:12345678");

    auto chunked = c.RoundTrip(
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\nabcd\r\n6;ext=1\r\nefghij\r\n0\r\n\r\n");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->body, "-1:10:abcdefgh");

    // A small body the handler never read is skipped; the connection lives on.
    auto ignored = c.RoundTrip("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz");
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->body, "ignored");
    auto after = c.RoundTrip("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "2:2:ok");
  }
  {
    // A body over the handler's limit: the reply arrives, then the server
    // closes the connection instead of reading on.
    RawClient c(ts.port());
    auto reply = c.RoundTrip("POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" +
                             std::string(100000, 'z'));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, "too large\n");
    EXPECT_EQ(reply->header.Get("Connection"), "close");
    EXPECT_TRUE(c.AtEOF());
  }
  {
    RawClient c(ts.port());
    auto within =
        c.RoundTrip("POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789");
    ASSERT_TRUE(within);
    EXPECT_EQ(within->status, 200);
    EXPECT_EQ(within->body, "0123456789");
  }
  {
    // "Expect: 100-continue": the interim reply comes when the handler reads.
    RawClient c(ts.port());
    ASSERT_TRUE(c.Send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    auto interim = c.ReadHead();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.Send("data"));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "4:4:data");
  }
}

TEST(Server, HeaderLimit) {
  ServerOptions opts;
  opts.max_header_bytes = 16384;
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, std::move(opts));
  {
    RawClient c(ts.port());
    auto reply = c.RoundTrip(Get("/", "X-Big: " + std::string(20000, 'a') + "\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 431);
    EXPECT_EQ(reply->body, "431 Request Header Fields Too Large");
    EXPECT_EQ(reply->header.Get("Connection"), "close");
  }
  {
    RawClient c(ts.port());
    auto reply = c.RoundTrip(Get("/", "X-Big: " + std::string(15000, 'a') + "\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
}

TEST(Server, MalformedRequests) {
  std::atomic<int> calls{0};
  TestServer ts([&](ResponseWriter&, Request&) { ++calls; });
  struct Case {
    const char* name;
    std::string request;
    const char* body;
  };
  const Case cases[] = {
      {"no host", "GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "400 Bad Request: too many Host headers"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n",
       "400 Bad Request: invalid request target"},
      {"two origins",
       "GET / HTTP/1.1\r\nHost: a\r\nOrigin: http://a\r\nOrigin: http://evil\r\n\r\n",
       "400 Bad Request: too many Origin headers"},
      {"two hosts after a good request",
       "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "400 Bad Request: too many Host headers"},
  };
  for (const Case& c : cases) {
    RawClient client(ts.port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply) << c.name;
    if (std::string_view(c.name) == "two hosts after a good request") {
      EXPECT_EQ(reply->status, 200) << c.name;
      reply = client.ReadReply();
      ASSERT_TRUE(reply) << c.name;
    }
    EXPECT_EQ(reply->status, 400) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
    EXPECT_EQ(reply->header.Get("Connection"), "close") << c.name;
    EXPECT_TRUE(client.AtEOF()) << c.name;
  }
  EXPECT_EQ(calls.load(), 1);  // only the good request before the bad one
}

TEST(Server, HeadOnGetRouteSendsSameHeadersWithoutBody) {
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("GET /page", [](ResponseWriter& w, Request&) {
    w.header().Set("X-Route", "page");
    (void)w.Write("hello, page");
  }));
  TestServer ts(mux.AsHandler());
  RawClient c(ts.port());
  auto get = c.RoundTrip(Get("/page"));
  ASSERT_TRUE(get);
  auto head = c.RoundTrip("HEAD /page HTTP/1.1\r\nHost: test\r\n\r\n", /*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, get->status);
  for (const char* name : {"Content-Length", "Content-Type", "X-Route"}) {
    EXPECT_EQ(head->header.Get(name), get->header.Get(name)) << name;
  }
  EXPECT_EQ(get->body, "hello, page");
  // The connection carries no stray body bytes: the next reply parses cleanly.
  auto again = c.RoundTrip(Get("/page"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "hello, page");
}

TEST(Server, MuxErrorsOverTheWire) {
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("GET /api/status", [](ResponseWriter&, Request&) {}));
  ASSERT_FALSE(mux.Handle("POST /api/status", [](ResponseWriter&, Request&) {}));
  TestServer ts(mux.AsHandler());
  RawClient c(ts.port());
  auto not_allowed = c.RoundTrip("DELETE /api/status HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(not_allowed);
  EXPECT_EQ(not_allowed->status, 405);
  EXPECT_EQ(not_allowed->header.Get("Allow"), "GET, HEAD, POST");
  auto missing = c.RoundTrip(Get("/nope"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_EQ(missing->header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Server, HandlerExceptionAnswers500AndCallsTheHook) {
  std::mutex mu;
  std::vector<std::pair<std::string, Panic>> panics;
  ServerOptions opts;
  opts.panic_hook = [&](const Request& r, const Panic& p) {
    std::lock_guard lock(mu);
    panics.emplace_back(r.path, p);
  };
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/throw") {
          w.header().Set("X-Lost", "1");
          (void)w.Write("partial");  // still buffered: replaced by the 500
          throw std::runtime_error("boom");
        }
        if (r.path == "/throw-int") throw 42;
        if (r.path == "/throw-late") {
          (void)w.Write("started");
          (void)w.Flush();
          throw std::logic_error("late");
        }
        (void)w.Write("fine");
      },
      std::move(opts));
  {
    RawClient c(ts.port());
    auto reply = c.RoundTrip(Get("/throw"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "Internal Server Error\n");
    EXPECT_FALSE(reply->header.Has("X-Lost"));
    EXPECT_EQ(reply->header.Get("Connection"), "close");
    EXPECT_TRUE(c.AtEOF());
  }
  {
    RawClient c(ts.port());
    auto reply = c.RoundTrip(Get("/throw-int"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
  }
  {
    // Once the reply has started, the connection is cut: no final chunk.
    RawClient c(ts.port());
    ASSERT_TRUE(c.Send(Get("/throw-late")));
    auto head = c.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    auto chunk = c.ReadChunk();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, "started");
    EXPECT_FALSE(c.ReadChunk().has_value());
  }
  {
    // The server carries on.
    RawClient c(ts.port());
    auto reply = c.RoundTrip(Get("/ok"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "fine");
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(panics.size(), 3u);
  EXPECT_EQ(panics[0].first, "/throw");
  EXPECT_EQ(panics[0].second.value, "boom");
  EXPECT_EQ(panics[0].second.type, "std::runtime_error");
  EXPECT_EQ(panics[1].first, "/throw-int");
  EXPECT_EQ(panics[1].second.type, "int");
  EXPECT_EQ(panics[2].second.value, "late");
  EXPECT_TRUE(ts.LogContains("http: panic serving 127.0.0.1:"));
}

TEST(Server, GracefulShutdownWaitsForRunningRequest) {
  base::Signal started, release;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      started.notify();
      release.wait_for(kWait);
    }
    (void)w.Write("done " + r.path);
  });
  // An idle kept-alive connection, and one with a request in progress.
  RawClient idle(ts.port());
  ASSERT_TRUE(idle.RoundTrip(Get("/quick")));
  RawClient busy(ts.port());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  ASSERT_TRUE(started.wait_for(kWait));

  std::atomic<bool> returned{false};
  base::Error shutdown_err;
  std::thread stopper([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    shutdown_err = ts.server().Shutdown(ctx);
    returned = true;
  });
  // The idle connection is closed at once; new connections are refused.
  EXPECT_TRUE(idle.AtEOF());
  bool refused = false;
  for (int i = 0; i < 3000 && !refused; ++i) {
    RawClient probe(ts.port());
    refused = !probe.connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(returned.load()) << "Shutdown returned while a request was running";

  release.notify();
  auto reply = busy.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done /slow");
  EXPECT_EQ(reply->header.Get("Connection"), "close");
  stopper.join();
  EXPECT_FALSE(shutdown_err) << shutdown_err.message();
  EXPECT_TRUE(busy.AtEOF());
}

TEST(Server, ShutdownPastItsDeadlineClosesConnections) {
  base::Signal started;
  std::atomic<bool> ctx_ended{false};
  TestServer ts([&](ResponseWriter&, Request& r) {
    started.notify();
    ctx_ended = r.ctx.wait_for(kWait);
  });
  RawClient c(ts.port());
  ASSERT_TRUE(c.Send(Get("/stuck")));
  ASSERT_TRUE(started.wait_for(kWait));
  base::Error err = ts.server().Shutdown(base::Clock::now() + 100ms);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded())) << err.message();
  c.ReadToEOF();  // the connection is closed
  for (int i = 0; i < 3000 && !ctx_ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ctx_ended.load());
}

TEST(Server, ClientGoingAwayEndsTheRequestContext) {
  base::Signal started, ended;
  TestServer ts([&](ResponseWriter&, Request& r) {
    started.notify();
    if (r.ctx.wait_for(kWait)) ended.notify();
  });
  RawClient c(ts.port());
  ASSERT_TRUE(c.Send(Get("/wait")));
  ASSERT_TRUE(started.wait_for(kWait));
  c.Close();
  EXPECT_TRUE(ended.wait_for(kWait));
}

TEST(Server, HijackKeepsBytesAlreadyRead) {
  std::atomic<size_t> buffered{0};
  base::Error late_write;
  TestServer ts([&](ResponseWriter& w, Request&) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn) << conn.error().message();
    buffered = (*conn)->Buffered();
    std::string got;
    char buf[64];
    while (got.size() < 11) {
      auto n = (*conn)->Read(buf, sizeof buf);
      ASSERT_TRUE(n && *n > 0);
      got.append(buf, *n);
    }
    late_write = w.Write("x").error();
    (void)(*conn)->Write("raw:" + got);
    (*conn)->Close();
  });
  RawClient c(ts.port());
  ASSERT_TRUE(c.Send(Get("/take") + "EXTRA-BYTES"));
  EXPECT_EQ(c.ReadToEOF(), "raw:EXTRA-BYTES");
  EXPECT_EQ(buffered.load(), 11u);
  EXPECT_TRUE(base::Is(late_write, ErrHijacked()));
}

TEST(Server, HijackAfterWritingFails) {
  base::Error err;
  TestServer ts([&](ResponseWriter& w, Request&) {
    w.WriteHeader(200);
    auto conn = w.Hijack();
    if (!conn) err = conn.error();
  });
  RawClient c(ts.port());
  auto reply = c.RoundTrip(Get("/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(err);

  ResponseRecorder rec;
  auto none = rec.Hijack();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotSupported()));
}

TEST(Server, TimeOutsCloseSlowAndIdleConnections) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  opts.idle_timeout = 200ms;
  TestServer ts(
      [&](ResponseWriter& w, Request&) {
        ++calls;
        (void)w.Write("ok");
      },
      std::move(opts));
  {
    // A head that never completes.
    RawClient c(ts.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n"));
    EXPECT_EQ(c.ReadToEOF(), "");
  }
  {
    // A kept-alive connection left idle.
    RawClient c(ts.port());
    ASSERT_TRUE(c.RoundTrip(Get("/")));
    EXPECT_TRUE(c.AtEOF());
  }
  EXPECT_EQ(calls.load(), 1);
}

// The next head of a kept-alive connection that comes a byte at a time is
// held to the head limit, however often its bytes come.
TEST(Server, AKeptAliveConnectionsTricklingHeadIsClosedAtTheHeadLimit) {
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, std::move(opts));
  RawClient c(ts.port(), 10);
  ASSERT_TRUE(c.RoundTrip(Get("/")));
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: "));
  // A byte every 5 ms for a second, five times the limit.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    std::this_thread::sleep_for(5ms);
    refused = !c.Send("a");
  }
  if (!refused) (void)c.Send("\r\n\r\n");
  EXPECT_EQ(c.ReadToEOF(), "") << "the head was served past its limit";
}

// The housekeeping timer (joining ended request threads, returning memory
// after a burst) is armed by the work it looks after and lapses when that is
// done, so an idle server does not wake once a second. The per-connection
// limits do not depend on it: they hold while it is not running.
TEST(Server, HousekeepingLapsesWhenIdleAndTimeOutsStillHold) {
  std::atomic<int> passes{0};
  ServerOptions opts;
  opts.read_header_timeout = 300ms;
  opts.idle_timeout = 300ms;
  opts.worker_keep_idle = 50ms;
  opts.on_housekeeping = [&] { ++passes; };
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, std::move(opts));
  auto half_head_is_closed = [&] {
    RawClient c(ts.port());
    EXPECT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n"));
    EXPECT_EQ(c.ReadToEOF(), "");
  };
  // Waits until the passes stop coming: none for longer than two periods.
  auto settled = [&] {
    const auto until = std::chrono::steady_clock::now() + kWait;
    int seen = passes.load();
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2500ms);
      const int now = passes.load();
      if (now == seen) return now;
      seen = now;
    }
    ADD_FAILURE() << "housekeeping never lapsed";
    return seen;
  };

  // Never served a request: nothing to look after, and the head limit
  // still closes a connection that sends half a head.
  half_head_is_closed();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(passes.load(), 0);

  // A request arms it; the kept-alive connection is closed by its idle
  // limit on its own timer.
  {
    RawClient c(ts.port());
    ASSERT_TRUE(c.RoundTrip(Get("/")));
    EXPECT_TRUE(c.AtEOF());
  }
  const int after_burst = settled();
  EXPECT_GE(after_burst, 1);

  // Lapsed: the limits hold and no pass comes.
  half_head_is_closed();
  {
    RawClient c(ts.port());
    EXPECT_EQ(c.ReadToEOF(), "");  // connected, sent nothing
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(passes.load(), after_burst);

  // The next request arms it again, and it lapses again.
  {
    RawClient c(ts.port());
    auto reply = c.RoundTrip(Get("/"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok");
  }
  const int after_second = settled();
  EXPECT_GT(after_second, after_burst);
}

TEST(Server, Http10ClosesAfterTheReply) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    (void)w.Write(r.proto);
    (void)w.Flush();  // length unknown: the end of the connection ends the body
    (void)w.Write("!");
  });
  RawClient c(ts.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
  std::string all = c.ReadToEOF();
  EXPECT_TRUE(all.starts_with("HTTP/1.0 200 OK\r\n")) << all;
  EXPECT_EQ(all.find("chunked"), std::string::npos);
  EXPECT_TRUE(all.ends_with("\r\n\r\nHTTP/1.0!")) << all;
}

TEST(Server, CloseEndsServeAndRequestContexts) {
  base::Signal started;
  std::atomic<bool> ended{false};
  ServerOptions opts;
  opts.handler = [&](ResponseWriter&, Request& r) {
    started.notify();
    ended = r.ctx.wait_for(kWait);
  };
  auto server = Server::Listen("127.0.0.1:0", std::move(opts));
  ASSERT_TRUE(server);
  base::Error serve_err;
  std::thread serving([&] { serve_err = (*server)->Serve(); });
  RawClient c((*server)->port());
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(started.wait_for(kWait));
  EXPECT_FALSE((*server)->Close());
  serving.join();
  EXPECT_TRUE(base::Is(serve_err, ErrServerClosed()));
  server->reset();  // waits for the connection thread
  EXPECT_TRUE(ended.load());
}

TEST(Server, DestructionEndsTakenOverConnections) {
  base::Signal taken;
  std::atomic<bool> read_failed{false};
  std::unique_ptr<TestServer> ts = std::make_unique<TestServer>([&](ResponseWriter& w, Request&) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn);
    taken.notify();
    char buf[16];
    // Blocks until the server goes away: the client never sends more.
    auto n = (*conn)->Read(buf, sizeof buf);
    read_failed = !n || *n == 0;
  });
  RawClient c(ts->port());
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(taken.wait_for(kWait));
  ts.reset();  // returns only once the handler's thread has ended
  EXPECT_TRUE(read_failed.load());
}

TEST(Server, ReplyHeaderCannotBeInjected) {
  TestServer ts([](ResponseWriter& w, Request&) {
    w.header().Set("Bad Name", "1");
    w.header().Set("X-Value", "a\r\nInjected: yes");
    w.header().Set("X-Good", "2");
  });
  RawClient c(ts.port());
  auto reply = c.RoundTrip(Get("/"));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->header.Has("Bad Name"));
  EXPECT_FALSE(reply->header.Has("Injected"));
  EXPECT_EQ(reply->header.Get("X-Value"), "a  Injected: yes");
  EXPECT_EQ(reply->header.Get("X-Good"), "2");
}

TEST(Server, NoInterimReplyOnceTheReplyStarted) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    w.WriteHeader(200);
    (void)w.Flush();
    auto body = ReadAll(r.body);
    (void)w.Write(body ? *body : "error");
  });
  RawClient c(ts.port());
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);  // not 100
  ASSERT_TRUE(c.Send("late"));
  auto chunk = c.ReadChunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, "late");
}

TEST(Server, WriterMisuseIsLogged) {
  TestServer ts([](ResponseWriter& w, Request&) {
    w.WriteHeader(202);
    w.WriteHeader(500);
  });
  RawClient c(ts.port());
  auto reply = c.RoundTrip(Get("/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 202);
  EXPECT_TRUE(ts.LogContains("superfluous response.WriteHeader"));
}

// A chunked request whose body is `chunks` (framing included, last chunk and
// trailer too).
std::string Chunked(std::string_view path, std::string_view chunks) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}

// Sends on its own thread, so that a test can read replies while a large
// request is still going out (or is refused halfway).
class BackgroundSend {
 public:
  BackgroundSend(RawClient& c, std::string data)
      : thread_([&c, data = std::move(data)] { (void)c.Send(data); }) {}
  ~BackgroundSend() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(Server, OversizedTrailerEndsOnlyItsConnection) {
  // The handler leaves the body unread, so the server skips it after the
  // reply, trailer included.
  ServerOptions opts;
  opts.max_header_bytes = 16384;
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, std::move(opts));
  {
    RawClient c(ts.port());
    ASSERT_TRUE(c.Send(
        Chunked("/", "3\r\nabc\r\n0\r\nX-Trailer: " + std::string(65534, 't') + "\r\n\r\n")));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(c.AtEOF()) << "a connection whose body cannot be skipped is closed";
  }
  RawClient fresh(ts.port());
  auto reply = fresh.RoundTrip(Get("/"));
  ASSERT_TRUE(reply) << "the server still serves";
  EXPECT_EQ(reply->body, "ok");
}

TEST(Server, ChunkFramingLimits) {
  ServerOptions opts;
  opts.max_header_bytes = 16384;
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        auto body = ReadAll(r.body);
        (void)w.Write(body ? "body:" + *body : "error:" + body.error().message());
      },
      std::move(opts));
  struct Case {
    const char* name;
    std::string chunks;
    std::string reply;  // what the handler saw
    bool keeps_connection;
  };
  const std::string ext_4k = ";e=" + std::string(4096 - 4, 'x');  // line of exactly 4 KiB
  const Case cases[] = {
      {"extensions ignored", "3;a=1;b=\"q\"\r\nabc\r\n0\r\n\r\n", "body:abc", true},
      {"line of 4 KiB", "3" + ext_4k + "\r\nabc\r\n0\r\n\r\n", "body:abc", true},
      {"line over 4 KiB", "3" + ext_4k + "x\r\nabc\r\n0\r\n\r\n", "error:http: chunk line too long",
       false},
      {"endless extension", "3;" + std::string(1 << 20, 'e'), "error:http: chunk line too long",
       false},
      {"trailers within the head limit",
       "3\r\nabc\r\n0\r\nA: " + std::string(8000, 'a') + "\r\nB: " + std::string(8000, 'b') +
           "\r\n\r\n",
       "body:abc", true},
      {"trailers over the head limit",
       "3\r\nabc\r\n0\r\nA: " + std::string(9000, 'a') + "\r\nB: " + std::string(9000, 'b') +
           "\r\n\r\n",
       "error:http: trailer too large", false},
      {"one huge trailer", "0\r\nT: " + std::string(65534, 't') + "\r\n\r\n",
       "error:http: trailer too large", false},
      {"bare LF", "3\nabc\r\n0\r\n\r\n", "error:http: malformed chunked encoding", false},
      {"no CRLF after data", "3\r\nabcd\r\n0\r\n\r\n", "error:http: malformed chunked encoding",
       false},
      {"not hex", "zz\r\nabc\r\n0\r\n\r\n", "error:http: malformed chunked encoding", false},
      {"size overflow", "10000000000000000\r\n", "error:http: chunk size too large", false},
  };
  for (const Case& c : cases) {
    RawClient client(ts.port());
    BackgroundSend send(client, Chunked("/", c.chunks));
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->body, c.reply) << c.name;
    if (c.keeps_connection) {
      auto next = client.RoundTrip(Chunked("/", "2\r\nok\r\n0\r\n\r\n"));
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->body, "body:ok") << c.name;
    } else {
      EXPECT_EQ(reply->header.Get("Connection"), "close") << c.name;
      client.ReadToEOF();  // closes, within the linger time, after whatever was sent
    }
  }
}

TEST(Server, UnreadBodyIsSkippedUpTo256KiBThenTheConnectionCloses) {
  std::atomic<int> calls{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    ++calls;
    (void)w.Write("ignored " + r.path);
  });
  auto chunked_body = [](size_t size) {
    std::string out;
    for (size_t left = size; left > 0;) {
      size_t n = std::min<size_t>(left, 8192);
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", n);
      out += line;
      out += std::string(n, 'b');
      out += "\r\n";
      left -= n;
    }
    return out + "0\r\n\r\n";
  };
  {
    // Within the limit, the body is skipped and the connection lives on.
    RawClient c(ts.port());
    auto reply = c.RoundTrip(Chunked("/small", chunked_body(200 * 1024)));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->header.Has("Connection"));
    auto next = c.RoundTrip(Get("/next"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "ignored /next");
  }
  {
    // Over it (a length nobody announced), the connection is closed; the
    // rest of the body is never read as a request.
    RawClient c(ts.port());
    BackgroundSend send(c, Chunked("/large", chunked_body(300 * 1024)) + Get("/smuggled"));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ignored /large");
    EXPECT_EQ(c.ReadToEOF().find("smuggled"), std::string::npos);
  }
  {
    // An announced length over the limit: the reply says the connection
    // closes.
    RawClient c(ts.port());
    BackgroundSend send(c, "POST /declared HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n" +
                               std::string(300000, 'c'));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.Get("Connection"), "close");
    c.ReadToEOF();
  }
  EXPECT_EQ(calls.load(), 4);
}

TEST(Server, OnlyPlainChunkingIsAccepted) {
  std::mutex mu;
  std::vector<std::string> paths;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      paths.push_back(r.path);
    }
    auto body = ReadAll(r.body);
    (void)w.Write(body ? *body : "error");
  });
  // The body would parse as a second request if the server took it for no
  // body at all.
  const std::string hidden = Get("/hidden");
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  struct Case {
    std::string coding;
    int status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked, identity\r\n", 501},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: identity\r\n", 501},
      {"Transfer-Encoding: gzip\r\n", 501},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 501},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 501},
      {"Transfer-Encoding: identity\r\n" + length, 501},
      // Both framings at once: refused as a malformed request.
      {"Transfer-Encoding: chunked\r\n" + length, 400},
  };
  for (const Case& c : cases) {
    RawClient client(ts.port());
    auto reply =
        client.RoundTrip("POST /outer HTTP/1.1\r\nHost: t\r\n" + c.coding + "\r\n" + hidden);
    ASSERT_TRUE(reply) << c.coding;
    EXPECT_EQ(reply->status, c.status) << c.coding;
    if (c.status == 501) {
      EXPECT_EQ(reply->body, "501 Not Implemented: Unsupported transfer encoding") << c.coding;
    }
    EXPECT_EQ(reply->header.Get("Connection"), "close") << c.coding;
    EXPECT_TRUE(client.AtEOF()) << c.coding;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(paths.empty()) << paths.front();
  }
  // The plain coding, in any letter case.
  RawClient c(ts.port());
  auto reply = c.RoundTrip(
      "POST /plain HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hi");
}

TEST(Server, StalledTransfersAreClosedWhileProgressingOnesGoOn) {
  std::mutex mu;
  std::map<std::string, base::Error> errors;
  std::map<std::string, size_t> sizes;
  base::Signal upload_done, write_failed;
  ServerOptions opts;
  opts.stall_timeout = 300ms;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/download") {
          // A reply far larger than the socket buffers: it stalls once the
          // client stops reading.
          const std::string block(1 << 16, 'd');
          base::Error err;
          for (int i = 0; i < 16384 && !err; ++i) {
            if (auto put = w.Write(block); !put) err = put.error();
          }
          std::lock_guard lock(mu);
          errors[r.path] = err;
          write_failed.notify();
          return;
        }
        auto body = ReadAll(r.body);
        {
          std::lock_guard lock(mu);
          errors[r.path] = body ? base::Error() : body.error();
          sizes[r.path] = body ? body->size() : 0;
        }
        if (r.path == "/slow") upload_done.notify();
        (void)w.Write("got");
      },
      std::move(opts));

  // A body that stops coming: the handler's read fails with a time-out and
  // the connection is closed.
  RawClient stalled(ts.port());
  ASSERT_TRUE(stalled.Send("POST /stalled HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nsome"));
  // A client that never reads its reply.
  RawClient deaf(ts.port());
  ASSERT_TRUE(deaf.Send(Get("/download")));

  // An upload that keeps moving, byte by byte, for several times the limit.
  RawClient slow(ts.port());
  ASSERT_TRUE(slow.Send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 12\r\n\r\n"));
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(slow.Send("u"));
  }
  ASSERT_TRUE(upload_done.wait_for(kWait));
  auto reply = slow.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "got");

  // The stalled upload gets its reply (the handler saw the failure) and its
  // connection is closed.
  std::string rest = stalled.ReadToEOF();
  EXPECT_NE(rest.find("Connection: close\r\n"), std::string::npos) << rest;
  ASSERT_TRUE(write_failed.wait_for(kWait));
  std::lock_guard lock(mu);
  EXPECT_FALSE(errors["/slow"]) << errors["/slow"].message();
  EXPECT_EQ(sizes["/slow"], 12u);
  EXPECT_TRUE(base::IsNetTimeout(errors["/stalled"])) << errors["/stalled"].message();
  EXPECT_TRUE(base::IsNetTimeout(errors["/download"])) << errors["/download"].message();
}

using platform::testing::ThreadCount;

TEST(Server, IdleAndHalfSentConnectionsHoldNoThread) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  // Warm up: the event loop and a pooled thread exist.
  {
    RawClient c(ts.port());
    ASSERT_TRUE(c.RoundTrip(Get("/")));
  }
  const size_t before = ThreadCount();
  // Every tenth connection serves a request and stays open (a pooled thread
  // may stay behind for a while for each); the others send nothing or half
  // a head, and get no thread at all.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<RawClient>(ts.port());
    ASSERT_TRUE(c->connected());
    if (i % 10 == 0) {
      ASSERT_TRUE(c->RoundTrip(Get("/")));  // kept alive, now idle
    } else if (i % 2 == 1) {
      ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: "));  // head half sent
    }
    clients.push_back(std::move(c));
  }
  // Every connection is known to the server: one more request round trip
  // after all of them.
  RawClient probe(ts.port());
  ASSERT_TRUE(probe.RoundTrip(Get("/")));
  std::this_thread::sleep_for(100ms);
  const size_t during = ThreadCount();
  EXPECT_LT(during, before + 20 + 10)
      << "before " << before << ", with 200 idle connections " << during;
  // They are still served when they go on.
  for (int i = 0; i < 200; i += 10) {
    auto reply = clients[i]->RoundTrip(Get("/again"));
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "ok");
  }
  ASSERT_TRUE(clients[1]->Send("x\r\n\r\n"));
  auto reply = clients[1]->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
}

// A kept-alive connection waiting for its next request holds no thread of
// its own: the pooled threads that finished a reply serve whichever
// connection is ready next, so that a few threads serve many clients that
// each send one request after another.
TEST(Server, KeptAliveConnectionsShareTheThreadsThatServeThem) {
  std::atomic<int> started{0};
  ServerOptions opts;
  opts.thread_factory = [&](std::function<void()> f) {
    ++started;
    return std::thread(std::move(f));
  };
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, std::move(opts));
  constexpr int kClients = 32;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(ts.port()));
    ASSERT_TRUE(clients.back()->connected());
  }
  // One request after another, each on the next connection, while the
  // others wait for their next request.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kClients; ++i) {
      auto reply = clients[i]->RoundTrip(Get("/"));
      ASSERT_TRUE(reply) << round << " " << i;
      EXPECT_EQ(reply->body, "ok");
    }
  }
  EXPECT_LE(started.load(), 8) << "threads started for " << kClients << " kept-alive clients";
  // All of them at once are served too.
  for (auto& c : clients) ASSERT_TRUE(c->Send(Get("/again")));
  for (int i = 0; i < kClients; ++i) {
    auto reply = clients[i]->ReadReply();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "ok");
  }
}

// A kept-alive connection's next request is served while the thread that
// watched the waiting connections is held by a long request: nothing waits
// for that request to end.
TEST(Server, AWaitingConnectionIsServedWhileALongRequestHoldsItsThread) {
  base::Signal release;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") release.wait_for(kWait);
    (void)w.Write("ok");
  });
  RawClient held(ts.port());
  RawClient other(ts.port());
  ASSERT_TRUE(held.RoundTrip(Get("/")));
  ASSERT_TRUE(other.RoundTrip(Get("/")));
  // Both wait for their next request; one of them now holds a thread.
  ASSERT_TRUE(held.Send(Get("/hold")));
  for (int i = 0; i < 3; ++i) {
    auto reply = other.RoundTrip(Get("/again"));
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "ok");
  }
  release.notify();
  auto reply = held.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
}

TEST(Server, ThreadStartFailureRefusesOnlyThatConnection) {
  std::atomic<bool> fail{false};
  std::atomic<int> started{0};
  std::atomic<int> refused{0};
  ServerOptions opts;
  // No thread ends for being idle while the test holds them all.
  opts.worker_keep_idle = std::chrono::hours(1);
  opts.thread_factory = [&](std::function<void()> f) {
    if (fail.load()) {
      ++refused;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread");
    }
    ++started;
    return std::thread(std::move(f));
  };
  std::mutex mu;
  std::condition_variable held_cv;
  int holds = 0;
  base::Signal release;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          {
            std::lock_guard lock(mu);
            ++holds;
          }
          held_cv.notify_all();
          release.wait_for(kWait);
        }
        (void)w.Write("ok");
      },
      std::move(opts));
  // Every thread the server has is held by a request (the one it starts
  // ahead of the first request included, however the start-up went), so
  // that a new connection needs a new thread.
  std::vector<std::unique_ptr<RawClient>> busy;
  for (;;) {
    int now;
    {
      std::lock_guard lock(mu);
      now = holds;
    }
    if (now > 0 && now == started.load()) break;
    ASSERT_LT(busy.size(), 16u) << "threads keep starting";
    busy.push_back(std::make_unique<RawClient>(ts.port()));
    ASSERT_TRUE(busy.back()->Send(Get("/hold")));
    std::unique_lock lock(mu);
    ASSERT_TRUE(held_cv.wait_for(lock, kWait, [&] { return holds == now + 1; }));
  }
  fail = true;
  for (int i = 0; i < 3; ++i) {
    RawClient c(ts.port());
    ASSERT_TRUE(c.Send(Get("/")));
    EXPECT_EQ(c.ReadToEOF(), "") << i;  // closed without a reply
  }
  EXPECT_GE(refused.load(), 3);
  size_t logged = 0;
  for (const auto& line : ts.log()) {
    if (line.find("refusing a connection") != std::string::npos) ++logged;
  }
  EXPECT_EQ(logged, 1u) << "logged at most once a minute";
  // The requests in progress are unharmed, and the server serves once
  // threads start again.
  release.notify();
  for (auto& b : busy) {
    auto held = b->ReadReply();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "ok");
  }
  fail = false;
  RawClient after(ts.port());
  auto reply = after.RoundTrip(Get("/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
}

TEST(Server, HijackAfterTheHeadWaitedKeepsBufferedBytes) {
  // The head arrives in pieces (it waits on the event loop between them),
  // and the bytes after it come with its last piece.
  std::atomic<size_t> buffered{0};
  TestServer ts([&](ResponseWriter& w, Request&) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn);
    buffered = (*conn)->Buffered();
    std::string got;
    char buf[64];
    while (got.size() < 5) {
      auto n = (*conn)->Read(buf, sizeof buf);
      ASSERT_TRUE(n && *n > 0);
      got.append(buf, *n);
    }
    (void)(*conn)->Write("raw:" + got);
  });
  RawClient c(ts.port());
  ASSERT_TRUE(c.Send("GET /take HTTP/1.1\r\n"));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c.Send("Host: t\r\n\r\nAB"));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c.Send("CDE"));
  EXPECT_EQ(c.ReadToEOF(), "raw:ABCDE");
  EXPECT_EQ(buffered.load(), 2u);
}

TEST(Server, TakenOverConnectionsHaveNoStallLimit) {
  // The server's stall limit ends at Hijack: the new owner (a WebSocket, a
  // tunnel) may wait for its peer as long as it likes.
  ServerOptions opts;
  opts.stall_timeout = 100ms;
  base::Error read_err;
  std::string got;
  TestServer ts(
      [&](ResponseWriter& w, Request&) {
        auto conn = w.Hijack();
        ASSERT_TRUE(conn);
        char buf[16];
        auto n = (*conn)->Read(buf, sizeof buf);
        if (!n) {
          read_err = n.error();
          return;
        }
        got.assign(buf, *n);
        (void)(*conn)->Write("echo:" + got);
      },
      std::move(opts));
  RawClient c(ts.port());
  ASSERT_TRUE(c.Send(Get("/tunnel")));
  std::this_thread::sleep_for(400ms);  // four times the stall limit
  ASSERT_TRUE(c.Send("late"));
  EXPECT_EQ(c.ReadToEOF(), "echo:late");
  EXPECT_FALSE(read_err) << read_err.message();
}

TEST(Server, ServesAUnixSocketWithAnEmptyRemoteAddress) {
  std::string dir = std::filesystem::temp_directory_path() / ("web-unix-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = dir + "/ctl.sock";
  std::string seen = "unset";
  std::mutex mu;
  ServerOptions opts;
  opts.handler = [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      seen = r.remote_addr;
    }
    (void)w.Write("over unix " + r.path);
  };
  auto server = Server::ListenUnix(path, std::move(opts));
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ((*server)->addr(), path);
  ASSERT_FALSE((*server)->Start());

  UnixDialer dialer;
  auto conn = dialer.Dial(base::Context::Background(), "unix", path);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->Write("GET /x HTTP/1.1\r\nHost: vuvu\r\nConnection: close\r\n\r\n"));
  std::string reply;
  char buf[4096];
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    reply.append(buf, *n);
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("over unix /x")) << reply;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, "");
  }
  (*server)->Close();

  // A file already at the path fails the bind and stays as it was.
  std::string file = dir + "/taken";
  { std::ofstream(file) << "keep"; }
  ServerOptions again;
  again.handler = [](ResponseWriter&, Request&) {};
  auto refused = Server::ListenUnix(file, std::move(again));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "listen unix " + file + ": bind: address already in use");
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolv::web
