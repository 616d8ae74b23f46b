/*
 * Tests the server side of WebSocket connections over real loopback sockets. Most tests start a
 * WsServer whose handler upgrades the request, then drive it with WsClient, which wraps Beast, or
 * with RawWsClient, which builds frames by hand to send what Beast refuses to. EchoHandler records
 * what the server saw in a Seen; the test waits for its done signal and then takes its mutex
 * before looking at the results. Objects that a handler refers to are declared before the server,
 * so they are destroyed after it. The last test floods the server from a second thread and watches
 * the peak memory of the process, which client and server share.
 */
#include "internal/foundation/web/websocket.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/test_client.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using testing::RawClient;
using namespace std::chrono_literals;

using testing::kWait;

// What the server side of a test saw.
struct Seen {
  // Guards the results below, which the handler's thread writes and the test reads. A test waits
  // for done first and locks afterwards, because the handler needs the mutex to finish.
  std::mutex mu;
  base::Error upgrade_err;
  base::Error read_err;
  base::Error close_err;
  bool compression = false;
  std::vector<Message> messages;
  base::Signal done;  // the handler returned
};

// Echoes every message; "close-from-server" makes the server close with 4000.
HandlerFunc EchoHandler(UpgradeOptions options, Seen* seen) {
  // The options are copied into the handler, but seen stays a pointer, so the Seen has to outlive
  // the server.
  return [options, seen](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(w, r, options);
    if (!ws) {
      std::lock_guard lock(seen->mu);
      seen->upgrade_err = ws.error();
      seen->done.notify();
      return;
    }
    {
      // The inner block releases the mutex before the loop locks it again; std::mutex is not
      // recursive, so holding it across would deadlock.
      std::lock_guard lock(seen->mu);
      seen->compression = (*ws)->compression();
    }
    (*ws)->SetWriteCompression(true);
    for (;;) {
      // The read happens before the lock is taken, so a handler that waits for a message does not
      // keep the test out of seen. The lock then covers the rest of the pass, including the echo.
      auto msg = (*ws)->ReadMessage();
      std::lock_guard lock(seen->mu);
      if (!msg) {
        seen->read_err = msg.error();
        break;
      }
      // Stored before the echo is written, so once a client has its echo, the message is already
      // recorded.
      seen->messages.push_back(*msg);
      if (msg->data == "close-from-server") {
        seen->close_err = (*ws)->Close(4000, "done");
        break;
      }
      EXPECT_FALSE((*ws)->WriteMessage(msg->type, msg->data));
    }
    seen->done.notify();
  };
}

class WsServer {
 public:
  // The context becomes the server's base context; a test that passes its own can cancel it to end
  // what depends on it.
  explicit WsServer(HandlerFunc h, base::Context base = base::Context::Background()) {
    ServerOptions opts;
    opts.handler = std::move(h);
    opts.base_context = base;
    opts.error_log = [](std::string_view) {};
    auto s = Server::Listen("127.0.0.1:0", std::move(opts));
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    EXPECT_FALSE(server_->Start());
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
};

// Beast's WebSocket client, with a watchdog that breaks a stuck test loose.
class WsClient {
 public:
  WsClient() {
    // The test's calls block, so the timeout lives on a second thread. After 60 seconds it shuts
    // the socket down in both directions, which makes a blocked read return with an error while
    // the descriptor itself stays open.
    watchdog_ = std::thread([this] {
      if (!stop_.wait_for(60s)) ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
    });
  }
  ~WsClient() {
    // The watchdog uses ws_ and stop_, so it has to be woken and joined before the members are
    // destroyed. Without the notify, the join could last the full 60 seconds.
    stop_.notify();
    watchdog_.join();
  }

  // Returns an error code that is false on success, hence the ASSERT_FALSE around calls. The
  // compress flag merely offers the extension; whether it is used depends on the server's answer,
  // kept in response_.
  beast::error_code Connect(int port, bool compress, std::string origin = "") {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    websocket::permessage_deflate pmd;
    pmd.client_enable = compress;
    // Options that shape the request must be set before the handshake is sent.
    ws_.set_option(pmd);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(bhttp::field::origin, origin);
    }));
    // Beast calls this from within its read calls, so pings and pongs are recorded only while the
    // test is reading.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(mu_);
      if (kind == websocket::frame_type::ping) pings_.emplace_back(payload);
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), "/ws", ec);
    return ec;
  }

  websocket::stream<tcp::socket>& ws() { return ws_; }
  const websocket::response_type& response() const { return response_; }

  // Sends a message and reads the reply.
  std::string Echo(std::string_view data, bool text = true) {
    // Sets the type of the messages written from here on, so it is set again for every echo.
    ws_.text(text);
    beast::error_code ec;
    ws_.write(net::buffer(data.data(), data.size()), ec);
    EXPECT_FALSE(ec) << ec.message();
    beast::flat_buffer buf;
    // Reads one whole message, joining its fragments and answering pings that arrive in between.
    ws_.read(buf, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(ws_.got_text(), text);
    return beast::buffers_to_string(buf.data());
  }

  std::vector<std::string> pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }
  std::vector<std::string> pongs() {
    std::lock_guard lock(mu_);
    return pongs_;
  }

 private:
  net::io_context ioc_;
  // Built from ioc_, which must therefore be declared above it.
  websocket::stream<tcp::socket> ws_{ioc_};
  websocket::response_type response_;
  std::mutex mu_;
  std::vector<std::string> pings_, pongs_;
  base::Signal stop_;
  std::thread watchdog_;
};

std::string RandomBytes(size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run, and random bytes leave deflate almost nothing
  // to shorten.
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

TEST(WebSocket, EchoWithoutCompression) {
  Seen seen;
  WsServer server(EchoHandler({}, &seen));
  WsClient client;
  ASSERT_FALSE(client.Connect(server.port(), /*compress=*/true));
  // The client offered compression, but default options leave it off, so the reply must not
  // mention the extension.
  EXPECT_EQ(client.response().count(bhttp::field::sec_websocket_extensions), 0u);

  EXPECT_EQ(client.Echo("hello"), "hello");
  std::string binary = RandomBytes(70000, 1);
  EXPECT_EQ(client.Echo(binary, /*text=*/false), binary);
  std::string big_text(300000, 'x');
  EXPECT_EQ(client.Echo(big_text), big_text);
  // Sizes around the reading buffer and the mask's eight-byte steps: the
  // payload is read partly from the buffer and partly straight into place.
  for (size_t n : {size_t{1}, size_t{7}, size_t{65535}, size_t{65543}, size_t{200001}}) {
    std::string bytes = RandomBytes(n, static_cast<unsigned>(n));
    EXPECT_EQ(client.Echo(bytes, /*text=*/false), bytes) << n << " bytes";
  }
  EXPECT_EQ(client.Echo(""), "");
  EXPECT_EQ(client.Echo("текст ✓"), "текст ✓");

  // A fragmented message arrives whole.
  client.ws().auto_fragment(true);
  // With a 256-byte write buffer, the 5000 bytes below leave as about 20 frames.
  client.ws().write_buffer_bytes(256);
  std::string long_text(5000, 'f');
  EXPECT_EQ(client.Echo(long_text), long_text);

  // The server answers pings on its own.
  client.ws().ping("are you there");
  EXPECT_EQ(client.Echo("after ping"), "after ping");
  // The ping went out ahead of the text, so the pong precedes the echo and was recorded by the
  // time Echo returned.
  EXPECT_EQ(client.pongs(), (std::vector<std::string>{"are you there"}));

  // Sends the close frame and waits for the server's; on the other side, ReadMessage fails with a
  // CloseError that holds this code and reason.
  client.ws().close(websocket::close_reason(websocket::close_code::normal, "bye"));
  ASSERT_TRUE(seen.done.wait_for(kWait));
  std::lock_guard lock(seen.mu);
  EXPECT_FALSE(seen.compression);
  const auto* close = base::As<CloseError>(seen.read_err);
  ASSERT_NE(close, nullptr) << seen.read_err.message();
  EXPECT_EQ(close->code(), 1000);
  EXPECT_EQ(close->text(), "bye");
  EXPECT_EQ(seen.read_err.message(), "websocket: close 1000 (normal): bye");
  ASSERT_GE(seen.messages.size(), 2u);
  EXPECT_EQ(seen.messages[0].type, MessageType::kText);
  EXPECT_EQ(seen.messages[1].type, MessageType::kBinary);
}

TEST(WebSocket, EchoWithCompression) {
  Seen seen;
  UpgradeOptions opts;
  opts.enable_compression = true;
  WsServer server(EchoHandler(opts, &seen));
  WsClient client;
  ASSERT_FALSE(client.Connect(server.port(), /*compress=*/true));
  // Beast offers "server_max_window_bits=15"; the answer confirms it.
  EXPECT_EQ(std::string(client.response()[bhttp::field::sec_websocket_extensions]),
            "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
            "server_max_window_bits=15");

  std::string text;
  // Numbers 0 to 9 give lines of 7 bytes and 10 to 49 lines of 8, so the text is 4000 * 7 + 16000
  // * 8 = 156000 bytes, highly repetitive.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 50) + "\n";
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(client.Echo(text), text) << round;  // each message starts a fresh context
  }
  std::string binary = RandomBytes(50000, 2);
  EXPECT_EQ(client.Echo(binary, false), binary);
  EXPECT_EQ(client.Echo("short"), "short");
  EXPECT_EQ(client.Echo(""), "");
  client.ws().close(websocket::close_code::normal);
  ASSERT_TRUE(seen.done.wait_for(kWait));
  std::lock_guard lock(seen.mu);
  EXPECT_TRUE(seen.compression);
}

// A hand-made client for what Beast will not send.
class RawWsClient {
 public:
  explicit RawWsClient(int port) : c_(port) {}

  std::optional<testing::Reply> Handshake(std::string_view extra = "") {
    // The key is fixed, so the accept value is the same every time and HandshakeReply can compare
    // it with a literal.
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    // Extra must consist of whole header lines, each with its own CRLF, because the blank line
    // that ends the head follows directly.
    req += extra;
    req += "\r\n";
    if (!c_.Send(req)) return std::nullopt;
    return c_.ReadHead();
  }

  bool SendFrame(int opcode, std::string_view payload, bool masked = true, bool fin = true,
                 bool rsv1 = false) {
    return c_.Send(EncodeFrame(opcode, payload, masked, fin, rsv1));
  }

  // A client frame on the wire, any payload length.
  static std::string EncodeFrame(int opcode, std::string_view payload, bool masked = true,
                                 bool fin = true, bool rsv1 = false) {
    std::string f;
    // The first byte combines the flags with the opcode: a final, compressed text frame is 0x80 |
    // 0x40 | 1 = 0xC1.
    f += static_cast<char>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | opcode);
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    char mask_bit = masked ? static_cast<char>(0x80) : 0;
    // The length has three forms: up to 125 it sits in the second byte, 126 there announces two
    // more bytes, and 127 announces eight, highest byte first. A payload of 16000 (0x3E80) is
    // written as 126, 0x3E, 0x80.
    if (payload.size() < 126) {
      f += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      f += static_cast<char>(mask_bit | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xFF);
    } else {
      f += static_cast<char>(mask_bit | 127);
      // Emits the eight length bytes from the top down; 65536 becomes 00 00 00 00 00 01 00 00.
      for (int shift = 56; shift >= 0; shift -= 8) {
        f += static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xFF);
      }
    }
    if (masked) f.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) {
      // The four key bytes repeat along the payload: "hi" (0x68 0x69) goes out as 0x79 0x4B. An
      // unmasked frame carries neither key nor XOR, which the server must reject.
      f += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
    }
    return f;
  }

  struct Frame {
    int first_byte;
    std::string payload;
  };
  std::optional<Frame> ReadFrame() {
    auto h = c_.ReadExactly(2);
    if (!h) return std::nullopt;
    // Drops the mask bit. Frames from a server are unmasked, so no key is expected and the payload
    // is taken as it comes.
    size_t len = static_cast<uint8_t>((*h)[1]) & 0x7F;
    // The inline and two-byte lengths cover the replies read here, the largest of which is 4000
    // bytes (0x0F, 0xA0).
    if (len == 126) {
      auto ext = c_.ReadExactly(2);
      if (!ext) return std::nullopt;
      len = (static_cast<uint8_t>((*ext)[0]) << 8) | static_cast<uint8_t>((*ext)[1]);
    }
    auto payload = c_.ReadExactly(len);
    if (!payload) return std::nullopt;
    return Frame{static_cast<uint8_t>((*h)[0]), *payload};
  }

  RawClient& raw() { return c_; }

 private:
  RawClient c_;
};

// A close frame's payload starts with the code, high byte first: 0x03 0xEA is 3 * 256 + 234 =
// 1002. A payload too short to hold a code gives 0, which matches none of the expected codes.
int CloseCodeOf(const std::string& payload) {
  if (payload.size() < 2) return 0;
  return (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
}

TEST(WebSocket, HandshakeReply) {
  Seen seen;
  UpgradeOptions opts;
  // The client offers "other" and "tolv.v1", so the one name on both lists has to be picked,
  // though "tolv.v2" stands first here.
  opts.subprotocols = {"tolv.v2", "tolv.v1"};
  opts.response_header.Set("X-Extra", "yes");
  WsServer server(EchoHandler(opts, &seen));
  RawWsClient c(server.port());
  auto reply = c.Handshake("Sec-WebSocket-Protocol: other, tolv.v1\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 101);
  EXPECT_EQ(reply->header.Get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(reply->header.Get("Upgrade"), "websocket");
  EXPECT_EQ(reply->header.Get("Sec-WebSocket-Protocol"), "tolv.v1");
  EXPECT_EQ(reply->header.Get("X-Extra"), "yes");
  EXPECT_FALSE(reply->header.Has("Sec-WebSocket-Extensions"));
  ASSERT_TRUE(c.SendFrame(1, "hi"));
  auto echo = c.ReadFrame();
  ASSERT_TRUE(echo);
  // FIN plus the text opcode, with RSV1 clear because nothing was compressed.
  EXPECT_EQ(echo->first_byte, 0x81);
  EXPECT_EQ(echo->payload, "hi");
}

TEST(WebSocket, CompressedFramesOnTheWire) {
  Seen seen;
  UpgradeOptions opts;
  opts.enable_compression = true;
  WsServer server(EchoHandler(opts, &seen));
  struct Case {
    const char* offer;
    const char* answer;  // "" when declined
  };
  // The third offer pairs a window of 8 bits with a plain fallback; the answer names no window
  // size, so the fallback is what was accepted. An unknown parameter or a different extension is
  // declined by leaving the header out, and the handshake still succeeds.
  const Case cases[] = {
      {"permessage-deflate",
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover"},
      {"permessage-deflate; server_max_window_bits=10; client_max_window_bits",
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
       "server_max_window_bits=10"},
      {"permessage-deflate; server_max_window_bits=8, permessage-deflate",
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover"},
      {"permessage-deflate; unknown_param", ""},
      {"x-webkit-deflate-frame", ""},
  };
  for (const Case& c : cases) {
    RawWsClient client(server.port());
    auto reply = client.Handshake("Sec-WebSocket-Extensions: " + std::string(c.offer) + "\r\n");
    ASSERT_TRUE(reply) << c.offer;
    EXPECT_EQ(reply->header.Get("Sec-WebSocket-Extensions"), c.answer) << c.offer;
    // A declined offer leaves a plain connection, so there is no compressed echo to look at.
    if (*c.answer == '\0') continue;
    // The echo of a repetitive 16 000-byte text comes back as one compressed
    // frame of a few bytes.
    ASSERT_TRUE(client.SendFrame(1, std::string(16000, 'a')));
    auto frame = client.ReadFrame();
    ASSERT_TRUE(frame) << c.offer;
    EXPECT_EQ(frame->first_byte, 0xC1) << "FIN, RSV1 and text";
    EXPECT_LT(frame->payload.size(), 200u);
  }
}

TEST(WebSocket, WriteCompressionIsSwitchedMessageByMessage) {
  UpgradeOptions opts;
  opts.enable_compression = true;
  // Upgrades by itself instead of using EchoHandler, which switches write compression on before
  // its first message.
  WsServer server([opts](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(w, r, opts);
    if (!ws) return;
    const std::string text(4000, 'z');
    // Off until switched on, then on, then off again.
    EXPECT_FALSE((*ws)->WriteMessage(MessageType::kBinary, text));
    (*ws)->SetWriteCompression(true);
    EXPECT_FALSE((*ws)->WriteMessage(MessageType::kBinary, text));
    (*ws)->SetWriteCompression(false);
    EXPECT_FALSE((*ws)->WriteMessage(MessageType::kBinary, text));
    (void)(*ws)->ReadMessage();
  });
  RawWsClient client(server.port());
  auto reply = client.Handshake("Sec-WebSocket-Extensions: permessage-deflate\r\n");
  ASSERT_TRUE(reply);
  ASSERT_FALSE(reply->header.Get("Sec-WebSocket-Extensions").empty());
  // 0x82 is FIN plus the binary opcode and 0xC2 adds RSV1, the mark of a compressed message. The
  // order matches the three writes in the handler.
  for (int expected : {0x82, 0xC2, 0x82}) {
    auto frame = client.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first_byte, expected);
    // The compressed payload is deflate data, so it can't be compared with the text directly.
    if (expected == 0x82) EXPECT_EQ(frame->payload, std::string(4000, 'z'));
  }
}

TEST(WebSocket, ReadLimitClosesWith1009) {
  for (bool compress : {false, true}) {
    Seen seen;
    UpgradeOptions opts;
    opts.enable_compression = compress;
    opts.read_limit = 1024;
    WsServer server(EchoHandler(opts, &seen));
    WsClient client;
    ASSERT_FALSE(client.Connect(server.port(), compress));
    EXPECT_EQ(client.Echo(std::string(1024, 'k')), std::string(1024, 'k'));  // at the limit
    // Compressed, 100 000 repeated bytes travel in a few hundred; the limit
    // applies to what they inflate to.
    std::string too_big(compress ? 100000 : 2000, 'z');
    beast::error_code ec;
    // The result of this write is not checked, since the read overwrites ec; what counts is the
    // close code the server sends back.
    client.ws().write(net::buffer(too_big), ec);
    beast::flat_buffer buf;
    client.ws().read(buf, ec);
    EXPECT_TRUE(ec) << compress;
    EXPECT_EQ(client.ws().reason().code, 1009) << compress;
    ASSERT_TRUE(seen.done.wait_for(kWait));
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(base::Is(seen.read_err, ErrReadLimit())) << seen.read_err.message();
  }
}

TEST(WebSocket, ProtocolViolationsCloseTheConnection) {
  struct Case {
    const char* name;
    int opcode;
    std::string payload;
    bool masked;
    bool fin;
    int code;
  };
  // The codes are 1002 for a protocol error and 1007 for a payload that doesn't fit its type. In
  // the text case, 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. Opcode 3 is
  // reserved, a control frame may not be fragmented, and a continuation needs a message already
  // begun.
  const Case cases[] = {
      {"unmasked frame", 1, "hi", false, true, 1002},
      {"invalid UTF-8 text", 1, "\xC3\x28", true, true, 1007},
      {"unknown opcode", 3, "x", true, true, 1002},
      {"fragmented ping", 9, "p", true, false, 1002},
      {"continuation first", 0, "x", true, true, 1002},
  };
  for (const Case& c : cases) {
    Seen seen;
    WsServer server(EchoHandler({}, &seen));
    RawWsClient client(server.port());
    ASSERT_TRUE(client.Handshake());
    ASSERT_TRUE(client.SendFrame(c.opcode, c.payload, c.masked, c.fin));
    auto frame = client.ReadFrame();
    ASSERT_TRUE(frame) << c.name;
    // FIN plus the close opcode, 8: the first thing the server sends is its close frame.
    EXPECT_EQ(frame->first_byte, 0x88) << c.name;
    EXPECT_EQ(CloseCodeOf(frame->payload), c.code) << c.name;
    // This client never answers the close frame, so it drops the connection instead of leaving the
    // server waiting for a reply before the handler can return.
    client.raw().Close();
    ASSERT_TRUE(seen.done.wait_for(kWait));
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(seen.read_err) << c.name;
  }
}

TEST(WebSocket, CompressedFrameWithoutNegotiationIsRefused) {
  Seen seen;
  WsServer server(EchoHandler({}, &seen));
  RawWsClient client(server.port());
  ASSERT_TRUE(client.Handshake());
  // RSV1 has a meaning only once an extension has been agreed on, and this handshake offered none.
  ASSERT_TRUE(client.SendFrame(1, "abc", true, true, /*rsv1=*/true));
  auto frame = client.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(CloseCodeOf(frame->payload), 1002);
}

TEST(WebSocket, HandshakeRefusals) {
  Seen seen;
  UpgradeOptions strict;
  strict.check_origin = [](const Request& r) {
    return r.header.Get("Origin") == "http://127.0.0.1:17777";
  };
  // Picks the options by path, then builds an echo handler for this one request and runs it at
  // once.
  WsServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/strict") {
      EchoHandler(strict, &seen)(w, r);
    } else {
      EchoHandler({}, &seen)(w, r);
    }
  });
  // Holds header lines without the closing blank line, which each case adds. The Connection value
  // is a list, so the server has to find Upgrade among its tokens.
  const std::string good =
      "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"plain GET", "GET /ws HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"POST", "POST /ws HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n" + good + "\r\n", 405},
      {"old version",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       400},
      {"short key",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400},
      {"foreign origin",
       "GET /ws HTTP/1.1\r\nHost: h\r\nOrigin: http://evil.test\r\n" + good + "\r\n", 403},
      {"strict origin mismatch",
       "GET /strict HTTP/1.1\r\nHost: 127.0.0.1:17777\r\nOrigin: http://localhost:17777\r\n" +
           good + "\r\n",
       403},
      {"same host origin",
       "GET /ws HTTP/1.1\r\nHost: h:1\r\nOrigin: http://h:1\r\n" + good + "\r\n", 101},
      {"strict origin match",
       "GET /strict HTTP/1.1\r\nHost: 127.0.0.1:17777\r\nOrigin: http://127.0.0.1:17777\r\n" +
           good + "\r\n",
       101},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    // A 101 has no body and the connection stays open for frames, so only the head is read; a
    // refusal is read with its body.
    auto reply = c.status == 101 ? client.ReadHead() : client.ReadReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    if (c.status != 101) {
      EXPECT_EQ(reply->header.Get("Sec-Websocket-Version"), "13") << c.name;
      EXPECT_EQ(reply->body, std::string(StatusText(c.status)) + "\n") << c.name;
    }
  }
}

TEST(WebSocket, ServerClosesWithCodeAndReason) {
  Seen seen;
  WsServer server(EchoHandler({}, &seen));
  WsClient client;
  ASSERT_FALSE(client.Connect(server.port(), false));
  beast::error_code ec;
  // The buffer only points at the temporary string, which lives until the end of this statement;
  // that is enough because the write is synchronous.
  client.ws().write(net::buffer(std::string("close-from-server")), ec);
  ASSERT_FALSE(ec);
  beast::flat_buffer buf;
  client.ws().read(buf, ec);
  // Beast reports closed when a close frame ended the connection, as opposed to a broken
  // transport.
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(client.ws().reason().code, 4000);
  EXPECT_EQ(std::string(client.ws().reason().reason.data(), client.ws().reason().reason.size()),
            "done");
  ASSERT_TRUE(seen.done.wait_for(kWait));
  std::lock_guard lock(seen.mu);
  EXPECT_FALSE(seen.close_err) << seen.close_err.message();
}

TEST(WebSocket, KeepAlivePingsAndPongHandler) {
  // Declared with done before the server because the handler captures both by reference.
  std::atomic<int> pongs{0};
  base::Signal done;
  WsServer server([&](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(w, r, {});
    ASSERT_TRUE(ws);
    WebSocket* sock = ws->get();
    sock->SetPongHandler([&, sock](std::string_view) {
      // Acts on exactly the second pong, so later ones don't send the message again.
      if (++pongs == 2) {
        EXPECT_FALSE(sock->WriteMessage(MessageType::kText, "enough"));
      }
    });
    sock->StartKeepAlive(20ms, 5s);
    sock->StartKeepAlive(20ms, 5s);  // a second call changes nothing
    // Pongs are taken in while ReadMessage runs, so without this loop the pong handler would never
    // be called.
    while ((*ws)->ReadMessage()) {
    }
    done.notify();
  });
  WsClient client;
  ASSERT_FALSE(client.Connect(server.port(), false));
  beast::flat_buffer buf;
  beast::error_code ec;
  client.ws().read(buf, ec);  // pings are answered while this waits
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "enough");
  auto pings = client.pings();
  ASSERT_GE(pings.size(), 2u);
  EXPECT_EQ(pings[0], "");
  // Ends the server's read loop, which has no other exit, so that done can fire.
  client.ws().close(websocket::close_code::normal, ec);
  EXPECT_TRUE(done.wait_for(kWait));
}

TEST(WebSocket, CloseFromThePongHandler) {
  base::Signal done;
  base::Error read_err;
  WsServer server([&](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(w, r, {});
    ASSERT_TRUE(ws);
    WebSocket* sock = ws->get();
    // Runs from inside the ReadMessage call below, so Close has to work while that read is still
    // in progress.
    sock->SetPongHandler([sock](std::string_view) { (void)sock->Close(4001, "from pong"); });
    EXPECT_FALSE(sock->Ping("", 5s));
    auto msg = sock->ReadMessage();  // takes the pong, then the client's answer to the close
    // A message that arrives after all is turned into an empty error, which then fails the
    // CloseError check at the end.
    read_err = msg ? base::Error() : msg.error();
    done.notify();
  });
  WsClient client;
  ASSERT_FALSE(client.Connect(server.port(), false));
  beast::flat_buffer buf;
  beast::error_code ec;
  // This one read answers the server's ping, which triggers the pong handler, and then receives
  // the close frame that the handler sends.
  client.ws().read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(client.ws().reason().code, 4001);
  ASSERT_TRUE(done.wait_for(kWait));
  const auto* close = base::As<CloseError>(read_err);
  ASSERT_NE(close, nullptr) << read_err.message();
  // Beast answers a close frame with the code it received, so the server sees its own 4001 come
  // back.
  EXPECT_EQ(close->code(), 4001);
}

TEST(WebSocket, CloseWhenDoneDropsTheConnection) {
  auto [base_ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Signal upgraded, done;
  base::Error read_err;
  WsServer server(
      [&](ResponseWriter& w, Request& r) {
        auto ws = Upgrade(w, r, {});
        ASSERT_TRUE(ws);
        (*ws)->CloseWhenDone(r.ctx);
        // Signalled after CloseWhenDone, so the cancel below always meets a connection that is
        // already tied to the context.
        upgraded.notify();
        auto msg = (*ws)->ReadMessage();
        read_err = msg ? base::Error() : msg.error();
        done.notify();
      },
      base_ctx);
  WsClient client;
  ASSERT_FALSE(client.Connect(server.port(), false));
  ASSERT_TRUE(upgraded.wait_for(kWait));
  // Cancels the server's base context; the test relies on the request's context following it.
  cancel();
  beast::flat_buffer buf;
  beast::error_code ec;
  client.ws().read(buf, ec);
  EXPECT_TRUE(ec);  // the transport ended, without a close frame
  EXPECT_NE(ec, websocket::error::closed);
  ASSERT_TRUE(done.wait_for(kWait));
  EXPECT_TRUE(read_err);
}

TEST(WebSocket, UpgradeNeedsAHijackableWriter) {
  Request r;
  r.method = "GET";
  r.host = "h";
  r.header.Set("Upgrade", "websocket");
  r.header.Set("Connection", "Upgrade");
  r.header.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  r.header.Set("Sec-WebSocket-Version", "13");
  // Shows that the request itself is a complete upgrade, so the failure below comes from the
  // writer.
  EXPECT_TRUE(IsWebSocketUpgrade(r));
  // Records a response in memory and has no connection to hand over, which Upgrade reports as a
  // 500.
  ResponseRecorder w;
  auto ws = Upgrade(w, r, {});
  ASSERT_FALSE(ws);
  EXPECT_EQ(w.status(), 500);
}

// The peak resident memory of this process so far, in bytes.
int64_t PeakResidentBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in units of 1024 bytes. The peak never falls, so the difference between
  // two calls is how far it was pushed up in between.
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

// Raw deflate data (no sync-flush trailer left out) that inflates to n zero
// bytes from any preceding state: it starts with a literal and refers only
// to what it wrote itself, so copies of it may be concatenated.
std::string DeflatedZeros(size_t n) {
  beast::zlib::deflate_stream d;
  d.reset(9, 15, 8, beast::zlib::Strategy::normal);
  std::string in(n, '\0');
  // The extra 64 bytes leave room for the marker that the sync flush appends beyond the estimated
  // bound.
  std::string out(d.upper_bound(n) + 64, '\0');
  beast::zlib::z_params zs;
  zs.next_in = in.data();
  zs.avail_in = in.size();
  zs.next_out = out.data();
  zs.avail_out = out.size();
  beast::error_code ec;
  // A sync flush ends on a byte boundary and does not mark the block as the last one, which is
  // what lets copies be joined end to end.
  d.write(zs, beast::zlib::Flush::sync, ec);
  // need_buffers only says that no further progress was possible; the next check confirms that the
  // whole input was consumed.
  EXPECT_TRUE(!ec || ec == beast::zlib::error::need_buffers) << ec.message();
  EXPECT_EQ(zs.avail_in, 0u);
  out.resize(out.size() - zs.avail_out);
  return out;
}

// Sends frames from a thread of its own while the test reads the server's
// answer; stops when told, when a send fails or after `total` frames.
class FrameFlood {
 public:
  // The thread owns the strings but holds the client by reference, so the client must outlive this
  // object.
  FrameFlood(RawWsClient& c, std::string first, std::string next, std::string last, size_t total)
      : thread_([this, &c, first = std::move(first), next = std::move(next), last = std::move(last),
                 total] {
          for (size_t i = 0; i < total && !stop_.load(); ++i) {
            // The test for the first frame comes before the one for the last, so with a total of 1
            // only `first` is sent.
            const std::string& f = i == 0 ? first : (i + 1 == total ? last : next);
            if (!c.raw().Send(f)) return;
            sent_.fetch_add(f.size());
          }
        }) {}
  ~FrameFlood() { Stop(); }

  void Stop() {
    // The flag is looked at between frames, so a send already under way finishes or fails before
    // the join returns. The joinable check lets the destructor call this again after an explicit
    // Stop.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int64_t sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0};
  // Must stay the last member: the thread starts as soon as it is constructed and reads stop_ and
  // sent_, which have to be initialized by then.
  std::thread thread_;
};

// Without a limit of its own, every upgrade holds incoming messages to 1 MiB:
// a deflate bomb (about 1 MB that inflates to 1 GiB) and a 512 MiB message in
// 64 KiB fragments are both refused with 1009 while they arrive, with neither
// inflated nor buffered whole.
TEST(WebSocket, DefaultLimitStopsFloods) {
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string zeros = DeflatedZeros(kMiB);  // about 1 KB
  const std::string fragment(64 * 1024, 'f');
  struct Case {
    const char* name;
    bool compress;
    std::string first, next, last;
    size_t frames;
    int64_t message_bytes;  // what the whole message would come to
  };
  std::string bomb;
  // 1024 copies that inflate to 1 MiB each come to 1 GiB.
  for (int i = 0; i < 1024; ++i) bomb += zeros;
  // In the fragmented cases the first frame carries the opcode, and RSV1 if compressed; the rest
  // are continuations and the last one sets FIN. The plain flood is 8192 * 64 KiB = 512 MiB.
  const Case cases[] = {
      // One frame of about 1 MB, inside the bound on compressed bytes.
      {"deflate bomb in one frame", true, RawWsClient::EncodeFrame(2, bomb, true, true, true), "",
       "", 1, int64_t{1} << 30},
      {"deflate bomb in fragments", true, RawWsClient::EncodeFrame(2, zeros, true, false, true),
       RawWsClient::EncodeFrame(0, zeros, true, false), RawWsClient::EncodeFrame(0, zeros), 1024,
       int64_t{1} << 30},
      {"fragmented flood", false, RawWsClient::EncodeFrame(2, fragment, true, false),
       RawWsClient::EncodeFrame(0, fragment, true, false), RawWsClient::EncodeFrame(0, fragment),
       8192, int64_t{512} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound is 1 MiB plus an eighth, 1179648 bytes. Staying under it means the inflated size
    // has to trigger the refusal, not the size on the wire.
    ASSERT_LT(bomb.size(), kMiB + kMiB / 8);
    Seen seen;
    UpgradeOptions opts;  // the default limit
    opts.enable_compression = c.compress;
    WsServer server(EchoHandler(opts, &seen));
    RawWsClient client(server.port());
    auto reply =
        client.Handshake(c.compress ? "Sec-WebSocket-Extensions: permessage-deflate\r\n" : "");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 101);
    ASSERT_EQ(reply->header.Has("Sec-WebSocket-Extensions"), c.compress);

    // Taken after the payloads are built, so that their own memory is not counted as growth.
    const int64_t peak_before = PeakResidentBytes();
    FrameFlood flood(client, c.first, c.next, c.last, c.frames);
    // Reads while the flood is still sending, since the refusal is due before the message is
    // complete.
    auto frame = client.ReadFrame();
    // The sender is joined before the socket is closed, so no send runs on a closed connection.
    flood.Stop();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first_byte, 0x88);
    EXPECT_EQ(CloseCodeOf(frame->payload), 1009);
    client.raw().Close();
    ASSERT_TRUE(seen.done.wait_for(kWait));
    {
      std::lock_guard lock(seen.mu);
      EXPECT_TRUE(base::Is(seen.read_err, ErrReadLimit())) << seen.read_err.message();
      EXPECT_TRUE(seen.messages.empty());
    }
    // Nothing near the whole message was held in memory.
    EXPECT_LT(PeakResidentBytes() - peak_before, 64 * int64_t{kMiB});
    // The compressed cases put only about 1 MB on the wire, so the bytes sent would prove nothing
    // there. For the plain flood the ceiling is 512 MiB / 8 = 64 MiB.
    if (!c.compress) {
      // The server stopped taking the flood early: what went out is the
      // limit, what the server drained while closing and the socket buffers.
      EXPECT_LT(flood.sent(), c.message_bytes / 8);
    }
  }
}

}  // namespace
}  // namespace tolv::web
