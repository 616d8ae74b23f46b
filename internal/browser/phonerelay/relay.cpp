/*
 * Creates rooms on the relay, joins them over WebSocket and serves one phone session over the
 * joined connection. Calls check the origin text first, then build a client of their own, so no
 * connection or state is shared between them. The id and host token from CreateRoom are what Join
 * needs later, and ServeHost chains Join, the phone handshake and HTTP/2 on one connection.
 * Failures that may pass are wrapped by MarkTemporary, so callers can decide on a retry with
 * IsTemporary instead of reading the text.
 */
#include "internal/browser/phonerelay/relay.h"

#include <arpa/inet.h>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/net_error.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/http2_server.h"

#ifndef TOLV_DEFAULT_RELAY_ORIGIN
// The .invalid domain is reserved and never resolves, so a build that does not set this macro has
// no working default relay.
#define TOLV_DEFAULT_RELAY_ORIGIN "https://relay.tolv.invalid"
#endif

namespace tolv::browser::phonerelay {

// The reply as decoded, before any check. Unlike Invitation it has no destructor that wipes, so
// CreateRoom wipes its tokens itself.
struct InvitationRecord {
  std::string id;
  std::string host_token;
  std::string client_token;
  std::string expires_at;
};
constexpr auto JsonFields(const InvitationRecord*) {
  return json::Fields(json::Field("id", &InvitationRecord::id),
                      json::Field("host_token", &InvitationRecord::host_token),
                      json::Field("client_token", &InvitationRecord::client_token),
                      json::Field("expires_at", &InvitationRecord::expires_at));
}

struct LookupHashBody {
  std::string lookup_hash;
};
constexpr auto JsonFields(const LookupHashBody*) {
  return json::Fields(json::Field("lookup_hash", &LookupHashBody::lookup_hash));
}

namespace {

// Covers a whole request with its reply in RelayRequest, but only the opening handshake in Join.
constexpr auto kRelayTimeout = std::chrono::seconds(10);
constexpr size_t kRelayReplyLimit = 4096;

base::Error RelayOriginError() {
  return base::Error::New("relay must use an HTTPS origin or a local loopback HTTP origin");
}

// The host as written in the origin text, without brackets.
std::string RawHost(std::string_view text) {
  size_t start = text.find("://");
  std::string_view rest = start == std::string_view::npos ? text : text.substr(start + 3);
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    // An unclosed bracket gives an empty host, which is no loopback address and so is refused.
    return std::string(rest.substr(1, close == std::string_view::npos ? 0 : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool LoopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// A fresh client for one relay request: no keep-alive, no proxy, the
// system's trust store, redirects handed back as they are.
web::Client RelayClient() {
  web::TransportOptions t;
  t.disable_keep_alives = true;
  t.max_idle_conns = 0;
  web::ClientOptions o;
  o.transport = std::make_shared<web::Transport>(t);
  o.check_redirect = [](const web::ClientRequest&, const std::vector<web::ClientRequest>&) {
    // A redirect comes back as an ordinary reply, so RelayRequest reports its status and the
    // bearer token is not sent on to another address.
    return web::ErrUseLastResponse();
  };
  return web::Client(o);
}

// A transport failure as the relay client reports it.
base::Error RelayNetworkError(const base::Context& ctx, const base::Context& caller,
                              const base::Error& err) {
  // ctx is the request's own context and caller the one it was made from. A cancelled caller gets
  // its own error back, which is not marked temporary; a deadline, be it the caller's or the 10
  // second limit, becomes the temporary timeout.
  if (ctx.done()) {
    if (caller.done() && !base::Is(caller.err(), base::ErrDeadlineExceeded())) return caller.err();
    if (base::Is(ctx.err(), base::ErrDeadlineExceeded()))
      return MarkTemporary(base::Error::New("relay request timed out"));
    return ctx.err();
  }
  // Not marked temporary, unlike a plain connection failure.
  if (base::As<base::CertificateError>(err) != nullptr)
    return base::Error::New("relay HTTPS certificate verification failed");
  return MarkTemporary(base::Error::New("could not connect to relay"));
}

base::Error RelayHTTPError(int status, bool joining) {
  base::Error err = base::Error::New("relay returned HTTP " + std::to_string(status));
  // 404 is temporary only while joining: the same status on room creation is final. So 503 may be
  // retried in both cases, and 401 in neither.
  bool temporary = status == 408 || status == 409 || status == 429 || status >= 500 ||
                   (joining && status == 404);
  return temporary ? MarkTemporary(err) : err;
}

}  // namespace

std::string_view DefaultRelayOrigin() { return TOLV_DEFAULT_RELAY_ORIGIN; }

base::Error MarkTemporary(base::Error err) {
  return base::Error(std::make_shared<TemporaryError>(std::move(err)));
}

bool IsTemporary(const base::Error& err) { return base::As<TemporaryError>(err) != nullptr; }

base::Result<url::URL> RelayOrigin(std::string_view text) {
  auto u = url::Parse(text);
  if (!u) return base::Fail(RelayOriginError());
  // The path must be empty because callers append theirs straight to the origin text. force_query
  // catches a bare "?", and the search for "#" catches an empty fragment, which leaves nothing in
  // the parsed field.
  if (u->has_user || !u->path.empty() || !u->raw_path.empty() || !u->raw_query.empty() ||
      u->force_query || !u->fragment.empty() || u->host.empty() ||
      text.find('#') != std::string_view::npos) {
    return base::Fail(RelayOriginError());
  }
  if (u->scheme == "https") return u;
  if (u->scheme == "http") {
    // The host is taken from the text as written, so the comparison below is case-sensitive and
    // "LOCALHOST" is refused.
    std::string host = RawHost(text);
    if (host == "localhost" || LoopbackLiteral(host)) return u;
  }
  return base::Fail(RelayOriginError());
}

bool ValidCapability(std::string_view text) {
  // 32 bytes are 256 bits, while 43 characters carry 258, so the last character has two spare
  // bits.
  if (text.size() != 43) return false;
  auto raw = base::Base64Decode(text, base::Base64Alphabet::RawURL);
  if (!raw) return false;
  crypto::WipeOnExit wipe{*raw};
  // Encoding again refuses set spare bits, so one value has one spelling: for 32 bytes of 'a' the
  // text ends in "E", and an "F" there would stand for the same bytes.
  return raw->size() == 32 && base::Base64Encode(*raw, base::Base64Alphabet::RawURL) == text;
}

base::Result<std::string> Limited(base::Reader* r, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  // Reads at most one byte past the limit, which tells a full payload from one that is too long.
  // With a limit of 4096, a 5000-byte body stops at 4097 and is refused. A null reader gives an
  // empty string.
  while (r != nullptr && out.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    auto n = r->Read(buf, want);
    if (!n) {
      crypto::Wipe(out);
      return base::Fail("payload could not be read");
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  // The buffer may have held room tokens.
  crypto::Wipe(buf, sizeof buf);
  if (out.size() > limit) {
    crypto::Wipe(out);
    return base::Fail("payload exceeds limit");
  }
  return out;
}

base::Result<std::string> RelayRequest(const base::Context& caller, std::string_view origin,
                                       std::string_view method, std::string_view path,
                                       int expected_status, std::string_view token,
                                       std::string_view json_body) {
  if (auto o = RelayOrigin(origin); !o) return base::Fail(o.error());
  // Ends at the caller's deadline or after kRelayTimeout, whichever is first. The body is read
  // under it too, so cancel() must wait until Limited is done.
  auto [ctx, cancel] = base::WithTimeout(caller, kRelayTimeout);
  auto req = web::NewRequest(ctx, method, std::string(origin) + std::string(path));
  if (!req) {
    cancel();
    return base::Fail("invalid relay origin");
  }
  // Without a token no Authorization header is sent at all.
  if (!token.empty()) req->header.Set("Authorization", "Bearer " + std::string(token));
  if (!json_body.empty()) {
    req->header.Set("Content-Type", "application/json");
    req->body = std::make_shared<web::StringBody>(std::string(json_body));
    req->content_length = static_cast<int64_t>(json_body.size());
  }
  web::Client client = RelayClient();
  auto resp = client.Do(std::move(*req));
  if (!resp) {
    // The error must be worked out before cancel(): afterwards ctx would be done, and a refused
    // connection would be reported as a cancelled one.
    base::Error err = RelayNetworkError(ctx, caller, resp.error());
    cancel();
    return base::Fail(err);
  }
  if (resp->status != expected_status) {
    if (resp->body) resp->body->Close();
    cancel();
    return base::Fail(RelayHTTPError(resp->status, false));
  }
  auto body = Limited(resp->body.get(), kRelayReplyLimit);
  if (resp->body) resp->body->Close();
  cancel();
  return body;
}

// Every copy owns its strings and so wipes its own.
Invitation::~Invitation() {
  crypto::Wipe(host_token);
  crypto::Wipe(client_token);
}

base::Result<Invitation> CreateRoom(const base::Context& ctx, std::string_view origin,
                                    std::string_view admin_token, std::string_view body) {
  // An empty token is allowed and means that the relay asks for none. Otherwise 32 to 4096
  // characters without blanks are required, checked before anything is sent.
  if (!admin_token.empty() && (admin_token.size() < 32 || admin_token.size() > 4096 ||
                               admin_token.find_first_of(" \t\r\n") != std::string_view::npos)) {
    return base::Fail("invalid relay administration token");
  }
  auto reply = RelayRequest(ctx, origin, "POST", "/v1/rooms", 201, admin_token, body);
  if (!reply) return base::Fail(reply.error());
  InvitationRecord rec;
  // The decode error is kept and judged below, so that the reply is wiped either way.
  base::Error decode = json::DecodeLenient(*reply, rec);
  crypto::Wipe(*reply);
  crypto::WipeOnExit wipe{rec.host_token, rec.client_token};
  Invitation inv;
  auto expires = base::ParseRFC3339(rec.expires_at);
  // One text covers every defect. The order matters: expires is read only once it is known to hold
  // a value, and an expiry equal to now is refused.
  if (decode || !ValidCapability(rec.id) || !ValidCapability(rec.host_token) ||
      !ValidCapability(rec.client_token) || !expires || !(*expires > base::Clock::now())) {
    return base::Fail("invalid relay invitation");
  }
  inv.id = rec.id;
  inv.host_token = rec.host_token;
  inv.client_token = rec.client_token;
  inv.expires_at = rec.expires_at;
  inv.expires = *expires;
  return inv;
}

base::Result<Invitation> CreateDiscoverableRoom(const base::Context& ctx, std::string_view origin,
                                                std::string_view admin_token,
                                                std::string_view lookup_token) {
  if (!ValidCapability(lookup_token)) return base::Fail("invalid saved connection token");
  auto raw = base::Base64Decode(lookup_token, base::Base64Alphabet::RawURL);
  // The hash covers the 32 decoded bytes, not the 43-character text, and the relay receives only
  // this hash.
  auto digest = crypto::Sha256(crypto::AsBytes(*raw));
  crypto::Wipe(*raw);
  LookupHashBody body{base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()))};
  auto encoded = json::Encode(body);
  if (!encoded) return base::Fail(encoded.error());
  return CreateRoom(ctx, origin, admin_token, *encoded);
}

base::Result<std::unique_ptr<web::WebSocket>> Join(const base::Context& caller,
                                                   std::string_view origin,
                                                   std::string_view room_id, std::string_view role,
                                                   std::string_view token) {
  auto o = RelayOrigin(origin);
  if (!o) return base::Fail(o.error());
  // Both values go into the URL or a header; the check limits them to URL-safe characters, so
  // neither needs escaping.
  if (!ValidCapability(room_id) || !ValidCapability(token))
    return base::Fail("invalid relay room credentials");
  std::string target = (o->scheme == "https" ? "wss" : "ws") +
                       std::string(origin.substr(origin.find(':'))) + "/v1/rooms/" +
                       std::string(room_id) + "/" + std::string(role);
  web::DialOptions options;
  options.header.Set("Authorization", "Bearer " + std::string(token));
  options.handshake_timeout = kRelayTimeout;
  options.read_limit = phonetls::kMaxIncomingMessage;
  web::Client client = RelayClient();
  // The open connection stays tied to the caller's context, whose end
  // closes it.
  auto ws = web::DialWebSocket(caller, client, target, options);
  if (!ws) {
    // The relay answered, but not with an upgrade, so its HTTP status decides.
    if (const auto* refused = base::As<web::HandshakeError>(ws.error()))
      return base::Fail(RelayHTTPError(refused->status(), true));
    if (caller.done()) return base::Fail(caller.err());
    // The caller is still live here, so it was the handshake timeout that ran out.
    if (base::Is(ws.error(), base::ErrDeadlineExceeded()))
      return base::Fail(MarkTemporary(base::Error::New("relay request timed out")));
    return base::Fail(RelayNetworkError(caller, caller, ws.error()));
  }
  return ws;
}

base::Error ServeHost(const base::Context& ctx, std::string_view origin, std::string_view room_id,
                      std::string_view host_token, const phonetls::Identity& identity,
                      std::string_view phone_pin, const web::HandlerFunc& gate) {
  // Checked first, so that a missing gate does not take the host's place in the room.
  if (!gate) return base::Error::New("local workbench session required");
  auto ws = Join(ctx, origin, room_id, "host", host_token);
  if (!ws) return ws.error();
  auto link = phonetls::Handshake(ctx, std::move(*ws), identity, phone_pin);
  if (!link) {
    if (ctx.done()) return ctx.err();
    return MarkTemporary(
        base::Error::New("room expired, disconnected, or peer authentication failed"));
  }
  web::Conn* conn = link->get();
  // Closing the connection is what stops the serving below when ctx ends. The callback holds a
  // bare pointer, so it must be undone before link is destroyed.
  auto unwatch = base::AfterFuncJoined(ctx, [conn] { conn->Close(); });
  web::HTTP2ServerOptions options;
  // Capturing gate by reference relies on ServeHTTP2 returning only when it is done with the
  // handler.
  options.handler = [&gate](web::ResponseWriter& w, web::Request& r) {
    if (r.host != kPseudoAuthority) {
      web::Error(w, "invalid mobile authority", 403);
      return;
    }
    gate(w, r);
  };
  base::Error served = web::ServeHTTP2(ctx, *conn, options);
  unwatch();
  conn->Close();
  return served;
}

}  // namespace tolv::browser::phonerelay
