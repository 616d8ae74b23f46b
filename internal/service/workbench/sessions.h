// Launch tickets and sessions: a launcher that knows the controller token
// asks POST /api/launch for a URL carrying a one-time ticket; the page loaded
// from that URL trades the ticket at POST /api/session for the session cookie
// (and, for scoped tickets, a view-proof cookie). GET /healthz tells that the
// service answers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/hosts/controller/protocol.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/crypto/view_proof.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/cookie.h"
#include "internal/foundation/web/http.h"
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench {

// The cookie lifetime: 30 days.
inline constexpr int kSessionCookieMaxAge = 2592000;

// POST /api/launch: checks the controller token and answers a launch URL.
void HandleLaunch(Server& s, web::ResponseWriter& w, web::Request& r);
// POST /api/session: redeems a launch ticket for the session cookie.
void HandleSession(Server& s, web::ResponseWriter& w, web::Request& r);
// GET /healthz: {"ready":true}.
void HandleHealthz(Server& s, web::ResponseWriter& w, web::Request& r);

// The view proofs of a controller token (see internal/foundation/crypto/view_proof.h).
// The remote desktop proof is the value of the cookie
// "<cookie name>-remote-desktop", the trusted view proof that of
// "<cookie name>-desktop".
using crypto::RemoteDesktopProof;
using crypto::TrustedViewProof;

// Whether the request carries the trusted desktop view cookie with a
// non-empty value equal to the trusted view proof of the controller token.
// Only the first cookie of the name counts.
bool HasTrustedView(const Server& s, const web::Request& r);
// The same for the remote desktop window's cookie and proof.
bool HasRemoteDesktopView(const Server& s, const web::Request& r);
// Either of the two views: the windows that may control plugins.
bool HasPluginControlView(const Server& s, const web::Request& r);

// The first cookie of a name (see internal/foundation/web/cookie.h).
using web::RequestCookie;

// A Set-Cookie value: name=value; Path=/; Max-Age=2592000; HttpOnly; and
// Secure and SameSite as given.
std::string SessionCookie(std::string_view name, std::string_view value,
                          const Server::SameSite& same_site);

// Compares two secrets in time that depends only on their length.
using crypto::ConstantTimeEqual;

}  // namespace tolv::service::workbench
