// The relay client of the phone link: relay origins and capabilities, room
// creation, joining a room as its host, and one whole session of a paired
// phone (join, the end-to-end handshake, HTTP/2 to the phone request gate).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/browser/phonetls/phonetls.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/websocket.h"

namespace tolv::browser::phonerelay {

// The relay used when the user saved none of their own (a build setting).
std::string_view DefaultRelayOrigin();
// The authority every HTTP/2 request over the link must carry, shared with
// the phone app.
inline constexpr std::string_view kPseudoAuthority = "workbench.tolv.invalid";

// A failure that may pass when tried again later; its text is the inner
// text unchanged.
class TemporaryError : public base::ErrorNode {
 public:
  explicit TemporaryError(base::Error inner) : inner_(std::move(inner)) {}
  std::string message() const override { return inner_.message(); }
  std::vector<base::Error> causes() const override { return {inner_}; }

 private:
  base::Error inner_;
};
base::Error MarkTemporary(base::Error err);
bool IsTemporary(const base::Error& err);

// Checks a relay origin: https with any host, or http on "localhost" or a
// loopback address; scheme and host (and port) only.
base::Result<url::URL> RelayOrigin(std::string_view text);
// A room id or token: URL-safe Base64 without padding of exactly 32 bytes,
// canonical (43 characters).
bool ValidCapability(std::string_view text);

// Everything of r up to limit bytes: "payload could not be read" on a read
// failure, "payload exceeds limit" past it.
base::Result<std::string> Limited(base::Reader* r, size_t limit);

// The relay's reply to room creation.
struct Invitation {
  std::string id;
  std::string host_token;
  std::string client_token;
  std::string expires_at;  // RFC 3339
  base::Clock::time_point expires;
  Invitation() = default;
  Invitation(const Invitation&) = default;
  Invitation& operator=(const Invitation&) = default;
  Invitation(Invitation&&) = default;
  Invitation& operator=(Invitation&&) = default;
  ~Invitation();  // wipes the two tokens
};

// One request to the relay: the reply body (at most 4,096 bytes) when the
// status is the expected one.
base::Result<std::string> RelayRequest(const base::Context& ctx, std::string_view origin,
                                       std::string_view method, std::string_view path,
                                       int expected_status, std::string_view token,
                                       std::string_view json_body);
base::Result<Invitation> CreateRoom(const base::Context& ctx, std::string_view origin,
                                    std::string_view admin_token, std::string_view body);
// A room registered under the SHA-256 of the lookup token's bytes.
base::Result<Invitation> CreateDiscoverableRoom(const base::Context& ctx, std::string_view origin,
                                                std::string_view admin_token,
                                                std::string_view lookup_token);
// Joins a room with the role word ("host") and its bearer token.
base::Result<std::unique_ptr<web::WebSocket>> Join(const base::Context& ctx,
                                                   std::string_view origin,
                                                   std::string_view room_id, std::string_view role,
                                                   std::string_view token);

// One session of a paired phone: joins the room as host, runs the link as
// server waiting for the phone, then serves HTTP/2 over it; every request
// with the pseudo authority goes to gate, the others are answered 403.
// Blocks until the session ends; ctx's end closes the link.
base::Error ServeHost(const base::Context& ctx, std::string_view origin, std::string_view room_id,
                      std::string_view host_token, const phonetls::Identity& identity,
                      std::string_view phone_pin, const web::HandlerFunc& gate);

}  // namespace tolv::browser::phonerelay
