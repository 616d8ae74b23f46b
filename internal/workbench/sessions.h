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

#include "internal/crypto/crypto.h"
#include "internal/crypto/view_proof.h"
#include "internal/json/codec.h"
#include "internal/web/cookie.h"
#include "internal/web/http.h"
#include "internal/workbench/server.h"

namespace tolv::workbench {

// Body of POST /api/launch.
struct LaunchRequest {
  std::string token;  // the controller token
  bool remote_desktop = false;
  bool trusted_view = false;
};

constexpr auto JsonFields(const LaunchRequest*) {
  return json::Fields(
      json::Field("token", &LaunchRequest::token),
      json::Field("remote_desktop", &LaunchRequest::remote_desktop, json::OmitEmpty),
      json::Field("trusted_view", &LaunchRequest::trusted_view, json::OmitEmpty));
}

// Reply of POST /api/launch.
struct LaunchResponse {
  std::string config_path;
  bool client_only = false;
  bool desktop_gateway = false;
  std::string session_id;
  std::string url;
  ControllerIdentity controller;
};

constexpr auto JsonFields(const LaunchResponse*) {
  return json::Fields(
      json::Field("config_path", &LaunchResponse::config_path, json::OmitEmpty),
      json::Field("client_only", &LaunchResponse::client_only, json::OmitEmpty),
      json::Field("desktop_gateway", &LaunchResponse::desktop_gateway, json::OmitEmpty),
      json::Field("session_id", &LaunchResponse::session_id, json::OmitEmpty),
      json::Field("url", &LaunchResponse::url),
      json::Field("controller", &LaunchResponse::controller));
}

// Body of POST /api/session.
struct SessionRequest {
  std::string token;  // the launch ticket
};

constexpr auto JsonFields(const SessionRequest*) {
  return json::Fields(json::Field("token", &SessionRequest::token));
}

// The cookie lifetime: 30 days.
inline constexpr int kSessionCookieMaxAge = 2592000;

// POST /api/launch: checks the controller token and answers a launch URL.
void HandleLaunch(Server& s, web::ResponseWriter& w, web::Request& r);
// POST /api/session: redeems a launch ticket for the session cookie.
void HandleSession(Server& s, web::ResponseWriter& w, web::Request& r);
// GET /healthz: {"ready":true}.
void HandleHealthz(Server& s, web::ResponseWriter& w, web::Request& r);

// The view proofs of a controller token (see internal/crypto/view_proof.h).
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

// The login session of this process as launchers compare it:
// "linux-session:<n>" ("windows-session:<n>" when the host platform is
// windows); empty when the session is unknown or 0. Goes through the function
// set with SetDesktopSessionIDSource when there is one.
std::string CurrentDesktopSessionID();
// Replaces the source of CurrentDesktopSessionID; an empty function restores
// the real one.
void SetDesktopSessionIDSource(std::function<std::string()> source);

// The first cookie of a name (see internal/web/cookie.h).
using web::RequestCookie;

// A Set-Cookie value: name=value; Path=/; Max-Age=2592000; HttpOnly; and
// Secure and SameSite as given.
std::string SessionCookie(std::string_view name, std::string_view value,
                          const Server::SameSite& same_site);

// Compares two secrets in time that depends only on their length.
using crypto::ConstantTimeEqual;

}  // namespace tolv::workbench
