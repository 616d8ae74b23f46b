// The server with a certificate: TLS on every connection, handshakes off the
// accepting thread and within their deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/test_certs.h"
#include "internal/foundation/web/test_client.h"
#include "internal/foundation/web/test_server.h"
#include "internal/foundation/web/tls.h"

namespace tolv::web {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestServer;

using testing::kWait;

struct Certs {
  testing::ThrowAwayCert ca;
  testing::ThrowAwayCert leaf;
};

Certs MakeCerts() {
  auto ca = testing::MakeCA("Server Test CA");
  EXPECT_TRUE(ca.has_value());
  auto leaf = testing::MakeServerCert(*ca, "localhost", "DNS:localhost,IP:127.0.0.1");
  EXPECT_TRUE(leaf.has_value());
  return {*ca, *leaf};
}

ServerOptions TLSOptions(const Certs& c) {
  ServerOptions o;
  o.tls = TLSServerConfig{c.leaf.cert_pem, c.leaf.key_pem};
  return o;
}

base::Result<std::unique_ptr<Conn>> Connect(int port, const std::string& ca_pem,
                                            const std::string& name,
                                            std::chrono::nanoseconds limit = kWait) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto raw = DialTCP(ctx, "127.0.0.1:" + std::to_string(port));
  if (!raw) return raw;
  auto tls =
      TLSClient(ctx, std::move(*raw), {.root_cas_pem = ca_pem, .server_name = name}, "127.0.0.1");
  cancel();
  return tls;
}

// One reply with a Content-Length: the head's status line and the body.
struct Simple {
  std::string status_line;
  std::string body;
};

std::optional<Simple> ReadReply(Conn& c, std::string& buf) {
  char chunk[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    auto got = c.Read(chunk, sizeof chunk);
    if (!got || *got == 0) return std::nullopt;
    buf.append(chunk, *got);
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t length = 0;
  if (size_t at = head.find("\r\nContent-Length: "); at != std::string::npos) {
    length = std::stoul(head.substr(at + 18));
  }
  while (buf.size() < length) {
    auto got = c.Read(chunk, sizeof chunk);
    if (!got || *got == 0) return std::nullopt;
    buf.append(chunk, *got);
  }
  Simple out{head.substr(0, head.find("\r\n")), buf.substr(0, length)};
  buf.erase(0, length);
  return out;
}

TEST(ServerTLS, ServesRequestsOnAKeptConnection) {
  Certs certs = MakeCerts();
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        std::string body;
        char buf[256];
        while (r.body) {
          auto got = r.body->Read(buf, sizeof buf);
          if (!got || *got == 0) break;
          body.append(buf, *got);
        }
        std::string reply = r.method + " " + r.path + " " + r.remote_addr + " " + body;
        w.header().Set("Content-Length", std::to_string(reply.size()));
        (void)w.Write(reply);
      },
      TLSOptions(certs));
  auto conn = Connect(ts.port(), certs.ca.cert_pem, "localhost");
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  const std::string me = (*conn)->LocalAddr();
  std::string buf;
  ASSERT_TRUE((*conn)->Write("GET /one HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto first = ReadReply(**conn, buf);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status_line, "HTTP/1.1 200 OK");
  // The handler sees the TCP peer, not the relay behind the TLS layer.
  EXPECT_EQ(first->body, "GET /one " + me + " ");

  ASSERT_TRUE(
      (*conn)->Write("POST /two HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"));
  auto second = ReadReply(**conn, buf);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, "POST /two " + me + " hello");

  // A reply larger than the relay's buffers arrives whole.
  std::string big(300 * 1024, 'x');
  ASSERT_TRUE((*conn)->Write("POST /big HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                             std::to_string(big.size()) + "\r\n\r\n" + big));
  auto third = ReadReply(**conn, buf);
  ASSERT_TRUE(third.has_value());
  const std::string want = "POST /big " + me + " " + big;
  EXPECT_EQ(third->body.size(), want.size());
  EXPECT_TRUE(third->body == want);

  // The certificate names localhost and 127.0.0.1 only.
  auto wrong = Connect(ts.port(), certs.ca.cert_pem, "other.example");
  EXPECT_FALSE(wrong.has_value());
}

TEST(ServerTLS, StalledHandshakeHoldsUpNobodyAndEndsAtItsDeadline) {
  Certs certs = MakeCerts();
  struct Case {
    const char* name;
    std::chrono::nanoseconds handshake_timeout;
    bool expect_closed;
  };
  const Case cases[] = {
      // A long limit: the stalled client stays, and others are served meanwhile.
      {"long limit", 120s, false},
      // A short one: the stalled client is dropped and the failure logged.
      // Short, but still ten times what a handshake takes on a busy
      // machine: the good client's handshake runs under it too.
      {"short limit", 3s, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o = TLSOptions(certs);
    o.tls_handshake_timeout = tc.handshake_timeout;
    TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, std::move(o));
    RawClient stalled(ts.port());  // connects and sends nothing
    auto good = Connect(ts.port(), certs.ca.cert_pem, "localhost", 10s);
    ASSERT_TRUE(good.has_value()) << good.error().message();
    std::string buf;
    ASSERT_TRUE((*good)->Write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto reply = ReadReply(**good, buf);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "ok");
    if (tc.expect_closed) {
      EXPECT_TRUE(stalled.AtEOF());
      // The failure is logged once the relay has given up.
      bool logged = false;
      for (auto until = std::chrono::steady_clock::now() + kWait;
           !logged && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
        for (const auto& line : ts.log()) {
          logged = logged || line.find("TLS handshake error from 127.0.0.1:") != std::string::npos;
        }
      }
      EXPECT_TRUE(logged);
    }
  }
}

TEST(ServerTLS, PlainHTTPGetsNoReplyAndBadKeysAreRefused) {
  Certs certs = MakeCerts();
  {
    TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("secret"); }, TLSOptions(certs));
    RawClient plain(ts.port());
    ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(plain.ReadToEOF().find("secret"), std::string::npos);
  }
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
  };
  const Case cases[] = {
      {"key of another certificate", certs.leaf.cert_pem, certs.ca.key_pem},
      {"no certificate", "", certs.leaf.key_pem},
      {"no key", certs.leaf.cert_pem, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.handler = [](ResponseWriter&, Request&) {};
    o.tls = TLSServerConfig{tc.cert, tc.key};
    EXPECT_FALSE(Server::Listen("127.0.0.1:0", std::move(o)).has_value());
  }
}

TEST(ServerTLS, HandlerTakesTheConnectionOver) {
  Certs certs = MakeCerts();
  TestServer ts(
      [](ResponseWriter& w, Request&) {
        auto conn = w.Hijack();
        if (!conn) return;
        // Bytes written on the taken connection go out encrypted; its close
        // ends the client's stream.
        (void)(*conn)->Write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ntaken");
        (void)(*conn)->Close();
      },
      TLSOptions(certs));
  auto conn = Connect(ts.port(), certs.ca.cert_pem, "localhost");
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_TRUE((*conn)->Write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string got;
  char buf[256];
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ntaken");
}

TEST(ServerTLS, ClosingEndsOpenConnections) {
  Certs certs = MakeCerts();
  auto ts = std::make_unique<TestServer>([](ResponseWriter& w, Request&) { (void)w.Write("ok"); },
                                         TLSOptions(certs));
  auto conn = Connect(ts->port(), certs.ca.cert_pem, "localhost");
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  std::string buf;
  ASSERT_TRUE((*conn)->Write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(ReadReply(**conn, buf).has_value());
  // The kept-alive connection does not hold the server's end up.
  ts.reset();
  char c;
  auto got = (*conn)->Read(&c, 1);
  EXPECT_TRUE(!got || *got == 0);
}

// The peer drops the connection while a cancel from another thread is on
// its way to the close the handshake registered: the handshake fails and
// frees its connection first, and the late close must not reach it.
TEST(TLSClientHandshake, ACancelUnderWayAsThePeerDropsLeavesTheFreedConnectionAlone) {
  auto listener = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  auto raw = DialTCP(base::Context::Background(), (*listener)->addr());
  ASSERT_TRUE(raw) << raw.error().message();
  auto peer = (*listener)->Accept();
  ASSERT_TRUE(peer) << peer.error().message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Signal pass_started, handshake_returned;
  // Registered before the handshake's own, so the cancel pass runs it first
  // and holds the pass until the handshake has returned.
  (void)base::AfterFunc(ctx, [&] {
    pass_started.notify();
    (void)handshake_returned.wait_for(5s);
  });
  std::thread dropper([&, c = cancel] {
    // The hello comes once the handshake watches the context.
    char hello[16];
    (void)(*peer)->Read(hello, sizeof hello);
    std::thread canceller(c);
    (void)pass_started.wait_for(5s);
    peer->reset();
    canceller.join();
  });
  auto tls = TLSClient(ctx, std::move(*raw), {}, "localhost");
  handshake_returned.notify();
  EXPECT_FALSE(tls);
  dropper.join();
}

}  // namespace
}  // namespace tolv::web
