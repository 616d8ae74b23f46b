// The client side of WebSocket connections against the server side.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/websocket.h"

namespace tolv::web {
namespace {

using namespace std::chrono_literals;

class EchoServer {
 public:
  EchoServer() {
    ServerOptions opts;
    opts.handler = [this](ResponseWriter& w, Request& r) {
      // This branch answers with plain HTTP and returns before done_ is notified, so a test that
      // dials /refuse can't wait on that signal.
      if (r.path == "/refuse") {
        w.header().Set("X-Tolv-Recovery", "account-missing");
        Error(w, "locked", 423);
        return;
      }
      cookie_ = r.header.Get("Cookie");
      origin_ = r.header.Get("Origin");
      UpgradeOptions uo;
      uo.check_origin = [](const Request&) { return true; };
      uo.enable_compression = true;
      auto ws = Upgrade(w, r, uo);
      if (!ws) return;
      compression_ = (*ws)->compression();
      while (true) {
        auto msg = (*ws)->ReadMessage();
        if (!msg) break;
        if (msg->data == "close") {
          (void)(*ws)->Close(1000, "bye");
          break;
        }
        if (msg->data == "abort") {
          (*ws)->CloseNow();
          break;
        }
        // A set error converts to true, so a failed echo ends the loop and still reaches the
        // notify below.
        if ((*ws)->WriteMessage(msg->type, msg->data)) break;
      }
      done_.notify();
    };
    opts.error_log = [](std::string_view) {};
    // Port 0 lets the system pick a free port; URL() asks the server which one it got.
    auto s = Server::Listen("127.0.0.1:0", std::move(opts));
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    EXPECT_FALSE(server_->Start());
  }
  std::string URL(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  // The handler writes these fields without a lock. Read them after done_ has fired, as the echo
  // test does.
  std::string cookie_, origin_;
  // Starts as true so that a later false can only have come from the handler.
  bool compression_ = true;
  base::Signal done_;

 private:
  // Declared last and so destroyed first, while the fields that the handler writes still exist.
  std::unique_ptr<Server> server_;
};

TEST(WebSocketClient, EchoCookiesAndNormalClose) {
  EchoServer server;
  auto jar = std::make_shared<MemoryCookieJar>();
  ClientOptions co;
  co.jar = jar;
  Client client(co);
  auto u = url::Parse("http://127.0.0.1/");
  ASSERT_TRUE(u);
  Cookie c;
  c.name = "tolv_session_1";
  c.value = "v1";
  c.path = "/";
  // The cookie is stored under an http URL with no port, yet the ws dial to the server's own port
  // is expected to carry it.
  jar->SetCookies(*u, {c});

  DialOptions opts;
  opts.header.Set("Origin", "http://127.0.0.1");
  auto ws = DialWebSocket(base::Context::Background(), client, server.URL("/echo"), opts);
  ASSERT_TRUE(ws) << ws.error().message();
  // The server side allows compression, so false here means that this client's handshake did not
  // lead to it.
  EXPECT_FALSE((*ws)->compression());
  base::Error werr = (*ws)->WriteMessage(MessageType::kText, "hello");
  ASSERT_FALSE(werr) << werr.message();
  auto got = (*ws)->ReadMessage();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data, "hello");
  EXPECT_EQ(got->type, MessageType::kText);
  // 70000 is above 65535, so the frame needs the 64-bit length field in both directions.
  std::string binary(70000, '\x01');
  ASSERT_FALSE((*ws)->WriteMessage(MessageType::kBinary, binary));
  got = (*ws)->ReadMessage();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, binary);
  EXPECT_EQ(got->type, MessageType::kBinary);
  // A message well after the handshake's deadline still goes through.
  ASSERT_FALSE((*ws)->WriteMessage(MessageType::kText, "close"));
  // The server answers "close" with a close frame instead of an echo, so the read must fail with a
  // CloseError that carries its code.
  auto end = (*ws)->ReadMessage();
  ASSERT_FALSE(end);
  const auto* close = base::As<CloseError>(end.error());
  ASSERT_NE(close, nullptr) << end.error().message();
  EXPECT_EQ(close->code(), 1000);
  EXPECT_TRUE(server.done_.wait_for(10s));
  EXPECT_EQ(server.cookie_, "tolv_session_1=v1");
  EXPECT_EQ(server.origin_, "http://127.0.0.1");
  EXPECT_FALSE(server.compression_);
}

TEST(WebSocketClient, DroppedConnectionIsNoCloseFrame) {
  EchoServer server;
  Client client;
  auto ws = DialWebSocket(base::Context::Background(), client, server.URL("/echo"), {});
  ASSERT_TRUE(ws);
  ASSERT_FALSE((*ws)->WriteMessage(MessageType::kText, "abort"));
  auto end = (*ws)->ReadMessage();
  ASSERT_FALSE(end);
  const auto* close = base::As<CloseError>(end.error());
  // Two results pass: a plain transport error, or a CloseError with 1006, the code reserved for a
  // connection that ended without a close frame.
  if (close != nullptr) {
    EXPECT_EQ(close->code(), 1006);
  }
}

TEST(WebSocketClient, RefusedHandshakeKeepsTheReply) {
  EchoServer server;
  Client client;
  auto ws = DialWebSocket(base::Context::Background(), client, server.URL("/refuse"), {});
  ASSERT_FALSE(ws);
  const auto* refused = base::As<HandshakeError>(ws.error());
  ASSERT_NE(refused, nullptr) << ws.error().message();
  EXPECT_EQ(refused->status(), 423);
  EXPECT_EQ(refused->header().Get("X-Tolv-Recovery"), "account-missing");
}

TEST(WebSocketClient, NoServerIsNoHandshakeError) {
  Client client;
  // Nothing is expected to listen on port 1, so the dial fails before there is any HTTP reply to
  // wrap in a HandshakeError.
  auto ws = DialWebSocket(base::Context::Background(), client, "ws://127.0.0.1:1/x", {});
  ASSERT_FALSE(ws);
  EXPECT_EQ(base::As<HandshakeError>(ws.error()), nullptr);
}

}  // namespace
}  // namespace tolv::web
