/*
 * Decides which phone requests may reach the Tolv service on this computer, and carries them
 * there. OpenWorkbench checks the loopback origin and trades a one-time entry ticket for a session
 * cookie. Handler then returns a forwarding function that Operations can wrap as an HTTP handler;
 * it runs Forward over a transport that adds the room proof and the cookie. Allowed is consulted
 * both in Operations and in Forward. The handler shares the Impl with its Workbench, so it stays
 * usable after the Workbench is gone.
 */
#include "internal/browser/phonerelay/gate.h"

#include <arpa/inet.h>

#include <charconv>
#include <mutex>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/json/codec.h"
#include "internal/browser/phonerelay/relay.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/dialer.h"

namespace tolv::browser::phonerelay {

struct TicketBody {
  std::string token;
};
constexpr auto JsonFields(const TicketBody*) {
  return json::Fields(json::Field("token", &TicketBody::token));
}

namespace {

// Covers a whole exchange, including reading the reply. It is longer than the transport's
// 35-second wait for response headers, so a late answer still has time to deliver its body.
constexpr auto kForwardLimit = std::chrono::seconds(40);
constexpr std::string_view kInterrupted =
    "与电脑的连接已中断。请检查手机网络和电脑上的 Tolv，再重新读取会话。";

// Starts after the leading slash and keeps empty segments, so "/api/mobile/device/" gives four
// segments, the last one empty, and isn't taken for the three-segment route. The views point into
// path and must not outlive it.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// An empty run passes; the callers fix the length.
bool IsHexRun(std::string_view s, bool lower_only) {
  for (char c : s) {
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'f';
    bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !(upper && !lower_only)) return false;
  }
  return true;
}

// 8-4-4-4-12 hexadecimal digits.
bool UUIDShape(std::string_view s, bool lower_only) {
  if (s.size() != 36) return false;
  for (size_t dash : {8u, 13u, 18u, 23u})
    if (s[dash] != '-') return false;
  return IsHexRun(s.substr(0, 8), lower_only) && IsHexRun(s.substr(9, 4), lower_only) &&
         IsHexRun(s.substr(14, 4), lower_only) && IsHexRun(s.substr(19, 4), lower_only) &&
         IsHexRun(s.substr(24), lower_only);
}

// A lower-case version-4 UUID.
bool SurfaceID(std::string_view s) {
  // Position 14 is the version digit and 19 the variant. UUIDShape comes first because its length
  // check makes both indexes valid.
  return UUIDShape(s, true) && s[14] == '4' &&
         std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

bool SessionAction(std::string_view a) {
  for (std::string_view known : {"messages", "media", "stop", "approval", "open", "continue",
                                 "metadata", "account", "delete", "archive", "restore", "purge"}) {
    if (a == known) return true;
  }
  return false;
}

// "after=<u64>" once, and "epoch=<v4 uuid>" at most once.
bool SessionReadQuery(std::string_view q) {
  std::vector<std::string_view> parts;
  size_t amp = q.find('&');
  parts.push_back(q.substr(0, amp));
  if (amp != std::string_view::npos) {
    std::string_view second = q.substr(amp + 1);
    // A second ampersand means a third part, which can't be valid.
    if (second.find('&') != std::string_view::npos) return false;
    parts.push_back(second);
  }
  bool after = false;
  bool epoch = false;
  for (std::string_view part : parts) {
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (key == "after") {
      if (after || value.empty()) return false;
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be a number: "12x" stops early, "-1" has a sign that an unsigned
      // parse rejects, and 18446744073709551616 is out of range.
      if (ec != std::errc() || end != value.data() + value.size()) return false;
      after = true;
    } else if (key == "epoch") {
      if (epoch || eq == std::string_view::npos || !SurfaceID(value)) return false;
      epoch = true;
    } else {
      return false;
    }
  }
  // The order of the two keys is free, but an epoch alone isn't enough.
  return after;
}

// Compares without parameters, blanks or case: "Application/JSON; charset=utf-8" becomes
// "application/json".
std::string MediaType(std::string_view content_type) {
  return base::AsciiLower(base::Trim(content_type.substr(0, content_type.find(';')), " \t"));
}

}  // namespace

// Works as a list of permitted routes: whatever matches no branch is refused. The target is
// compared as sent, without decoding, so a percent sign is refused outright; otherwise an escaped
// slash could mean another path to the receiver. A ".." segment matches no fixed word and no id.
bool Allowed(std::string_view method, std::string_view target) {
  if (target.empty() || target[0] != '/' || target.starts_with("//") ||
      target.find_first_of("#%") != std::string_view::npos) {
    return false;
  }
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  const bool has_query = q != std::string_view::npos;
  std::string_view query = has_query ? target.substr(q + 1) : std::string_view{};
  if (has_query && query.empty()) return false;  // an empty query marker
  auto seg = Segments(path);
  if (seg.size() < 3 || seg[0] != "api" || seg[1] != "mobile") return false;
  const bool post = method == "POST";
  const bool get = method == "GET";
  const size_t n = seg.size();
  if (n == 3) return seg[2] == "device" && !has_query && post;
  if (seg[2] == "cli") {
    if (n == 4 && seg[3] == "projects") return !has_query && get;
    if (seg[3] != "sessions") return false;
    if (n == 4) {
      if (!has_query) return get || post;
      // Compared as an exact string, so no other parameter can ride along.
      return query == "archived=true" && get;
    }
    // Session ids of this branch may use either letter case and any UUID version, unlike the
    // surface ids below.
    if (!UUIDShape(seg[4], false)) return false;
    if (n == 5) return get && (!has_query || SessionReadQuery(query));
    if (n == 6) return post && !has_query && SessionAction(seg[5]);
    return false;
  }
  if (seg[2] != "browser" && seg[2] != "desktop") return false;
  const bool browser = seg[2] == "browser";
  if (n == 4) {
    if (has_query) return false;
    if (seg[3] == "open") return post;
    if (browser && (seg[3] == "history" || seg[3] == "favorites")) return get || post;
    return false;
  }
  if (n != 5 || !SurfaceID(seg[3])) return false;
  if (seg[4] == "frame") {
    if (!get) return false;
    if (!has_query) return true;
    // The only query a frame takes is "after=" and 32 lower-case hex digits, 38 characters in all.
    // The length is tested first, as IsHexRun accepts a run of any length.
    return query.size() == 6 + 32 && query.starts_with("after=") && IsHexRun(query.substr(6), true);
  }
  if (has_query || !post) return false;
  if (seg[4] == "action" || seg[4] == "close") return true;
  // Uploads exist for the desktop surface only.
  return seg[4] == "upload" && !browser;
}

base::Result<Reply> Forward(const base::Context& caller, web::RoundTripper& rt,
                            std::string_view origin, std::string_view method,
                            std::string_view target, bool add_origin, std::string_view body) {
  // Repeats the checks of Operations, so a caller that comes here directly is held to the same
  // routes and body limit.
  if (!Allowed(method, target) || body.size() > kPhoneBodyLimit ||
      (method == "GET" && !body.empty())) {
    return base::Fail("mobile operation refused");
  }
  auto [ctx, cancel] = base::WithTimeout(caller, kForwardLimit);
  auto req = web::NewRequest(ctx, method, std::string(origin) + std::string(target));
  if (!req) {
    cancel();
    return base::Fail("invalid mobile operation");
  }
  // A POST without content still gets a body object and a length of 0.
  if (!body.empty() || method == "POST") {
    req->body = std::make_shared<web::StringBody>(std::string(body));
    req->content_length = static_cast<int64_t>(body.size());
  }
  if (method == "POST") req->header.Set("Content-Type", "application/json");
  if (add_origin) req->header.Set("Origin", std::string(origin));
  auto resp = rt.RoundTrip(*req);
  if (!resp) {
    cancel();
    return base::Fail("mobile operation interrupted");
  }
  // Redirects aren't followed or passed on; they count as a failure. Replies of 400 and above go
  // back to the phone with their own status.
  if (resp->status < 200 || (resp->status >= 300 && resp->status <= 399)) {
    if (resp->body) resp->body->Close();
    cancel();
    return base::Fail("unexpected mobile response status");
  }
  // The body has to be read before cancel, since the request's context also governs the reply
  // stream.
  auto bytes = Limited(resp->body.get(), kPhoneReplyLimit);
  if (resp->body) resp->body->Close();
  cancel();
  if (!bytes) return base::Fail(bytes.error());
  Reply reply;
  reply.status = resp->status;
  // The upstream type is never copied. Anything but JSON is labelled plain text, so an HTML error
  // page, for example, is not rendered by the phone.
  reply.content_type = MediaType(resp->header.Get("Content-Type")) == "application/json"
                           ? "application/json"
                           : "text/plain; charset=utf-8";
  reply.body = std::move(*bytes);
  return reply;
}

web::HandlerFunc Operations(ForwardFunc forward) {
  // Refusals come in a fixed order: route, content type, body size, then a GET with a body. The
  // forward function is called only after all four pass.
  return [forward = std::move(forward)](web::ResponseWriter& w, web::Request& r) {
    w.header().Set("Cache-Control", "no-store");
    w.header().Set("X-Content-Type-Options", "nosniff");
    if (!Allowed(r.method, r.target)) {
      web::NotFound(w);
      return;
    }
    if (r.method == "POST" && MediaType(r.header.Get("Content-Type")) != "application/json") {
      web::Error(w, "JSON is required", 415);
      return;
    }
    auto body = Limited(r.body, kPhoneBodyLimit);
    if (!body) {
      web::Error(w, "request body too large or unreadable", 413);
      return;
    }
    if (r.method == "GET" && !body->empty()) {
      web::Error(w, "GET must not have a body", 400);
      return;
    }
    auto reply = forward(r.ctx, r.method, r.target, *body);
    if (!reply) {
      // The phone gets one general text; the error from forward is dropped here.
      web::Error(w, kInterrupted, 502);
      return;
    }
    w.header().Set("Content-Type", reply->content_type);
    w.WriteHeader(reply->status);
    // A 204 reply must not carry a body.
    if (reply->status != 204) (void)w.Write(reply->body);
  };
}

// ---- The loopback client ----------------------------------------------------------

struct Workbench::Impl {
  std::string origin;
  url::URL origin_url;
  std::shared_ptr<web::MemoryCookieJar> jar = std::make_shared<web::MemoryCookieJar>();
  std::shared_ptr<web::Transport> transport;
  // Guards phone_room, which SetPhoneRoom may replace while requests are running.
  std::mutex mu;
  std::string phone_room;
};

namespace {

// Adds the room proof and the jar's cookies, then sends with the transport.
class LocalTransport : public web::RoundTripper {
 public:
  explicit LocalTransport(std::shared_ptr<Workbench::Impl> wb) : wb_(std::move(wb)) {}
  base::Result<web::ClientResponse> RoundTrip(const web::ClientRequest& in) override {
    // The incoming request is const, so the headers go on a copy.
    web::ClientRequest req = in;
    {
      std::lock_guard lock(wb_->mu);
      // The proof goes only to the mobile routes. The lock covers just this read and isn't held
      // during the network call.
      if (!wb_->phone_room.empty() && req.url.path.starts_with("/api/mobile/"))
        req.header.Set(std::string(kPhoneRoomHeader), wb_->phone_room);
    }
    std::string cookies;
    for (const web::Cookie& c : wb_->jar->Cookies(req.url)) {
      if (!cookies.empty()) cookies += "; ";
      cookies += c.name + "=" + c.value;
    }
    if (!cookies.empty()) req.header.Set("Cookie", cookies);
    return wb_->transport->RoundTrip(req);
  }
  void CloseIdleConnections() override { wb_->transport->CloseIdleConnections(); }

 private:
  std::shared_ptr<Workbench::Impl> wb_;
};

bool LoopbackIP(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

Workbench::~Workbench() { Close(); }

void Workbench::SetPhoneRoom(std::string proof) {
  std::lock_guard lock(impl_->mu);
  impl_->phone_room = std::move(proof);
}

// Drops idle connections only. Requests under way continue, and a handler made earlier can open
// new connections.
void Workbench::Close() { impl_->transport->CloseIdleConnections(); }

const std::string& Workbench::origin() const { return impl_->origin; }

// The closure holds the transport, and through it the Impl, by shared pointer. A later
// SetPhoneRoom therefore takes effect in handlers already given out.
ForwardFunc Workbench::Handler() {
  auto rt = std::make_shared<LocalTransport>(impl_);
  std::string origin = impl_->origin;
  return [rt, origin](const base::Context& ctx, std::string_view method, std::string_view target,
                      std::string_view body) {
    return Forward(ctx, *rt, origin, method, target, true, body);
  };
}

base::Result<std::unique_ptr<Workbench>> OpenWorkbench(const base::Context& caller,
                                                       std::string_view origin,
                                                       std::string_view ticket) {
  auto u = url::Parse(origin);
  // The origin must be bare scheme, host and explicit port, because Forward appends the target
  // straight to it: a path or query here would shift the route that Allowed has checked.
  if (!u || u->scheme != "http" || u->has_user || !u->path.empty() || !u->raw_query.empty() ||
      u->force_query || !u->fragment.empty() || u->port.empty() || u->Port() < 1 ||
      u->Port() > 65535 || origin.find('#') != std::string_view::npos ||
      !(u->host == "localhost" || LoopbackIP(u->host)) || ticket.size() < 32 ||
      ticket.size() > 512) {
    return base::Fail("invalid local Tolv entry");
  }
  auto impl = std::make_shared<Workbench::Impl>();
  impl->origin = std::string(origin);
  impl->origin_url = *u;
  const std::string want = u->Host();
  const std::string dial =
      url::JoinHostPort(u->host == "localhost" ? "127.0.0.1" : u->host, u->port);
  auto tcp =
      std::make_shared<web::TCPDialer>(web::TCPDialerOptions{.timeout = std::chrono::seconds(5)});
  web::TransportOptions t;
  t.dialer = std::make_shared<web::DialerFunc>(
      [tcp, want, dial](const base::Context& ctx, std::string_view network,
                        std::string_view address) -> base::Result<std::unique_ptr<web::Conn>> {
        // Applies to every connection of this transport: an address other than the origin's is
        // refused, and the accepted one is replaced by the pinned dial address.
        if (network != "tcp" || address != want) return base::Fail("nonlocal upstream refused");
        return tcp->Dial(ctx, "tcp", dial);
      });
  t.max_idle_conns = 8;
  t.max_idle_conns_per_host = 8;
  t.idle_conn_timeout = std::chrono::seconds(60);
  t.response_header_timeout = std::chrono::seconds(35);
  impl->transport = std::make_shared<web::Transport>(t);

  TicketBody tb{std::string(ticket)};
  auto encoded = json::Encode(tb);
  // Wiped before the result is tested, so the failure path clears this copy as well.
  crypto::Wipe(tb.token);
  if (!encoded) return base::Fail("invalid entry ticket");
  // Clears the encoded ticket on each return below.
  crypto::WipeOnExit wipe{*encoded};
  auto [ctx, cancel] = base::WithTimeout(caller, std::chrono::seconds(5));
  auto req = web::NewRequest(ctx, "POST", impl->origin + "/api/session");
  if (!req) {
    cancel();
    return base::Fail("invalid local Tolv origin");
  }
  req->header.Set("Content-Type", "application/json");
  req->header.Set("Origin", impl->origin);
  req->body = std::make_shared<web::StringBody>(*encoded);
  req->content_length = static_cast<int64_t>(encoded->size());
  auto resp = impl->transport->RoundTrip(*req);
  if (!resp) {
    cancel();
    impl->transport->CloseIdleConnections();
    return base::Fail("Tolv entry ticket exchange failed");
  }
  if (resp->status == 200) {
    const std::string name = "tolv_session_" + u->port;
    std::vector<web::Cookie> keep;
    for (web::Cookie& c : web::ReadSetCookies(resp->header)) {
      // Keeps only the session cookie for this port, such as tolv_session_8080 for port 8080. Any
      // other cookie in the reply never reaches the jar.
      if (c.name == name && !c.value.empty()) keep.push_back(std::move(c));
    }
    impl->jar->SetCookies(*u, keep);
  }
  if (resp->body) {
    (void)Limited(resp->body.get(), 4096);
    resp->body->Close();
  }
  cancel();
  // One test for all bad outcomes: a status other than 200 or a missing cookie leaves the jar
  // empty, so no Workbench is returned without a session.
  if (impl->jar->Cookies(*u).size() != 1) {
    impl->transport->CloseIdleConnections();
    return base::Fail("Tolv did not issue a valid local session cookie");
  }
  return std::unique_ptr<Workbench>(new Workbench(impl));
}

}  // namespace tolv::browser::phonerelay
