// The end-to-end link with a paired phone: TLS 1.3 inside the binary
// messages of a WebSocket that a relay joins, where each end is a public
// key. An end presents a short-lived self-signed certificate for its key and
// is accepted only when the SHA-256 of the certificate's public-key
// information equals the pin the other end holds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/tls.h"
#include "internal/foundation/web/websocket.h"

namespace tolv::browser::phonetls {

// The application protocol both ends must negotiate.
inline constexpr std::string_view kProtocol = "tolv-remote/1";
// The largest message sent, and the largest one accepted.
inline constexpr size_t kMaxOutgoingMessage = 32 * 1024;
inline constexpr int64_t kMaxIncomingMessage = 64 * 1024;
inline constexpr std::chrono::seconds kFirstMessageWait{120};
inline constexpr std::chrono::seconds kHandshakeLimit{15};

// What one end presents: its certificate (a chain of exactly one DER
// certificate), the private key that owns it (PKCS#8 DER) and the pin of its
// public key, with the certificate's serial and window as parsed back.
struct Identity {
  std::vector<std::string> certificate;
  crypto::SecureBytes private_key;
  std::string pin;
  std::string serial_hex;
  base::Clock::time_point not_before;
  base::Clock::time_point not_after;
};

// An identity for a 64-byte Ed25519 private key (the 32-byte seed, then the
// 32-byte public key).
base::Result<Identity> IdentityFromKey(std::span<const uint8_t> key);
// An identity for a private key given as PKCS#8 DER (the signer): Ed25519,
// or ECDSA on P-256. Every call makes a new certificate (a new serial and a
// new 24-hour window) with the same pin.
base::Result<Identity> IdentityFromSigner(std::span<const uint8_t> signer);

// "sha256:" and the padded standard Base64 of the SHA-256 of the DER
// SubjectPublicKeyInfo.
std::string PinOfPublicKeyInfo(std::string_view spki_der);
// Whether text is a pin in canonical form (51 characters, exactly 32 bytes
// that encode back to the same text).
bool ValidPin(std::string_view text);

// The check of a link's peer for the expected pin, or an error when the pin
// is not in canonical form.
using Verifier = std::function<base::Error(const web::TLSPeerState&)>;
base::Result<Verifier> PeerVerifier(std::string_view expected_pin);

// A WebSocket as a byte stream: reads take the incoming binary messages one
// after the other (their boundaries carry no meaning), writes go out as
// binary messages of at most 32 KiB. A write deadline that passes during a
// write closes the whole link.
class WebSocketConn : public web::Conn {
 public:
  explicit WebSocketConn(std::unique_ptr<web::WebSocket> ws);
  ~WebSocketConn() override;

  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Result<size_t> Write(std::string_view data) override;
  // Closes the underlying connection once; every call returns the first
  // result.
  base::Error Close() override;
  base::Error CloseWrite() override { return Close(); }
  // The underlying connection's read deadline; where it has none (a
  // client's upgraded connection) the deadline's passing closes the link.
  base::Error SetReadDeadline(base::Clock::time_point t) override;
  // Never fails.
  base::Error SetWriteDeadline(base::Clock::time_point t) override;
  base::Error SetDeadline(base::Clock::time_point t);
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  // Makes data the message being read (the first message, awaited before
  // the TLS layer starts reading).
  void SetCurrentMessage(std::string data);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct HandshakeOptions {
  // The TLS role (the service is always the server).
  bool server = true;
  // Wait for the peer's first message before the TLS layer starts (the
  // service always does).
  bool wait_first_message = true;
  // Narrowed only by tests of refused peers.
  int min_version = 0x0304;
  int max_version = 0x0304;
  std::vector<std::string> protocols = {std::string(kProtocol)};
  // The longest wait for the first message (shorter in tests).
  std::chrono::nanoseconds first_message_wait = kFirstMessageWait;
  // The longest TLS handshake (shorter in tests).
  std::chrono::nanoseconds handshake_limit = kHandshakeLimit;
};

// Runs the link over ws: waits for the peer's first message (at most 120 s
// and within ctx), then the TLS handshake (at most 15 s and within ctx),
// checked against peer_pin. The returned stream has no deadlines and is the
// caller's to close. Every failure closes the WebSocket's connection.
base::Result<std::unique_ptr<web::Conn>> Handshake(const base::Context& ctx,
                                                   std::unique_ptr<web::WebSocket> ws,
                                                   const Identity& local, std::string_view peer_pin,
                                                   const HandshakeOptions& options = {});

}  // namespace tolv::browser::phonetls
