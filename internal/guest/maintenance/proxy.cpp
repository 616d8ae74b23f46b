/*
 * Acts as an HTTP proxy that lets an install run reach listed software hosts and refuses other
 * destinations. A request first passes the credential check in ServeHTTP; CONNECT then becomes a
 * raw two-way tunnel, while GET and HEAD are fetched again through the transport and copied back.
 * Both paths ask allowsDestination before they dial and report a refusal through recordBlocked,
 * whose list can be read later to explain a failed run. Tunnel connections are held in
 * connections_ under mu_, so close() can end them from another thread.
 */
#include <algorithm>
#include <thread>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/guest/maintenance/maintenance.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/splice.h"

namespace tolv::guest::maintenance {

namespace {

constexpr std::string_view kAuthRequired = "Maintenance authentication required";
constexpr std::string_view kNotASource = "Not a Tolv software source";
constexpr std::string_view kReadOnly = "Read-only software source";
constexpr std::string_view kUnavailable = "Software source proxy unavailable";
constexpr std::string_view kNoTunnel = "Tunnel unavailable";

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Holding mu_ across the callback keeps chunks from different threads whole and one after another.
// Without a destination the data is dropped.
void syncWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (destination_) destination_(data);
}

// The expected header is built once, as "Basic " plus the Base64 of user:token, so a request needs
// just a comparison. The dial function is captured by value, which keeps the transport's dialer
// independent of this object.
maintenanceProxy::maintenanceProxy(Options options) : options_(std::move(options)) {
  expected_auth_ = "Basic " + base::Base64Encode(std::string(kProxyUser) + ":" + options_.token,
                                                 base::Base64Alphabet::Std);
  web::TransportOptions t;
  t.disable_keep_alives = true;
  DialFunc dial = options_.dial;
  t.dialer = std::make_shared<web::DialerFunc>(
      [dial](const base::Context& ctx, std::string_view network,
             std::string_view address) -> base::Result<std::unique_ptr<web::Conn>> {
        if (!dial) return base::Fail(std::string("no egress dialer"));
        return dial(ctx, network, address);
      });
  transport_ = std::make_unique<web::Transport>(std::move(t));
}

maintenanceProxy::~maintenanceProxy() { close(); }

// Matches exact host names, so a listed host does not cover its subdomains. Only the requested
// name is lower-cased here, so the table entries must already be lower case. The port must be 443
// for a tunnel and 80 for plain HTTP.
bool maintenanceProxy::allowsDestination(std::string_view hostport, bool tunnel) const {
  auto split = url::SplitHostPort(hostport);
  if (!split) return false;
  if (split->second != (tunnel ? "443" : "80")) return false;
  const std::string host = base::AsciiLower(split->first);
  // Tested before the allowed list, so a host on both lists is still refused over plain HTTP.
  if (Contains(options_.tables.tunnel_only, host)) return tunnel;
  if (Contains(options_.tables.allowed, host)) return true;
  return tunnel && Contains(options_.install_https_hosts, host);
}

void maintenanceProxy::recordBlocked(std::string_view destination) {
  const std::string value(base::TrimSpace(destination));
  if (value.empty()) return;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    if (!Contains(blocked_, value)) {
      blocked_.push_back(value);
      fresh = true;
    }
  }
  // Called after mu_ is released, so the callback may itself ask for blockedDestinations. It fires
  // once per distinct text: ten retries of one host:port give one notice.
  if (fresh && options_.on_reject) options_.on_reject(value);
}

std::vector<std::string> maintenanceProxy::blockedDestinations() const {
  std::lock_guard lock(mu_);
  return blocked_;
}

// Stores a borrowed pointer, so the caller must untrack it before the connection is destroyed.
// After close() the connection is closed at once and false is returned, which leaves no gap for a
// late tunnel.
bool maintenanceProxy::track(web::Conn* conn) {
  std::lock_guard lock(mu_);
  if (closed_) {
    (void)conn->Close();
    return false;
  }
  connections_.insert(conn);
  return true;
}

void maintenanceProxy::untrack(web::Conn* conn) {
  std::lock_guard lock(mu_);
  connections_.erase(conn);
}

void maintenanceProxy::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (web::Conn* c : connections_) (void)c->Close();
  }
  if (transport_) transport_->CloseIdleConnections();
}

void maintenanceProxy::ServeHTTP(web::ResponseWriter& w, web::Request& r) {
  const std::string given = r.header.Get("Proxy-Authorization");
  // Runs before the method is looked at, so a caller without the token gets 407 and cannot add to
  // the blocked list. Both strings have equal length by the time they are compared.
  if (given.size() != expected_auth_.size() ||
      !crypto::ConstantTimeEqual(given, expected_auth_)) {
    w.header().Set("Proxy-Authenticate", std::string(kRealm));
    return web::Error(w, kAuthRequired, 407);
  }
  if (r.method == "CONNECT") return Tunnel(w, r);
  if (r.method == "GET" || r.method == "HEAD") return Forward(w, r);
  web::Error(w, kReadOnly, 405);
}

void maintenanceProxy::Tunnel(web::ResponseWriter& w, web::Request& r) {
  const std::string authority = r.host;
  if (!allowsDestination(authority, true)) {
    recordBlocked(authority);
    return web::Error(w, kNotASource, 403);
  }
  // Dialled before the hijack, while a failure can still be answered as an ordinary 502.
  auto upstream = options_.dial ? options_.dial(options_.ctx, "tcp", authority)
                                : base::Result<std::unique_ptr<web::Conn>>(
                                      base::Fail(std::string("no egress dialer")));
  if (!upstream) return web::Error(w, kUnavailable, 502);
  web::Conn* up = upstream->get();
  if (!track(up)) return;
  // Closes and untracks on every return path. It is declared after the owning pointer, so it runs
  // before the connection is freed.
  struct Untrack {
    maintenanceProxy* p;
    web::Conn* c;
    ~Untrack() {
      (void)c->Close();
      p->untrack(c);
    }
  } up_guard{this, up};

  auto taken = w.Hijack();
  if (!taken) {
    // Here the response writer still works; for other hijack errors nothing is written.
    if (base::Is(taken.error(), web::ErrNotSupported())) web::Error(w, kNoTunnel, 500);
    return;
  }
  web::Conn* client = taken->get();
  if (!track(client)) return;
  Untrack client_guard{this, client};
  if (!client->Write("HTTP/1.1 200 Connection Established\r\n\r\n")) return;

  // Each way in the kernel when both ends are plain sockets; either way's
  // end or failure ends the tunnel.
  std::thread to_upstream([client, up] {
    (void)web::CopyConn(*up, *client);
    (void)up->Close();
  });
  (void)web::CopyConn(*client, *up);
  (void)client->Close();
  (void)up->Close();
  // The thread uses raw pointers owned by this frame, so it must finish first. The closes above
  // end a copy that is still waiting.
  to_upstream.join();
}

void maintenanceProxy::Forward(web::ResponseWriter& w, web::Request& r) {
  auto parsed = url::Parse(r.target);
  std::string destination;
  if (parsed) {
    destination = parsed->port.empty() ? url::JoinHostPort(parsed->host, "80") : parsed->Host();
  }
  if (!parsed || parsed->scheme != "http" || parsed->has_user || parsed->host.empty() ||
      !allowsDestination(destination, false)) {
    recordBlocked(destination.empty() ? r.host : destination);
    return web::Error(w, kNotASource, 403);
  }
  web::ClientRequest out;
  out.method = r.method;
  out.url = *parsed;
  out.header = r.header;
  // These two headers are meant for this proxy, and the first holds the run's token, so neither
  // may travel upstream.
  out.header.Del("Proxy-Authorization");
  out.header.Del("Proxy-Connection");
  out.ctx = options_.ctx;
  out.close = true;
  auto resp = transport_->RoundTrip(out);
  if (!resp) return web::Error(w, kUnavailable, 502);
  struct CloseBody {
    web::ResponseBody* b;
    ~CloseBody() { (void)b->Close(); }
  } close_body{resp->body.get()};
  // Deleting before adding replaces a value already set here, yet keeps repeated fields such as
  // two Set-Cookie lines.
  for (const auto& field : resp->header.fields()) {
    if (base::AsciiLower(field.name) == "connection") continue;
    w.header().Del(field.name);
    for (const std::string& v : field.values) w.header().Add(field.name, v);
  }
  // The body's framing is this server's own.
  w.header().Del("Transfer-Encoding");
  w.header().Del("Content-Length");
  // A negative length means unknown, so no header is set for it.
  if (resp->content_length >= 0 && r.method != "HEAD") {
    w.header().Set("Content-Length", std::to_string(resp->content_length));
  }
  w.WriteHeader(resp->status);
  if (r.method == "HEAD") return;
  (void)web::ForwardBody(w, *resp->body, resp->content_length);
}

}  // namespace tolv::guest::maintenance
