/*
 * Runs the upgrade helper behind a real listening server on the loopback address and speaks raw
 * HTTP to it, so status lines, headers and frame bytes can be checked directly. Each test builds
 * its own UpgradeServer, sends the text made by Handshake and inspects the reply. Signals raised
 * by the handler let a test wait for the server side to finish.
 */
#include "internal/workbench/websocket_upgrade.h"

#include <gtest/gtest.h>

#include "internal/base/sync.h"
#include "internal/web/mux.h"
#include "internal/web/server.h"
#include "internal/web/test_client.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {
namespace {

using namespace std::chrono_literals;
using web::testing::RawClient;

// A service origin and a server whose one route upgrades with or without
// compression and then reads until the connection ends.
class UpgradeServer {
 public:
  // Port 0 lets the system pick a free port, so the origin can be filled in only after Listen. It
  // is set before Start, because the handler compares each request's Origin with it.
  explicit UpgradeServer(bool compress) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    web::ServerOptions opts;
    opts.base_context = ctx;
    opts.error_log = [](std::string_view) {};
    opts.handler = [this, compress](web::ResponseWriter& w, web::Request& r) {
      auto ws = UpgradeWithCompression(service_, w, r, compress);
      if (!ws) {
        refused_.notify();
        return;
      }
      // Messages are dropped; the loop is left only when a read fails, which is how the handler
      // notices the end of the connection.
      while ((*ws)->ReadMessage()) {
      }
      ended_.notify();
    };
    auto s = web::Server::Listen("127.0.0.1:0", std::move(opts));
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    service_.origin = "http://127.0.0.1:" + std::to_string(server_->port());
    EXPECT_FALSE(server_->Start());
  }
  // Cancelling the base context ends an upgraded connection still open, which lets the handler's
  // read loop finish.
  ~UpgradeServer() { cancel_(); }

  int port() const { return server_->port(); }
  const std::string& origin() const { return service_.origin; }
  void EndRequests() { cancel_(); }

  base::Signal refused_, ended_;

 private:
  Server service_;
  base::CancelFunc cancel_;
  // Declared last and so destroyed first, before the signals and the service that the handler
  // refers to.
  std::unique_ptr<web::Server> server_;
};

// An empty origin leaves the Origin header out altogether, rather than sending it with an empty
// value.
std::string Handshake(const std::string& origin, bool offer_deflate) {
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  if (offer_deflate) req += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  return req + "\r\n";
}

TEST(WebSocketUpgrade, ForeignOrMissingOriginIsRefused) {
  UpgradeServer server(false);
  // The localhost entry has the right scheme and port but is still refused: origins are compared
  // as strings, and the service's own says 127.0.0.1.
  for (std::string origin : {std::string("http://evil.example"), std::string(),
                             "http://localhost:" + std::to_string(server.port())}) {
    RawClient c(server.port());
    ASSERT_TRUE(c.Send(Handshake(origin, false)));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply) << origin;
    EXPECT_EQ(reply->status, 403) << origin;
    EXPECT_EQ(reply->body, "Forbidden\n");
    EXPECT_EQ(reply->header.Get("Sec-Websocket-Version"), "13");
  }
}

TEST(WebSocketUpgrade, CompressionOnlyWhenAsked) {
  for (bool compress : {false, true}) {
    UpgradeServer server(compress);
    RawClient c(server.port());
    // Compression is offered in both runs, so a difference in the reply comes from the server's
    // setting alone.
    ASSERT_TRUE(c.Send(Handshake(server.origin(), /*offer_deflate=*/true)));
    auto head = c.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 101);
    if (compress) {
      EXPECT_EQ(head->header.Get("Sec-WebSocket-Extensions"),
                "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
    } else {
      EXPECT_FALSE(head->header.Has("Sec-WebSocket-Extensions"));
    }
  }
}

TEST(WebSocketUpgrade, ConnectionEndsWithTheRequestContext) {
  UpgradeServer server(false);
  RawClient c(server.port());
  ASSERT_TRUE(c.Send(Handshake(server.origin(), false)));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 101);
  // Nothing was sent by the client, so the handler is blocked in its read and only the cancelled
  // context can release it.
  server.EndRequests();
  // The server closes without a close frame: the handler's read fails and
  // the client sees the end of the stream.
  EXPECT_TRUE(server.ended_.wait_for(30s));
  // 0x88 is the first byte of an unfragmented close frame; false means the stream ended without
  // one.
  EXPECT_FALSE(c.ReadUntil("\x88"));
}

}  // namespace
}  // namespace tolv::workbench
