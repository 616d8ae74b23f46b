#include "internal/service/workbench/sessions.h"

#include <mutex>
#include <utility>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/desktop_session.h"
#include "internal/service/workbench/guard.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/foundation/platform/random.h"

namespace tolv::service::workbench {

namespace {

constexpr auto kTicketLifetime = std::chrono::seconds(60);

using webjson::OkReply;

struct ReadyReply {
  bool ready = true;
};
constexpr auto JsonFields(const ReadyReply*) {
  return json::Fields(json::Field("ready", &ReadyReply::ready));
}

}  // namespace

// ---- Tickets ---------------------------------------------------------------

std::chrono::system_clock::time_point SessionTickets::NowLocked() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

void SessionTickets::SetNow(Now now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

std::string SessionTickets::Issue(TicketScope scope) {
  std::lock_guard lock(mu_);
  const auto now = NowLocked();
  std::erase_if(issued_, [&](const auto& entry) { return entry.second.expires < now; });
  std::string ticket = platform::RandomToken();
  issued_[ticket] = Ticket{now + kTicketLifetime, scope};
  return ticket;
}

std::pair<TicketScope, bool> SessionTickets::Redeem(const std::string& ticket) {
  std::lock_guard lock(mu_);
  auto it = issued_.find(ticket);
  if (it == issued_.end()) return {TicketScope::Plain, false};
  const Ticket found = it->second;
  issued_.erase(it);
  if (!(NowLocked() < found.expires)) return {TicketScope::Plain, false};
  return {found.scope, true};
}

// ---- Cookies ---------------------------------------------------------------

std::string Server::CookieName() const {
  auto parts = ParseOrigin(origin);
  return "tolv_session_" + (parts ? parts->port : std::string());
}

// The embedding page is the desktop shell's own page on its custom scheme,
// whose WebKitGTK web view frames the workbench at http://127.0.0.1:<port>.
// That web view refuses every Secure cookie from a plain http origin, so
// SameSite=None is ruled out (browsers drop None without Secure, and the
// engines that keep it would send it on every cross-site request). It keeps
// a SameSite=Lax cookie and sends it with the frame's requests, and a
// browser that opens the workbench itself keeps and sends it too. So a
// service that may be embedded sets one Lax cookie for every caller.
Server::SameSite Server::SessionCookieSameSite() const {
  if (!HasEmbedOrigins()) return {"Strict", false};
  return {"Lax", false};
}

std::string SessionCookie(std::string_view name, std::string_view value,
                          const Server::SameSite& same_site) {
  std::string out;
  out.append(name).append("=").append(value);
  out.append("; Path=/; Max-Age=").append(std::to_string(kSessionCookieMaxAge));
  out.append("; HttpOnly");
  if (same_site.secure) out.append("; Secure");
  if (!same_site.mode.empty()) out.append("; SameSite=").append(same_site.mode);
  return out;
}

// ---- Proofs ----------------------------------------------------------------

namespace {

// Whether the first cookie "<session cookie name><suffix>" of the request
// carries the proof; a service without a session cookie name has no view.
bool HasViewCookie(const Server& s, const web::Request& r, std::string_view suffix,
                   std::string (*proof)(std::string_view)) {
  const std::string name = s.CookieName();
  if (name.empty()) return false;
  return crypto::ProofMatches(RequestCookie(r, name + std::string(suffix)), proof(s.token));
}

}  // namespace

bool HasTrustedView(const Server& s, const web::Request& r) {
  return HasViewCookie(s, r, "-desktop", TrustedViewProof);
}

bool HasRemoteDesktopView(const Server& s, const web::Request& r) {
  return HasViewCookie(s, r, "-remote-desktop", RemoteDesktopProof);
}

bool HasPluginControlView(const Server& s, const web::Request& r) {
  return HasTrustedView(s, r) || HasRemoteDesktopView(s, r);
}

// ---- Routes ----------------------------------------------------------------

void HandleLaunch(Server& s, web::ResponseWriter& w, web::Request& r) {
  hosts::controller::LaunchRequest req;
  if (!webjson::ReadJSON(w, r, req)) return;
  if (req.token.empty() || !ConstantTimeEqual(req.token, s.token)) {
    web::Error(w, "Launcher refused", 401);
    return;
  }
  if (req.trusted_view && (!s.desktop_entry || req.remote_desktop)) {
    web::Error(w, "Launcher refused", 400);
    return;
  }
  TicketScope scope = TicketScope::Plain;
  if (req.remote_desktop) {
    scope = TicketScope::RemoteDesktop;
  } else if (req.trusted_view) {
    scope = TicketScope::TrustedView;
  }
  std::string ticket = s.tickets.Issue(scope);

  hosts::controller::LaunchResponse reply;
  reply.config_path = s.config_path;
  reply.client_only = s.client_only;
  reply.desktop_gateway = s.desktop_entry;
  reply.session_id = platform::CurrentDesktopSessionID();
  reply.url = s.origin + "/?launch=" + platform::RandomToken().substr(0, 8) + "#" + ticket;
  reply.controller = s.identity;
  webjson::JSONReply(w, reply);
}

void HandleSession(Server& s, web::ResponseWriter& w, web::Request& r) {
  hosts::controller::SessionRequest req;
  if (!webjson::ReadJSON(w, r, req)) return;
  auto [scope, ok] = s.tickets.Redeem(req.token);
  if (!ok) {
    web::Error(w, "访问凭证无效，请从 Tolv 应用重新打开。", 401);
    return;
  }
  const Server::SameSite same_site = s.SessionCookieSameSite();
  const std::string name = s.CookieName();
  auto set_cookie = [&](const std::string& cookie_name, const std::string& value) {
    w.header().Add("Set-Cookie", SessionCookie(cookie_name, value, same_site));
  };
  set_cookie(name, s.session);
  if (scope == TicketScope::RemoteDesktop) {
    set_cookie(name + "-remote-desktop", RemoteDesktopProof(s.token));
  } else if (scope == TicketScope::TrustedView) {
    set_cookie(name + "-desktop", TrustedViewProof(s.token));
  }
  webjson::JSONReply(w, OkReply{});
}

void HandleHealthz(Server&, web::ResponseWriter& w, web::Request&) { webjson::JSONReply(w, ReadyReply{}); }

}  // namespace tolv::service::workbench
