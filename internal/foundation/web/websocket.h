// WebSocket connections on the server side: the opening handshake over a
// taken-over HTTP connection, text and binary messages, per-message
// compression (permessage-deflate, without context takeover), a limit on
// the size of incoming messages, ping and pong, and the closing handshake.
//
// One thread may read while another writes; writes from several threads are
// serialised, and the replies that reading sends by itself (pong, close) go
// through the same lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/http.h"

namespace tolv::web {

enum class MessageType { kText = 1, kBinary = 2 };

// Close status codes.
enum CloseCode : int {
  kCloseNormal = 1000,
  kCloseGoingAway = 1001,
  kCloseProtocolError = 1002,
  kCloseUnsupportedData = 1003,
  kCloseNoStatus = 1005,
  kCloseAbnormal = 1006,
  kCloseInvalidPayload = 1007,
  kClosePolicyViolation = 1008,
  kCloseMessageTooBig = 1009,
  kCloseMandatoryExtension = 1010,
  kCloseInternalError = 1011,
};

// The peer closed the connection with this code and reason:
// "websocket: close 1000 (normal): bye".
class CloseError : public base::ErrorNode {
 public:
  CloseError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string message() const override;
  int code() const { return code_; }
  const std::string& text() const { return text_; }

 private:
  int code_;
  std::string text_;
};

// "websocket: read limit exceeded": an incoming message was larger than the
// read limit; the connection was closed with 1009.
const base::Error& ErrReadLimit();
// "websocket: close sent": a write after this side started closing.
const base::Error& ErrCloseSent();

// The largest incoming message a WebSocket accepts unless told otherwise:
// 1 MiB after decompression.
inline constexpr int64_t kDefaultReadLimit = int64_t{1} << 20;

struct UpgradeOptions {
  // Use per-message compression when the client offers it.
  bool enable_compression = false;
  // Compression level, 1 (fastest) to 9.
  int compression_level = 1;
  // The largest incoming message, after decompression. A message past it
  // is refused while it arrives (nothing past the limit is buffered or
  // inflated) and the connection closed with 1009. 0 or less: no limit, only
  // for peers that are trusted not to flood the process.
  int64_t read_limit = kDefaultReadLimit;
  // Decides whether the request's Origin is acceptable. When empty, a
  // request without Origin passes and one with Origin passes only when its
  // host equals the request's Host.
  std::function<bool(const Request&)> check_origin;
  // Subprotocols the server speaks, in order of preference.
  std::vector<std::string> subprotocols;
  // Header fields added to the 101 reply.
  Header response_header;
};

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

class WebSocket {
 public:
  // Wraps a connection whose opening handshake is done. With compression,
  // outgoing messages use a window of 2^window_bits bytes (9 to 15).
  // With client_side, this is the client's end (DialWebSocket): outgoing
  // frames are masked and incoming ones must not be.
  WebSocket(std::unique_ptr<Conn> conn, bool compression, int compression_level, int64_t read_limit,
            std::string subprotocol, int window_bits = 15, bool client_side = false);
  // Closes the connection (without a closing handshake) and stops the
  // keep-alive thread.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Reads the next whole message. Pings are answered and pongs passed to the
  // pong handler on the way. When the peer closes, the close is answered,
  // the connection closed and a CloseError returned; a protocol violation
  // closes with 1002 (1007 for text that is not UTF-8, 1009 past the read
  // limit) and returns the error.
  base::Result<Message> ReadMessage();
  // Sends one message (compressed when negotiated and switched on, see
  // SetWriteCompression).
  base::Error WriteMessage(MessageType type, std::string_view data);

  // Sends a ping or pong; the write must finish within timeout.
  base::Error Ping(std::string_view payload, std::chrono::nanoseconds timeout);
  base::Error Pong(std::string_view payload, std::chrono::nanoseconds timeout);

  // The closing handshake: sends a close frame with code and reason (cut to
  // fit a control frame), waits up to timeout for the peer's close (while
  // another thread reads, through that thread), then closes the connection.
  // Called from the pong handler it only sends the close frame; the read in
  // progress takes the answer.
  base::Error Close(int code, std::string_view reason,
                    std::chrono::nanoseconds timeout = std::chrono::seconds(5));
  // Closes the connection at once, without a close frame.
  void CloseNow();

  // Called with the payload of every pong received, on the reading thread.
  void SetPongHandler(std::function<void(std::string_view)> f);
  // Replaces the read limit (see UpgradeOptions::read_limit) from the next
  // message on.
  void SetReadLimit(int64_t limit);
  base::Error SetReadDeadline(base::Clock::time_point t);
  base::Error SetWriteDeadline(base::Clock::time_point t);

  // Sends an empty ping every interval, each with write_timeout to go out,
  // on a thread this object owns, until a ping fails or the connection is
  // closed. Calling it again does nothing.
  void StartKeepAlive(std::chrono::nanoseconds interval, std::chrono::nanoseconds write_timeout);
  // Closes the connection at once, without a close frame, when ctx ends.
  void CloseWhenDone(const base::Context& ctx);

  // Whether a negotiated per-message compression compresses the messages
  // written from now on; off until switched on. Messages written without
  // it go out with RSV1 clear. Without negotiated compression it does
  // nothing.
  void SetWriteCompression(bool on);

  bool compression() const;
  const std::string& subprotocol() const;
  Conn& conn();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Answers the opening handshake of r and takes the connection over. On a
// failed handshake the reply (400, 403, 405 or 500 with the status text and
// "Sec-Websocket-Version: 13") has been written and the error is returned.
base::Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r,
                                                 const UpgradeOptions& options);

// Whether r asks for a WebSocket ("Connection: upgrade" and "Upgrade:
// websocket").
bool IsWebSocketUpgrade(const Request& r);

// ---- The client side ------------------------------------------------------------

class Client;

struct DialOptions {
  // Header fields sent with the handshake (Origin, ...); the client adds
  // its jar's cookies itself.
  Header header;
  // The handshake's limit; ctx ends it too.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15);
  // The largest incoming message; no compression is offered.
  int64_t read_limit = kDefaultReadLimit;
};

// A refused handshake: the HTTP reply that came instead of 101.
class HandshakeError : public base::ErrorNode {
 public:
  HandshakeError(int status, Header header) : status_(status), header_(std::move(header)) {}
  std::string message() const override;
  int status() const { return status_; }
  const Header& header() const { return header_; }

 private:
  int status_;
  Header header_;
};

// Opens a WebSocket at url ("ws://" or "http://" host and path) through the
// client's transport (its dialers, no proxy of its own beyond them) and
// cookie jar. A reply other than 101 gives a HandshakeError; no reply at all
// another error.
base::Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx, Client& client,
                                                       std::string_view url,
                                                       const DialOptions& options);

}  // namespace tolv::web
