/*
 * Drives the HTTP server end to end over loopback sockets: a handler runs inside a real server
 * while the test body plays the client and checks the raw replies. Most tests build a TestServer
 * around a handler lambda, connect a RawClient to its port, then compare both the reply and what
 * the handler stored in captured locals. Handlers run on server threads, so the locals they
 * capture are declared before the server and outlive it. They are read once a reply, a signal or a
 * shutdown shows that the handler got far enough. Where order matters, a base::Signal holds one
 * side until the other has reached a given point.
 */
#include "internal/web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "internal/base/sync.h"
#include "internal/web/mux.h"
#include "internal/web/test_client.h"

namespace tolv::web {
namespace {

using testing::RawClient;
using namespace std::chrono_literals;

// Generous bound for anything a test waits for; never reached when the code
// works.
constexpr auto kWait = 30s;

// A server on 127.0.0.1 with a port of its own, serving on its own thread.
class TestServer {
 public:
  // The options come by value so a test can set limits or hooks. The handler and error_log fields
  // are overwritten here, whatever the caller put in them.
  explicit TestServer(HandlerFunc handler, ServerOptions options = {}) {
    options.handler = std::move(handler);
    // Server threads call this while the test thread may be reading the log, so both sides take
    // mu_.
    options.error_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    // Port 0 lets the system pick a free port, so tests can run side by side; port() gives the one
    // chosen.
    auto s = Server::Listen("127.0.0.1:0", std::move(options));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    server_ = std::move(*s);
    // A false result means no error. The same convention holds for Flush, Handle and Close in the
    // tests below.
    EXPECT_FALSE(server_->Start());
  }

  Server& server() { return *server_; }
  int port() const { return server_->port(); }
  std::vector<std::string> log() {
    // The caller gets a copy, so it can walk the lines without holding mu_ while the server goes
    // on logging.
    std::lock_guard lock(mu_);
    return log_;
  }
  bool LogContains(std::string_view text) {
    for (const auto& line : log()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
  // Declared last and therefore destroyed first: the error_log callback uses mu_ and log_, which
  // must still exist while the server winds down.
  std::unique_ptr<Server> server_;
};

std::string Get(std::string_view path, std::string_view extra = "") {
  // The extra text must consist of whole header lines, each with its own CRLF, because the blank
  // line that ends the head is appended right after it.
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
  // An address without a port comes back as an error value; no default port is filled in.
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
  // The handler writes the body after it has filled seen, so a complete reply means that the
  // fields checked below are set.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a%20b/c?x=1&y=%2F");
  // Only path is decoded: "%20" becomes a space here, while target and raw_query keep their
  // escapes as sent, including the "%2F".
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.raw_query, "x=1&y=%2F");
  EXPECT_EQ(seen.host, "example.test:1234");
  EXPECT_EQ(seen.proto, "HTTP/1.1");
  EXPECT_TRUE(seen.remote_addr.starts_with("127.0.0.1:")) << seen.remote_addr;
  // Field names match without regard to case, and repeated fields keep their order: "X-Two: 1" and
  // "x-two: 2" end up under one name.
  EXPECT_EQ(seen.header.Values("X-Two"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.content_length, 5);
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::mutex mu;
  std::set<std::string> peers;
  int count = 0;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    // The address includes the client's port, so a second connection would add a second entry to
    // the set.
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
    // HTTP/1.1 connections persist by default, so a reply that keeps the connection open needs no
    // such header.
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
      // Every 100th byte becomes a letter that cycles through the alphabet, so lost or misplaced
      // pieces show up. Offset 100 holds 'a' + 1 = 'b', and offset 9900 holds 'a' + 99 % 26 = 'a'
      // + 21 = 'v'.
      for (size_t i = 0; i < big.size(); i += 100) big[i] = static_cast<char>('a' + i / 100 % 26);
      (void)w.Write(big.substr(0, 3000));
      (void)w.Write(big.substr(3000));
    } else if (r.path == "/declared") {
      w.header().Set("Content-Length", "6000");
      (void)w.Write(std::string(6000, 'd'));
    } else if (r.path == "/empty") {
      w.WriteHeader(204);
      // A 204 reply may not carry a body, so the write has to report an error instead of dropping
      // the byte silently.
      EXPECT_TRUE(base::Is(w.Write("x").error(), ErrBodyNotAllowed()));
    } else if (r.path == "/status") {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(201);
      (void)w.Write("{}");
    }
  });
  // One connection serves all the paths below, so a reply with wrong framing would also spoil the
  // one after it.
  RawClient c(ts.port());
  auto small = c.RoundTrip(Get("/small"));
  ASSERT_TRUE(small);
  // The handler set no length. The 28 bytes were still buffered when it returned, so the server
  // could count them and needs no chunking.
  EXPECT_EQ(small->header.Get("Content-Length"), "28");
  EXPECT_EQ(small->header.Get("Content-Type"), "text/html; charset=utf-8");  // sniffed
  EXPECT_FALSE(small->header.Has("Transfer-Encoding"));

  auto large = c.RoundTrip(Get("/large"));
  ASSERT_TRUE(large);
  // Writes of 3000 and 7000 bytes with no declared length: the reply starts before the total is
  // known, so it has to be chunked.
  EXPECT_EQ(large->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(large->header.Has("Content-Length"));
  ASSERT_EQ(large->body.size(), 10000u);
  EXPECT_EQ(large->body[100], 'b');
  EXPECT_EQ(large->body[9900], static_cast<char>('a' + 99 % 26));

  auto declared = c.RoundTrip(Get("/declared"));
  ASSERT_TRUE(declared);
  // A length set by the handler is kept and takes the place of chunking.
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
  // Head and chunks are read step by step. Waiting for a whole reply here would block, since the
  // handler does not finish until first_read is signalled further down.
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
  // An empty chunk is the regular end of a chunked body. A connection that is cut short gives no
  // value at all, as the "/throw-late" case below relies on.
  EXPECT_EQ(*end, "");
  EXPECT_TRUE(handler_saw_client);
}

TEST(Server, RequestBodyIsStreamedToTheHandler) {
  base::Signal got_first_part;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    char buf[5];
    size_t have = 0;
    // One Read may return fewer bytes than asked for, so the loop goes on until all five are
    // there. It asks only for what is still missing and so leaves the second half to ReadAll.
    while (have < sizeof buf) {
      auto n = r.body->Read(buf + have, sizeof buf - have);
      // Inside a lambda ASSERT_TRUE returns from the lambda only: a failure here ends the handler,
      // not the test body.
      ASSERT_TRUE(n && *n > 0);
      have += *n;
    }
    got_first_part.notify();
    auto rest = ReadAll(r.body);
    ASSERT_TRUE(rest);
    (void)w.Write(std::string(buf, 5) + "|" + *rest);
  });
  RawClient c(ts.port());
  ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nfirst"));
  // The handler has the first half while the client still holds the rest.
  ASSERT_TRUE(got_first_part.wait_for(kWait));
  ASSERT_TRUE(c.Send("after"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "first|after");
}

TEST(Server, RequestBodies) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/limited") {
      // The limit is inclusive: the body of exactly 10 bytes further down passes, while the one of
      // 100000 makes ReadAll fail.
      MaxBytesBody limited(r.body, 10, &w);
      auto all = ReadAll(&limited);
      if (!all) {
        Error(w, "too large", 413);
        // Needed because a failed read leaves no body to write below.
        return;
      }
      (void)w.Write(*all);
      return;
    }
    if (r.path == "/ignore") {
      (void)w.Write("ignored");
      return;
    }
    // The echo reply has three parts: the declared length, the number of bytes read and the first
    // eight of them. This shows in one string whether the length and the content agree.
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
    // A chunked request has no length up front, hence -1. Chunks of 4 and 6 bytes make 10, the
    // ";ext=1" extension does not reach the body, and the prefix stops after eight letters.
    EXPECT_EQ(chunked->body, "-1:10:abcdefgh");

    // A small body the handler never read is skipped; the connection lives on.
    auto ignored = c.RoundTrip("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz");
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->body, "ignored");
    // Had "xyz" been left in the stream, the next request line would begin with "xyzPOST" and this
    // request would fail.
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
    // The client has not sent any of the body yet, so the interim reply must come before the final
    // one.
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
  // The two cases lie on either side of this limit: a field of 20000 bytes exceeds 16384 and gets
  // 431, while one of 15000 plus the short remaining lines fits and gets 200.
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
  // Stays at zero if the server answers malformed requests itself, without ever calling the
  // handler.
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
  };
  for (const Case& c : cases) {
    // Each case gets a fresh connection, so one bad request cannot affect how the next is read.
    RawClient client(ts.port());
    auto reply = client.RoundTrip(c.request);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 400) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
  EXPECT_EQ(calls.load(), 0);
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
  // The client must be told that this is a HEAD request. The reply announces a Content-Length of
  // 11 but no body follows, and without the flag the client would wait for those bytes.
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
  // The list joins the methods of both routes for this path. HEAD was never registered; it comes
  // with the GET route.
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
  // The hook runs on a server thread, so it stores its own copies under the lock for the checks at
  // the end.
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
        // An int does not derive from std::exception, so this shows that the server catches
        // arbitrary thrown types.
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
    // Headers the handler set before throwing are discarded together with the buffered "partial".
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
    // No value, as opposed to an empty chunk, lets the client tell a truncated reply from a
    // complete one.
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
  // The cases ran one after another, so the entries are in request order, and "/ok" added none.
  ASSERT_EQ(panics.size(), 3u);
  EXPECT_EQ(panics[0].first, "/throw");
  EXPECT_EQ(panics[0].second.value, "boom");
  EXPECT_EQ(panics[0].second.type, "std::runtime_error");
  EXPECT_EQ(panics[1].first, "/throw-int");
  EXPECT_EQ(panics[1].second.type, "int");
  EXPECT_EQ(panics[2].second.value, "late");
  // The text stops at the colon because the client's port differs from run to run.
  EXPECT_TRUE(ts.LogContains("http: panic serving 127.0.0.1:"));
}

TEST(Server, GracefulShutdownWaitsForRunningRequest) {
  base::Signal started, release;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      started.notify();
      // The wait is bounded, so a test that fails before the release still comes to an end.
      release.wait_for(kWait);
    }
    (void)w.Write("done " + r.path);
  });
  // An idle kept-alive connection, and one with a request in progress.
  RawClient idle(ts.port());
  // The full round trip makes this connection truly idle: it has served a request and has none in
  // progress.
  ASSERT_TRUE(idle.RoundTrip(Get("/quick")));
  RawClient busy(ts.port());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  // Shutdown may start only after the handler is running; otherwise there might be no request in
  // progress for it to wait for.
  ASSERT_TRUE(started.wait_for(kWait));

  std::atomic<bool> returned{false};
  base::Error shutdown_err;
  // Shutdown blocks until the slow request is done, so it needs a thread of its own while this one
  // acts as the client.
  std::thread stopper([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    shutdown_err = ts.server().Shutdown(ctx);
    returned = true;
  });
  // The idle connection is closed at once; new connections are refused.
  EXPECT_TRUE(idle.AtEOF());
  bool refused = false;
  // The listener closes at some moment after the stopper starts, so this polls: 3000 tries 10 ms
  // apart make about 30 s, the same bound as kWait.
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
  // The join has to come before shutdown_err is read, since the other thread writes that plain
  // variable.
  stopper.join();
  EXPECT_FALSE(shutdown_err) << shutdown_err.message();
  EXPECT_TRUE(busy.AtEOF());
}

TEST(Server, ShutdownPastItsDeadlineClosesConnections) {
  base::Signal started;
  std::atomic<bool> ctx_ended{false};
  TestServer ts([&](ResponseWriter&, Request& r) {
    started.notify();
    // Gives true when the request context ends and false when the time runs out, so the flag
    // records which of the two happened.
    ctx_ended = r.ctx.wait_for(kWait);
  });
  RawClient c(ts.port());
  ASSERT_TRUE(c.Send(Get("/stuck")));
  ASSERT_TRUE(started.wait_for(kWait));
  // The handler cannot finish by itself within 100 ms, so Shutdown has to give up with the
  // deadline error and cut the connection.
  base::Error err = ts.server().Shutdown(base::Clock::now() + 100ms);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded())) << err.message();
  c.ReadToEOF();  // the connection is closed
  // The handler stores its result on its own thread, possibly after Shutdown has returned, so the
  // flag is polled.
  for (int i = 0; i < 3000 && !ctx_ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ctx_ended.load());
}

TEST(Server, ClientGoingAwayEndsTheRequestContext) {
  base::Signal started, ended;
  TestServer ts([&](ResponseWriter&, Request& r) {
    started.notify();
    // The handler neither reads nor writes, so the server itself has to notice that the client
    // left while the handler is still running.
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
    // The client sends the 11 bytes of "EXTRA-BYTES" in one write with the head, so the server has
    // already read them. They must pass to the new owner of the connection and not be lost.
    buffered = (*conn)->Buffered();
    std::string got;
    char buf[64];
    while (got.size() < 11) {
      auto n = (*conn)->Read(buf, sizeof buf);
      ASSERT_TRUE(n && *n > 0);
      got.append(buf, *n);
    }
    // Once the connection is taken over, the writer refuses further use, and the error tells why.
    late_write = w.Write("x").error();
    (void)(*conn)->Write("raw:" + got);
    (*conn)->Close();
  });
  RawClient c(ts.port());
  ASSERT_TRUE(c.Send(Get("/take") + "EXTRA-BYTES"));
  // The reply has no status line: after the takeover only the handler's own bytes go out.
  // ReadToEOF ends because the handler closes the connection.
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
  // The failed takeover does no harm to the reply, which still arrives as usual.
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(err);

  ResponseRecorder rec;
  auto none = rec.Hijack();
  ASSERT_FALSE(none);
  // A recorder used without a server has its own error, distinct from the one for a connection
  // already taken over.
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
    // The empty string means that the server closed the connection without sending any reply to
    // the unfinished head.
    EXPECT_EQ(c.ReadToEOF(), "");
  }
  {
    // A kept-alive connection left idle.
    RawClient c(ts.port());
    ASSERT_TRUE(c.RoundTrip(Get("/")));
    EXPECT_TRUE(c.AtEOF());
  }
  // Only the request on the idle connection was complete; the unfinished head never reached the
  // handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST(Server, Http10ClosesAfterTheReply) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    (void)w.Write(r.proto);
    (void)w.Flush();  // length unknown: the end of the connection ends the body
    (void)w.Write("!");
  });
  RawClient c(ts.port());
  // HTTP/1.0 does not require a Host header, so this is accepted, unlike the HTTP/1.1 request
  // without one in MalformedRequests.
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
  std::string all = c.ReadToEOF();
  EXPECT_TRUE(all.starts_with("HTTP/1.0 200 OK\r\n")) << all;
  EXPECT_EQ(all.find("chunked"), std::string::npos);
  // The body follows the blank line as plain bytes, "HTTP/1.0" and then "!", with no chunk sizes
  // between them.
  EXPECT_TRUE(all.ends_with("\r\n\r\nHTTP/1.0!")) << all;
}

TEST(Server, CloseEndsServeAndRequestContexts) {
  base::Signal started;
  std::atomic<bool> ended{false};
  ServerOptions opts;
  // This test uses Server directly, because it needs the value that Serve returns and the moment
  // at which the server is destroyed.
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
  // After Close, Serve reports this error as its normal result. The join above makes serve_err
  // ready to read.
  EXPECT_TRUE(base::Is(serve_err, ErrServerClosed()));
  server->reset();  // waits for the connection thread
  EXPECT_TRUE(ended.load());
}

TEST(Server, DestructionEndsTakenOverConnections) {
  base::Signal taken;
  std::atomic<bool> read_failed{false};
  // Held by pointer so that the test can destroy the server while the handler is still blocked in
  // its read.
  std::unique_ptr<TestServer> ts = std::make_unique<TestServer>([&](ResponseWriter& w, Request&) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn);
    taken.notify();
    char buf[16];
    // Blocks until the server goes away: the client never sends more.
    auto n = (*conn)->Read(buf, sizeof buf);
    // Both an error and a count of zero mean that the connection has ended.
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
  // A field whose name is not valid is left out, while the other fields are still sent.
  EXPECT_FALSE(reply->header.Has("Bad Name"));
  EXPECT_FALSE(reply->header.Has("Injected"));
  // CR and LF each become one space, hence the two spaces. The value stays on a single line and
  // cannot start a new field.
  EXPECT_EQ(reply->header.Get("X-Value"), "a  Injected: yes");
  EXPECT_EQ(reply->header.Get("X-Good"), "2");
}

TEST(Server, NoInterimReplyOnceTheReplyStarted) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    // The flush sends the head before the body is read. An interim 100 after that would land in
    // the middle of the final reply.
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
  // The client sends the body without having seen a 100, and the handler still receives it.
  ASSERT_TRUE(c.Send("late"));
  auto chunk = c.ReadChunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, "late");
}

TEST(Server, WriterMisuseIsLogged) {
  TestServer ts([](ResponseWriter& w, Request&) {
    w.WriteHeader(202);
    // The first status stands: this second call changes nothing in the reply and only leaves a
    // line in the log.
    w.WriteHeader(500);
  });
  RawClient c(ts.port());
  auto reply = c.RoundTrip(Get("/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 202);
  // Nothing was flushed, so the reply went out after the handler returned, and the line is already
  // in the log by now.
  EXPECT_TRUE(ts.LogContains("superfluous response.WriteHeader"));
}

}  // namespace
}  // namespace tolv::web
