/*
 * Rewrites a request into a copy, sends that through the transport and streams the answer back
 * piece by piece. ServeHTTP drives it: it copies the request, strips the fields meant for one hop,
 * lets the director set the destination, and sends. A reply of 101 leaves for ServeUpgrade, which
 * takes over the client's connection and copies bytes both ways on two threads. Failures met
 * before the reply head is written go to Fail; after that, ServeHTTP can only break the client's
 * connection.
 */
#include "internal/foundation/web/reverse_proxy.h"

#include <cctype>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/url/url.h"

namespace tolv::web {
namespace {

// Connection is in this list itself, so the names it carries have to be read before the list is
// applied.
constexpr std::string_view kHopHeaders[] = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

// The protocol an upgrade asks for ("websocket"), or "" when h asks for
// none.
std::string UpgradeType(const Header& h) {
  // An Upgrade field that Connection does not back up counts as no request to upgrade.
  if (!HasToken(h, "Connection", "upgrade")) return {};
  return h.Get("Upgrade");
}

// The media type of a Content-Type, lower case, without parameters.
std::string MediaType(std::string_view content_type) {
  // Without a ";" find gives npos and substr takes the whole text. "Text/Event-Stream;
  // charset=utf-8" becomes "text/event-stream".
  return base::AsciiLower(base::Trim(content_type.substr(0, content_type.find(';')), " \t"));
}

// Puts one slash at the seam: "/base/" and "/a" give "/base/a", as do "/base" and "a". An empty b
// adds nothing, so "/base" stays "/base".
std::string JoinSlash(std::string_view a, std::string_view b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash && !b.empty()) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// The client's IP from "ip:port" / "[v6]:port".
std::string ClientIP(std::string_view remote_addr) {
  // An address that can't be split gives "", and ServeHTTP then leaves X-Forwarded-For as it was.
  auto split = url::SplitHostPort(remote_addr);
  return split ? split->first : std::string();
}

// Writes a line for each value. A CR or LF inside a value becomes a space, or it would end the
// field early and start another.
void AppendFields(const Header& h, std::string* out) {
  for (const auto& f : h.fields()) {
    for (const auto& v : f.values) {
      *out += f.name;
      *out += ": ";
      for (char c : v) *out += (c == '\r' || c == '\n') ? ' ' : c;
      *out += "\r\n";
    }
  }
}

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  for (const auto& value : h.Values("Connection")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view name = base::Trim(rest.substr(0, comma), " \t");
      if (!name.empty()) h.Del(name);
      // The last name must leave here: npos + 1 wraps to 0, so remove_prefix would drop nothing
      // and the loop would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (std::string_view name : kHopHeaders) h.Del(name);
}

std::function<void(ClientRequest&, const Request&)> SingleHostDirector(url::URL target) {
  return [target = std::move(target)](ClientRequest& out, const Request&) {
    out.url.scheme = target.scheme;
    out.url.host = target.host;
    out.url.port = target.port;
    // A raw path on either side means the joined path needs one too. The escaped form is taken
    // before out.url.path is replaced, while both halves are still separate: "/base" with
    // "/x/a%2Fb" gives the raw path "/base/x/a%2Fb" beside the path "/base/x/a/b".
    const bool raw = !target.raw_path.empty() || !out.url.raw_path.empty();
    std::string escaped = JoinSlash(target.EscapedPath(), out.url.EscapedPath());
    out.url.path = JoinSlash(target.path, out.url.path);
    out.url.raw_path = raw ? escaped : std::string();
    if (target.raw_query.empty() || out.url.raw_query.empty()) {
      out.url.raw_query = target.raw_query + out.url.raw_query;
    } else {
      out.url.raw_query = target.raw_query + "&" + out.url.raw_query;
    }
  };
}

ReverseProxy::ReverseProxy(ReverseProxyOptions options) : options_(std::move(options)) {
  if (!options_.transport) options_.transport = DefaultTransport();
  // A read into an empty buffer could only return 0, which the copy loops take for the end of the
  // body.
  if (options_.buffer_size == 0) options_.buffer_size = 128 * 1024;
}

HandlerFunc ReverseProxy::Handler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void ReverseProxy::Fail(ResponseWriter& w, const Request& r, const base::Error& err) const {
  // A handler replaces both the log line and the 502, so error_log hears nothing of this failure.
  if (options_.error_handler) {
    options_.error_handler(w, r, err);
    return;
  }
  std::string line = "http: proxy error: " + err.message();
  if (options_.error_log) {
    options_.error_log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  w.WriteHeader(502);
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
  ClientRequest out;
  out.method = r.method;
  out.ctx = r.ctx;
  out.url.scheme = "http";
  out.url.path = r.path;
  // Keep the path's own escaping ("/a%2Fb") when it differs from the
  // default one.
  std::string_view target = r.target;
  if (!target.empty() && target.front() == '/') {
    std::string_view raw = target.substr(0, target.find('?'));
    // The raw form is kept only if it decodes to r.path. Should r.path have been changed before
    // this call, the two differ and r.path wins.
    if (raw != url::PathEscape(r.path)) {
      if (auto decoded = url::Unescape(raw); decoded && *decoded == r.path) {
        out.url.raw_path = std::string(raw);
      }
    }
  }
  out.url.raw_query = r.raw_query;
  out.header = r.header;
  out.header.Del("Host");
  // A length of 0 sends no body, while a negative one still does. The pointer made here shares
  // ownership with nobody, so dropping it does not delete r.body.
  if (r.body != nullptr && r.content_length != 0) {
    // The incoming body stays owned by the server; the outgoing request
    // only borrows it for the time of this call.
    out.body = std::shared_ptr<Body>(std::shared_ptr<Body>(), r.body);
    out.content_length = r.content_length;
  }

  // Both answers come from the untouched incoming header, because the next step strips Te,
  // Connection and Upgrade from the copy. Only "trailers" and a real upgrade are then put back;
  // "Te: gzip" stays dropped.
  const std::string upgrade = UpgradeType(r.header);
  const bool te_trailers = HasToken(r.header, "Te", "trailers");
  RemoveHopByHopHeaders(out.header);
  if (te_trailers) out.header.Set("Te", "trailers");
  if (!upgrade.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", upgrade);
  }
  if (options_.add_x_forwarded_for) {
    std::string ip = ClientIP(r.remote_addr);
    if (!ip.empty()) {
      // Folds repeated fields into one list with the client last. This follows the hop-by-hop
      // removal, so a Connection field naming X-Forwarded-For can't remove the new entry.
      std::string prior;
      for (const auto& v : out.header.Values("X-Forwarded-For")) {
        prior += prior.empty() ? v : ", " + v;
      }
      out.header.Set("X-Forwarded-For", prior.empty() ? ip : prior + ", " + ip);
    }
  }
  if (options_.director) options_.director(out, r);

  auto resp = options_.transport->RoundTrip(out);
  if (!resp) return Fail(w, r, resp.error());

  if (resp->status == 101) {
    std::string got = UpgradeType(resp->header);
    // The empty test matters when neither side names a protocol: "" equals "", yet a 101 nobody
    // asked for must be refused.
    if (base::AsciiLower(got) != base::AsciiLower(upgrade) || upgrade.empty()) {
      resp->body->Close();
      return Fail(
          w, r,
          base::Error::New("backend tried to switch protocol " + base::Quote(got) + " when " +
                           (upgrade.empty() ? "none" : base::Quote(upgrade)) + " was requested"));
    }
    // Here the hook still sees Connection and Upgrade, which ServeUpgrade strips later; for other
    // replies they are gone before it runs.
    if (options_.modify_response) {
      if (base::Error err = options_.modify_response(*resp)) {
        resp->body->Close();
        return Fail(w, r, err);
      }
    }
    return ServeUpgrade(w, r, *resp);
  }

  // The trailer the backend announces goes on after the body.
  const std::vector<std::string> trailers = AnnouncedTrailers(resp->header);
  RemoveHopByHopHeaders(resp->header);
  if (options_.modify_response) {
    if (base::Error err = options_.modify_response(*resp)) {
      resp->body->Close();
      return Fail(w, r, err);
    }
  }
  Header& h = w.header();
  for (const auto& f : resp->header.fields()) {
    for (const auto& v : f.values) h.Add(f.name, v);
  }
  for (const std::string& name : trailers) h.Add("Trailer", name);
  w.WriteHeader(resp->status);

  // Judged after modify_response, so a Content-Type or length changed by the hook counts.
  const bool flush_each = options_.flush_interval < std::chrono::nanoseconds::zero() ||
                          resp->content_length < 0 ||
                          MediaType(resp->header.Get("Content-Type")) == "text/event-stream";
  auto last_flush = std::chrono::steady_clock::now();
  std::vector<char> buf(options_.buffer_size);
  for (;;) {
    auto got = resp->body->Read(buf.data(), buf.size());
    if (!got) {
      // The reply is cut short: end the client's connection so that it
      // sees a broken reply rather than a complete, shorter one.
      if (options_.error_log) {
        options_.error_log("http: proxy error reading the reply body: " + got.error().message());
      }
      resp->body->Close();
      (void)w.Flush();
      (void)w.Interrupt();
      return;
    }
    if (*got == 0) {
      // The trailer is read at the end of the body, and only names announced in the head are
      // passed on.
      const Header trailer = resp->body->trailer();
      for (const std::string& name : trailers)
        for (const std::string& v : trailer.Values(name)) h.Add(name, v);
      break;
    }
    if (!w.Write(std::string_view(buf.data(), *got))) {
      resp->body->Close();  // the client went away
      return;
    }
    // With a positive interval the clock is checked only when a piece arrives; no timer flushes
    // bytes while the backend is silent.
    if (flush_each) {
      (void)w.Flush();
    } else if (options_.flush_interval > std::chrono::nanoseconds::zero() &&
               std::chrono::steady_clock::now() - last_flush >= options_.flush_interval) {
      (void)w.Flush();
      last_flush = std::chrono::steady_clock::now();
    }
  }
  resp->body->Close();
}

void ReverseProxy::ServeUpgrade(ResponseWriter& w, Request& r, ClientResponse& resp) const {
  auto hijacked = w.Hijack();
  if (!hijacked) {
    resp.body->Close();
    return Fail(w, r, base::Wrap(hijacked.error(), "can't switch protocols"));
  }
  // Both ends live in shared state: the context's callback may run on
  // another thread while this one returns.
  struct Tunnel {
    std::unique_ptr<Conn> client;
    std::unique_ptr<ResponseBody> backend;
    std::once_flag once;
    void CloseBoth() {
      // The context's callback and both copying threads may get here; the ends are closed once.
      std::call_once(once, [this] {
        client->Close();
        backend->Close();
      });
    }
  };
  auto t = std::make_shared<Tunnel>();
  t->client = std::move(*hijacked);
  t->backend = std::move(resp.body);

  // Read before the removal below, which deletes the field.
  const std::string upgrade = UpgradeType(resp.header);
  RemoveHopByHopHeaders(resp.header);
  resp.header.Set("Connection", "Upgrade");
  resp.header.Set("Upgrade", upgrade);
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  AppendFields(resp.header, &head);
  head += "\r\n";
  if (!t->client->Write(head)) {
    t->CloseBoth();
    return;
  }
  // The callback holds its own reference, so the tunnel stays alive for as long as it may run.
  auto stop = base::AfterFunc(r.ctx, [t] { t->CloseBoth(); });

  const size_t size = options_.buffer_size;
  std::thread up([t, size] {
    std::vector<char> buf(size);
    for (;;) {
      auto got = t->client->Read(buf.data(), buf.size());
      if (!got || *got == 0) break;
      if (!t->backend->Write(std::string_view(buf.data(), *got))) break;
    }
    t->CloseBoth();
  });
  std::vector<char> buf(size);
  for (;;) {
    auto got = t->backend->Read(buf.data(), buf.size());
    if (!got || *got == 0) break;
    if (!t->client->Write(std::string_view(buf.data(), *got))) break;
  }
  // Must come before the join: the other thread may be waiting in a read from a client that sends
  // nothing, and closing both ends is what releases it.
  t->CloseBoth();
  up.join();
  stop();
}

}  // namespace tolv::web
