#include "internal/foundation/web/websocket_upgrade.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/web/mux.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/test_client.h"

namespace tolv::web {
namespace {

using namespace std::chrono_literals;
using web::testing::RawClient;

// A service origin and a server whose one route upgrades with or without
// compression and then reads until the connection ends.
class UpgradeServer {
 public:
  // read_limit: absent for the default.
  explicit UpgradeServer(bool compress, std::optional<int64_t> read_limit = std::nullopt) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    web::ServerOptions opts;
    opts.base_context = ctx;
    opts.error_log = [](std::string_view) {};
    opts.handler = [this, compress, read_limit](web::ResponseWriter& w, web::Request& r) {
      auto ws = read_limit ? UpgradeWithCompression(origin_, w, r, compress, *read_limit)
                           : UpgradeWithCompression(origin_, w, r, compress);
      if (!ws) {
        refused_.notify();
        return;
      }
      for (;;) {
        auto msg = (*ws)->ReadMessage();
        if (!msg) {
          read_err_ = msg.error();
          break;
        }
        ++messages_;
      }
      ended_.notify();
    };
    auto s = web::Server::Listen("127.0.0.1:0", std::move(opts));
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    origin_ = "http://127.0.0.1:" + std::to_string(server_->port());
    EXPECT_FALSE(server_->Start());
  }
  ~UpgradeServer() { cancel_(); }

  int port() const { return server_->port(); }
  const std::string& origin() const { return origin_; }
  void EndRequests() { cancel_(); }

  base::Signal refused_, ended_;
  // Written by the handler before ended_ is notified.
  base::Error read_err_;
  int messages_ = 0;

 private:
  std::string origin_;  // the service origin
  base::CancelFunc cancel_;
  std::unique_ptr<web::Server> server_;
};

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
  server.EndRequests();
  // The server closes without a close frame: the handler's read fails and
  // the client sees the end of the stream.
  EXPECT_TRUE(server.ended_.wait_for(30s));
  EXPECT_FALSE(c.ReadUntil("\x88"));
}

// A client frame: masked, FIN set, payload length in 16 or 64 bits.
std::string ClientFrame(int opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() <= 0xFFFF) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      f += static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xFF);
    }
  }
  const char key[4] = {0x5a, 0x01, 0x7e, 0x33};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i & 3]);
  return f;
}

// The service's upgrade holds messages to 1 MiB unless the route asks for
// another limit, larger or smaller; past it the connection closes with 1009.
TEST(WebSocketUpgrade, MessageLimit) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Case {
    const char* name;
    std::optional<int64_t> limit;
    int64_t accepted;  // a message of this size passes
    int64_t refused;   // one of this size closes the connection
  };
  const Case cases[] = {
      {"default", std::nullopt, kMiB, kMiB + 1},
      {"larger", 4 * kMiB, 4 * kMiB, 4 * kMiB + 1},
      {"smaller", 100, 100, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeServer server(false, c.limit);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(Handshake(server.origin(), false)));
    auto head = client.ReadHead();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 101);
    ASSERT_TRUE(client.Send(ClientFrame(2, std::string(static_cast<size_t>(c.accepted), 'a'))));
    ASSERT_TRUE(client.Send(ClientFrame(2, std::string(static_cast<size_t>(c.refused), 'b'))));
    // The close frame: opcode 8, two bytes of payload, code 1009.
    auto close = client.ReadExactly(4);
    ASSERT_TRUE(close);
    EXPECT_EQ(*close, std::string("\x88\x02\x03\xf1", 4));
    client.Close();
    ASSERT_TRUE(server.ended_.wait_for(30s));
    EXPECT_EQ(server.messages_, 1);
    EXPECT_TRUE(base::Is(server.read_err_, web::ErrReadLimit())) << server.read_err_.message();
  }
}

}  // namespace
}  // namespace tolv::web
