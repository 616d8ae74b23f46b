/*
 * Drives the proxy over loopback, with a Client in front and a TestServer as upstream, both sides
 * wired up by ProxyFixture. Each proxy test supplies the upstream's handler and sometimes options,
 * then checks what the client got, what the upstream saw or what was logged. The streaming tests
 * use signals to hold one side until the other has acted, so they depend on order and not on
 * timing. The WebSocket echo test builds and parses frames by hand on the body of the 101 reply.
 * The last test calls a director directly, without servers.
 */
#include "internal/foundation/web/reverse_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/test_server.h"
#include "internal/foundation/web/websocket.h"

namespace tolv::web {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

using testing::kWait;

base::Context ProxyCtx() { return base::Context::Background(); }

base::Result<std::string> SlurpBody(ResponseBody& body) { return ReadAll(&body); }

// A proxy server in front of an upstream server.
struct ProxyFixture {
  explicit ProxyFixture(HandlerFunc upstream_handler, ReverseProxyOptions options = {})
      : upstream(std::move(upstream_handler)) {
    // The upstream already runs at this point, so its port is known. Paths gain the "/base" prefix
    // unless a test brings its own director.
    if (!options.director) {
      options.director = SingleHostDirector(*url::Parse(upstream.URL("/base")));
    }
    // Replaces a log hook set by the test. It runs on the front server's threads, hence the lock,
    // and it holds this, so the fixture must stay where it was built.
    options.error_log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      log.emplace_back(line);
    };
    proxy = std::make_unique<ReverseProxy>(std::move(options));
    // The handler keeps a pointer to the proxy, so the proxy is made first. Members are destroyed
    // in reverse order, which stops this server before the proxy goes.
    front = std::make_unique<TestServer>(proxy->Handler());
  }
  std::string URL(std::string_view path) const { return front->URL(path); }

  // The log outlives the servers, whose handlers may still write to it
  // while they shut down.
  std::mutex mu;
  std::vector<std::string> log;
  TestServer upstream;
  std::unique_ptr<ReverseProxy> proxy;
  std::unique_ptr<TestServer> front;
};

// Upstream handler that describes the request it got, one header per line.
void Describe(ResponseWriter& w, Request& r) {
  // A failed read shows up as "body=ERR" in the first line, so a test comparing that line also
  // catches a broken upload.
  auto body = ReadAll(r.body);
  std::string out =
      r.method + " " + r.target + " host=" + r.host + " body=" + body.value_or("ERR") + "\n";
  for (const auto& f : r.header.fields()) {
    for (const auto& v : f.values) out += f.name + ": " + v + "\n";
  }
  // X-Resp-Hop is in no fixed list and goes only because Connection names it here; Keep-Alive goes
  // by the fixed list.
  w.header().Set("Connection", "X-Resp-Hop");
  w.header().Set("X-Resp-Hop", "1");
  w.header().Set("Keep-Alive", "timeout=5");
  w.header().Set("X-Resp", "ok");
  w.header().Add("Set-Cookie", "a=1");
  (void)w.Write(out);
}

TEST(ReverseProxy, RewritesRequestAndDropsHopByHopFields) {
  ProxyFixture fx(Describe);
  // The "%2F" must survive: decoded and escaped afresh, it would be a plain slash and the upstream
  // would see "/x/a/b".
  auto req = NewRequest(ProxyCtx(), "POST", fx.URL("/x/a%2Fb?q=1"), "payload");
  ASSERT_TRUE(req.has_value());
  // X-Hop can be dropped only through this field, while the other hop-by-hop names below are
  // removed even when Connection doesn't name them.
  req->header.Set("Connection", "X-Hop, keep-alive");
  req->header.Set("X-Hop", "secret");
  req->header.Set("Keep-Alive", "300");
  req->header.Set("Proxy-Authorization", "Basic Zm9v");
  req->header.Set("Proxy-Connection", "keep-alive");
  // Has no "trailers" token, so the proxy doesn't put Te back.
  req->header.Set("Te", "gzip");
  req->header.Set("Trailer", "X-T");
  req->header.Set("Upgrade", "h2c");  // not asked for by Connection
  req->header.Set("X-Keep", "yes");
  req->header.Set("X-Forwarded-For", "10.0.0.1");
  Client client;
  auto resp = client.Do(std::move(*req));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  auto seen = SlurpBody(*resp->body);
  ASSERT_TRUE(seen.has_value());
  // Path joined after the target's, its escaping kept, query carried.
  EXPECT_EQ(seen->substr(0, seen->find('\n')),
            "POST /base/x/a%2Fb?q=1 host=127.0.0.1:" + std::to_string(fx.upstream.port()) +
                " body=payload");
  EXPECT_NE(seen->find("X-Keep: yes\n"), std::string::npos) << *seen;
  // These are substring searches over the whole description, values included, so "Connection"
  // would also find a leftover Proxy-Connection.
  for (const char* gone : {"X-Hop", "Keep-Alive", "Proxy-Authorization", "Proxy-Connection",
                           "Te:", "Trailer", "Upgrade", "Connection"}) {
    EXPECT_EQ(seen->find(gone), std::string::npos) << gone << " in\n" << *seen;
  }
  // The client's own X-Forwarded-For passes untouched; none is added.
  EXPECT_NE(seen->find("X-Forwarded-For: 10.0.0.1\n"), std::string::npos) << *seen;
  // Reply: hop-by-hop fields dropped, the rest carried.
  EXPECT_EQ(resp->header.Get("X-Resp"), "ok");
  EXPECT_EQ(resp->header.Get("Set-Cookie"), "a=1");
  EXPECT_FALSE(resp->header.Has("X-Resp-Hop"));
  EXPECT_FALSE(resp->header.Has("Keep-Alive"));
}

TEST(ReverseProxy, ForwardedForAndHooks) {
  ReverseProxyOptions opts;
  opts.add_x_forwarded_for = true;
  opts.modify_response = [](ClientResponse& resp) -> base::Error {
    // The hook sees the URL sent upstream, so the client's "/refuse" appears as "/base/refuse".
    if (resp.request_url.path == "/base/refuse") return base::Error::New("refused by filter");
    resp.header.Set("X-Modified", "yes");
    resp.header.Del("Set-Cookie");
    return {};
  };
  ProxyFixture fx(Describe, std::move(opts));
  Client client;
  auto req = NewRequest(ProxyCtx(), "GET", fx.URL("/ok"));
  req->header.Set("X-Forwarded-For", "10.0.0.1");
  auto resp = client.Do(std::move(*req));
  ASSERT_TRUE(resp.has_value());
  auto seen = *SlurpBody(*resp->body);
  EXPECT_NE(seen.find("X-Forwarded-For: 10.0.0.1, 127.0.0.1\n"), std::string::npos) << seen;
  EXPECT_EQ(resp->header.Get("X-Modified"), "yes");
  EXPECT_FALSE(resp->header.Has("Set-Cookie"));

  resp = client.Get(ProxyCtx(), fx.URL("/refuse"));
  ASSERT_TRUE(resp.has_value());
  // The upstream did answer, but the hook refused before anything was written, so the client gets
  // the proxy's 502 and none of the upstream's text.
  EXPECT_EQ(resp->status, 502);
  EXPECT_EQ(*SlurpBody(*resp->body), "");
  std::lock_guard lock(fx.mu);
  // One line for two requests: the refused one is logged and the good one is not.
  ASSERT_EQ(fx.log.size(), 1u);
  EXPECT_NE(fx.log[0].find("refused by filter"), std::string::npos);
}

TEST(ReverseProxy, UnreachableUpstreamIsBadGateway) {
  // A port nobody listens on.
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string dead = "http://" + (*l)->addr() + "/";
  l->reset();

  struct Case {
    std::string name;
    bool custom_handler;
    int want_status;
    std::string want_body;
  } cases[] = {{"default", false, 502, ""}, {"custom", true, 503, "upstream down\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReverseProxyOptions opts;
    opts.director = SingleHostDirector(*url::Parse(dead));
    // Declared before the fixture because the handler writes to it by reference; it is destroyed
    // after the servers have stopped.
    std::string handled;
    if (c.custom_handler) {
      opts.error_handler = [&](ResponseWriter& w, const Request&, const base::Error& err) {
        handled = err.message();
        Error(w, "upstream down", 503);
      };
    }
    // The director is already set, so the fixture keeps it and this upstream is never contacted.
    ProxyFixture fx([](ResponseWriter&, Request&) {}, std::move(opts));
    Client client;
    auto resp = client.Get(ProxyCtx(), fx.URL("/x"));
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, c.want_status);
    EXPECT_EQ(*SlurpBody(*resp->body), c.want_body);
    // With a custom handler nothing is logged, so the error text is taken from what the handler
    // received.
    std::string failure = c.custom_handler ? handled : (fx.log.empty() ? "" : fx.log[0]);
    EXPECT_NE(failure.find("connection refused"), std::string::npos) << failure;
  }
}

TEST(ReverseProxy, ServerSentEventsArriveOneByOne) {
  // One signal for each event: the upstream sends event i, then waits until the client has read
  // it. If the proxy held an event back, the wait would run out, the handler would return early
  // and finished would stay false.
  base::Signal next[3];
  std::atomic<bool> finished{false};
  ProxyFixture fx([&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Cache-Control", "no-cache");
    for (int i = 0; i < 3; ++i) {
      (void)w.Write("data: event " + std::to_string(i) + "\n\n");
      (void)w.Flush();
      // The next event only once the client has seen this one.
      if (!next[i].wait_for(kWait)) return;
    }
    finished = true;
  });
  Client client;
  auto resp = client.Get(ProxyCtx(), fx.URL("/events"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/event-stream");
  char buf[256];
  for (int i = 0; i < 3; ++i) {
    std::string want = "data: event " + std::to_string(i) + "\n\n";
    std::string got;
    // A read may return part of an event, so pieces are gathered up to the expected length.
    while (got.size() < want.size()) {
      auto n = resp->body->Read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value() && *n > 0);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, want);
    EXPECT_FALSE(finished.load());  // the upstream is still waiting
    next[i].notify();
  }
  // The last signal lets the handler return. It sets finished before that, so once the end of the
  // body is seen the flag must be true.
  auto end = SlurpBody(*resp->body);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, "");
  EXPECT_TRUE(finished.load());
}

TEST(ReverseProxy, ClientLeavingEndsTheUpstreamRequest) {
  base::Signal upstream_ended;
  ProxyFixture fx([&](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/event-stream");
    // An endless stream that only stops when its request ends.
    while (!r.ctx.done()) {
      // The two calls report failure in opposite ways: Write's result is false when it fails,
      // Flush returns an error that is true.
      if (!w.Write("data: tick\n\n") || w.Flush()) break;
      base::SleepFor(r.ctx, 10ms);
    }
    upstream_ended.notify();
  });
  Client client;
  auto resp = client.Get(ProxyCtx(), fx.URL("/stream"));
  ASSERT_TRUE(resp.has_value());
  char buf[64];
  // Waits for the first bytes, so the stream is known to be running through the proxy before the
  // client leaves.
  auto got = resp->body->Read(buf, sizeof buf);
  ASSERT_TRUE(got.has_value() && *got > 0);
  // The proxy notices when a write to the client fails; it then closes the upstream's reply, which
  // ends the handler's loop.
  resp->body->Close();
  EXPECT_TRUE(upstream_ended.wait_for(kWait));
}

TEST(ReverseProxy, LargeBodiesStreamBothWays) {
  // 8388608 bytes, or 64 times the proxy's default buffer, so the copy loops have to go round many
  // times.
  constexpr size_t kSize = 8u << 20;
  ProxyFixture fx([](ResponseWriter& w, Request& r) {
    // Echo the upload as it arrives, without holding it.
    char buf[65536];
    size_t total = 0;
    for (;;) {
      auto got = r.body->Read(buf, sizeof buf);
      if (!got || *got == 0) break;
      total += *got;
      (void)w.Write(std::string_view(buf, *got));
    }
    (void)total;
  });
  std::string data(kSize, 'a');
  // Marks the start of each 4096-byte block with a letter that cycles through 26, so that lost or
  // swapped neighbouring blocks change the content and not only the size.
  for (size_t i = 0; i < kSize; i += 4096) data[i] = static_cast<char>('a' + (i / 4096) % 26);
  Client client;
  auto resp = client.Post(ProxyCtx(), fx.URL("/echo"), "application/octet-stream", data);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto back = SlurpBody(*resp->body);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->size(), kSize);
  EXPECT_TRUE(*back == data);
}

// ---- WebSocket through the proxy ------------------------------------------------

// Sends one client frame (masked, as clients must).
bool SendFrame(ResponseBody& conn, int opcode, std::string_view payload) {
  std::string f;
  // The top bit marks a final frame, so every call sends a whole message; opcode 1 gives the byte
  // 0x81.
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    // From 126 bytes on, the length field holds 126 and the real length follows in two bytes, high
    // one first: 1000 becomes 0x03 0xe8. Payloads must stay below 65536 bytes, since there is no
    // longer form here.
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  // The receiver undoes this with the same four bytes. 'o' (0x6f) goes out as 0x7d under the first
  // mask byte, 0x12.
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return conn.Write(f).has_value();
}

struct Frame {
  int opcode = 0;
  std::string payload;
};

// Reads one server frame (unmasked).
std::optional<Frame> ReadFrame(ResponseBody& conn) {
  auto read_exact = [&](size_t n) -> std::optional<std::string> {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // Asks for no more than is still needed, so bytes of the next frame stay on the connection
      // for the next call. An end or an error before n bytes gives nullopt.
      auto got = conn.Read(buf, std::min(sizeof buf, n - out.size()));
      if (!got || *got == 0) return std::nullopt;
      out.append(buf, *got);
    }
    return out;
  };
  auto head = read_exact(2);
  if (!head) return std::nullopt;
  Frame f;
  f.opcode = (*head)[0] & 0x0f;
  // The cast comes first because char may be signed. The reply to the 1000-byte message has 1006
  // bytes with its "echo: " prefix, so it arrives as 126 followed by 0x03 0xee.
  size_t len = static_cast<unsigned char>((*head)[1]) & 0x7f;
  if (len == 126) {
    auto ext = read_exact(2);
    if (!ext) return std::nullopt;
    len = (static_cast<unsigned char>((*ext)[0]) << 8) | static_cast<unsigned char>((*ext)[1]);
  }
  auto payload = read_exact(len);
  if (!payload) return std::nullopt;
  f.payload = *payload;
  return f;
}

TEST(ReverseProxy, WebSocketEchoBothWays) {
  base::Signal upstream_done;
  std::atomic<int> echoed{0};
  ProxyFixture fx([&](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(w, r, UpgradeOptions{});
    if (!ws) return;
    // The server speaks first, then echoes until the client closes.
    (void)(*ws)->WriteMessage(MessageType::kText, "welcome");
    for (;;) {
      auto m = (*ws)->ReadMessage();
      // The client's close frame makes ReadMessage fail, which is how this loop ends.
      if (!m) break;
      echoed.fetch_add(1);
      (void)(*ws)->WriteMessage(m->type, "echo: " + m->data);
    }
    upstream_done.notify();
  });
  auto req = NewRequest(ProxyCtx(), "GET", fx.URL("/ws"));
  ASSERT_TRUE(req.has_value());
  // The proxy forwards Upgrade only when Connection asks for it, so both fields are needed.
  req->header.Set("Connection", "Upgrade");
  req->header.Set("Upgrade", "websocket");
  req->header.Set("Sec-WebSocket-Version", "13");
  req->header.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  Client client;
  auto resp = client.Do(std::move(*req));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  ASSERT_EQ(resp->status, 101);
  // The upstream works this out from the key above, so finding it here shows that the key went up
  // and the answer came back through the tunnel's reply head.
  EXPECT_EQ(resp->header.Get("Sec-Websocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(resp->header.Get("Upgrade"), "websocket");
  ResponseBody& conn = *resp->body;

  // Read before the client has sent a frame, which shows that the upstream's bytes get through
  // without waiting for the client.
  auto hello = ReadFrame(conn);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->opcode, 1);
  EXPECT_EQ(hello->payload, "welcome");
  // The 1000-byte message uses the longer length form in both directions, with short frames before
  // and after it to show that framing stays in step.
  for (const std::string& msg : {std::string("one"), std::string(1000, 'm'), std::string("two")}) {
    ASSERT_TRUE(SendFrame(conn, 1, msg));
    auto back = ReadFrame(conn);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->payload, "echo: " + msg);
  }
  EXPECT_EQ(echoed.load(), 3);
  // A close frame: the upstream answers it and ends; the tunnel closes.
  ASSERT_TRUE(SendFrame(conn, 8, std::string("\x03\xe8", 2)));
  auto closing = ReadFrame(conn);
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(closing->opcode, 8);
  EXPECT_TRUE(upstream_done.wait_for(kWait));
  char buf[16];
  auto end = conn.Read(buf, sizeof buf);
  // The closed tunnel may show up as an error or as a plain end, and both are accepted.
  EXPECT_TRUE(!end.has_value() || *end == 0);
}

TEST(ReverseProxy, UpgradeRefusedWhenBackendSwitchesToAnotherProtocol) {
  ProxyFixture fx([](ResponseWriter& w, Request&) {
    // Takes the raw connection to write a 101 by hand, naming a protocol the client did not ask
    // for.
    auto conn = w.Hijack();
    if (!conn) return;
    (void)(*conn)->Write(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: other\r\n\r\n");
    (*conn)->Close();
  });
  auto req = NewRequest(ProxyCtx(), "GET", fx.URL("/ws"));
  req->header.Set("Connection", "Upgrade");
  req->header.Set("Upgrade", "websocket");
  Client client;
  auto resp = client.Do(std::move(*req));
  ASSERT_TRUE(resp.has_value());
  // The mismatch is found before the client's connection is taken over, so an ordinary 502 can
  // still be sent.
  EXPECT_EQ(resp->status, 502);
  std::lock_guard lock(fx.mu);
  ASSERT_FALSE(fx.log.empty());
  EXPECT_NE(fx.log[0].find("switch protocol \"other\""), std::string::npos) << fx.log[0];
}

TEST(SingleHostDirector, JoinsPathsAndQueries) {
  struct {
    std::string target, in_path, in_query, want;
  } cases[] = {
      {"http://h:1", "/a", "", "http://h:1/a"},
      {"http://h:1/", "/a", "x=1", "http://h:1/a?x=1"},
      {"http://h:1/base", "/a", "", "http://h:1/base/a"},
      {"http://h:1/base/", "/a/", "", "http://h:1/base/a/"},
      {"http://h:1/?k=v", "/a", "x=1", "http://h:1/a?k=v&x=1"},
      {"https://H:443/p?k=v", "/", "", "https://h:443/p/?k=v"},
  };
  for (const auto& c : cases) {
    ClientRequest out;
    out.url.scheme = "http";
    // No raw path is set, so the director leaves it empty for these plain targets and the URL is
    // written from the joined path.
    out.url.path = c.in_path;
    out.url.raw_query = c.in_query;
    SingleHostDirector (*url::Parse(c.target))(out, Request{});
    EXPECT_EQ(out.url.String(), c.want) << c.target << " + " << c.in_path;
  }
}

}  // namespace
}  // namespace tolv::web
