#include "internal/foundation/hosttransport/hosttransport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/tls.h"

namespace tolv::hosttransport {
namespace {

std::optional<uint32_t> IPv4(std::string_view s) {
  in_addr a{};
  std::string text(s);
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Whether one no_proxy entry matches host:port.
bool EntryMatches(std::string_view entry, const std::string& host, std::string_view port) {
  if (entry == "*") return true;
  std::string name(entry);
  std::string want_port;
  if (entry.starts_with('[')) {
    // "[v6]" or "[v6]:port"
    if (auto split = url::SplitHostPort(entry)) {
      name = split->first;
      want_port = split->second;
    } else if (entry.ends_with(']')) {
      name = std::string(entry.substr(1, entry.size() - 2));
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // "name:port"; a bare IPv6 address has several colons and no port.
    if (auto split = url::SplitHostPort(entry)) {
      name = split->first;
      want_port = split->second;
    }
  }
  if (!want_port.empty() && want_port != port) return false;
  name = base::AsciiLower(name);
  if (auto slash = name.find('/'); slash != std::string::npos) {
    auto net = IPv4(std::string_view(name).substr(0, slash));
    auto ip = IPv4(host);
    const std::string bits_text = name.substr(slash + 1);
    if (!net || !ip || bits_text.empty() || bits_text.size() > 2 ||
        !std::all_of(bits_text.begin(), bits_text.end(), ::isdigit))
      return false;
    const int bits = std::stoi(bits_text);
    if (bits > 32) return false;
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (*net & mask) == (*ip & mask);
  }
  if (name.starts_with('.')) name.erase(0, 1);
  if (name.empty()) return false;
  return host == name || (host.size() > name.size() && host.ends_with("." + name));
}

base::Result<size_t> WriteAll(web::Conn& c, std::string_view data) { return c.Write(data); }

// Reads the proxy's answer head byte by byte, so that no byte of the tunnel
// is consumed.
base::Result<std::string> ReadHead(web::Conn& c) {
  std::string head;
  char ch = 0;
  while (head.size() < 16384) {
    auto n = c.Read(&ch, 1);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(base::Error::New("proxy closed the connection during CONNECT"));
    head.push_back(ch);
    if (head.ends_with("\r\n\r\n")) return head;
  }
  return base::Fail(base::Error::New("proxy answer to CONNECT is too long"));
}

}  // namespace

ProxyEnv ProxyFromEnvironment(const std::function<const char*(const char*)>& lookup) {
  auto get = [&](const char* upper, const char* lower) -> std::string {
    for (const char* name : {upper, lower}) {
      const char* v = lookup ? lookup(name) : std::getenv(name);
      if (v != nullptr && *v != '\0') return v;
    }
    return {};
  };
  return ProxyEnv{get("HTTPS_PROXY", "https_proxy"), get("NO_PROXY", "no_proxy")};
}

base::Result<std::optional<url::URL>> ProxyFor(const ProxyEnv& env, std::string_view host,
                                               std::string_view port) {
  const std::string_view value = base::TrimSpace(env.https_proxy);
  if (value.empty()) return std::nullopt;
  const std::string h = base::AsciiLower(host);
  if (url::IsLoopbackHost(h)) return std::nullopt;
  std::string_view list = env.no_proxy;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = base::TrimSpace(list.substr(start, end - start));
    if (!entry.empty() && EntryMatches(entry, h, port)) return std::nullopt;
    start = end + 1;
  }
  std::string text(value);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = url::Parse(text);
  // The parser's text may quote the value, credentials included: keep it
  // out of the error.
  if (!u) return base::Fail(base::Error::New("invalid proxy address in HTTPS_PROXY"));
  if (u->scheme != "http" && u->scheme != "https") {
    return base::Fail(base::Error::New("proxy scheme \"" + u->scheme + "\" is not supported"));
  }
  return std::optional<url::URL>(*u);
}

ConnectDialer::ConnectDialer(ProxyEnv env, std::shared_ptr<web::Dialer> direct,
                             web::TLSConfig proxy_tls)
    : env_(std::move(env)), direct_(std::move(direct)), proxy_tls_(std::move(proxy_tls)) {}

base::Result<std::unique_ptr<web::Conn>> ConnectDialer::Dial(const base::Context& ctx,
                                                             std::string_view network,
                                                             std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return direct_->Dial(ctx, network, address);
  }
  auto hp = url::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  auto proxy = ProxyFor(env_, hp->first, hp->second);
  if (!proxy) return base::Fail(proxy.error());
  if (!*proxy) return direct_->Dial(ctx, network, address);
  const url::URL& p = **proxy;

  auto conn = direct_->Dial(ctx, "tcp", p.HostPort());
  if (!conn) return base::Fail(base::Wrap(conn.error(), "proxyconnect tcp"));
  std::unique_ptr<web::Conn> c = std::move(*conn);
  if (p.scheme == "https") {
    auto tls = web::TLSClient(ctx, std::move(c), proxy_tls_, p.host);
    if (!tls) return base::Fail(base::Wrap(tls.error(), "proxyconnect tls"));
    c = std::move(*tls);
  }
  // The context's deadline and cancellation reach the handshake with the
  // proxy through the connection's deadline and a close.
  if (auto d = ctx.deadline()) {
    c->SetReadDeadline(*d);
    c->SetWriteDeadline(*d);
  }
  web::Conn* raw = c.get();
  auto stop = base::AfterFuncJoined(ctx, [raw] { raw->Close(); });

  std::string req =
      "CONNECT " + std::string(address) + " HTTP/1.1\r\nHost: " + std::string(address) + "\r\n";
  if (p.has_user) {
    const std::string cred = p.user + ":" + p.password;
    req += "Proxy-Authorization: Basic " +
           json::Base64Encode(reinterpret_cast<const uint8_t*>(cred.data()), cred.size()) + "\r\n";
  }
  req += "\r\n";
  base::Result<std::string> head;
  if (auto w = WriteAll(*c, req); !w) {
    head = base::Fail(w.error());
  } else {
    head = ReadHead(*c);
  }
  const bool stopped = stop();
  if (!stopped || ctx.done()) {
    c->Close();
    return base::Fail(ctx.err() ? ctx.err() : base::ErrClosed());
  }
  if (!head) {
    c->Close();
    return base::Fail(base::Wrap(head.error(), "proxyconnect"));
  }
  // "HTTP/1.1 200 Connection established"
  const std::string& h = *head;
  const size_t sp = h.find(' ');
  if (!h.starts_with("HTTP/1.") || sp == std::string::npos || h.size() < sp + 4 ||
      h[sp + 1] != '2') {
    c->Close();
    const std::string line = h.substr(0, h.find('\r'));
    return base::Fail(base::Error::New("proxy refused CONNECT: " + base::Quote(line)));
  }
  c->SetReadDeadline({});
  c->SetWriteDeadline({});
  return c;
}

std::shared_ptr<web::Transport> NewTransport(HostTransportOptions options) {
  web::TCPDialerOptions dopts;
  dopts.timeout = options.connect_timeout;
  auto direct = std::make_shared<web::TCPDialer>(dopts);
  web::TransportOptions t;
  t.dialer = std::make_shared<ConnectDialer>(options.proxy, direct, options.tls);
  t.tls = options.tls;
  t.tls_handshake_timeout = options.tls_handshake_timeout;
  t.response_header_timeout = options.response_header_timeout;
  t.idle_conn_timeout = options.idle_conn_timeout;
  return std::make_shared<web::Transport>(std::move(t));
}

}  // namespace tolv::hosttransport
