#include "internal/foundation/hostproxy/hostproxy.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/platform/system_proxy.h"
#include "internal/foundation/web/connect_proxy.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/socks5.h"

namespace tolv::hostproxy {

namespace {

using namespace std::chrono_literals;

std::mutex& EnvMutex() {
  static std::mutex mu;
  return mu;
}

std::string Getenv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

// One entry of a no-proxy list against a lower-case host and its port.
bool EntryMatches(std::string_view entry, const std::string& host, std::string_view port) {
  if (entry == "*") return true;
  std::string name(entry);
  std::string want_port;
  if (name.find('/') == std::string::npos) {
    if (name.starts_with('[')) {
      if (base::Result<std::pair<std::string, std::string>> hp = url::SplitHostPort(name)) {
        name = hp->first;
        want_port = hp->second;
      } else if (name.ends_with(']')) {
        name = name.substr(1, name.size() - 2);
      }
    } else if (std::count(name.begin(), name.end(), ':') == 1) {
      if (base::Result<std::pair<std::string, std::string>> hp = url::SplitHostPort(name)) {
        name = hp->first;
        want_port = hp->second;
      }
    }
  }
  if (!want_port.empty() && want_port != port) return false;
  name = base::AsciiLower(name);
  std::optional<netip::IPAddr> ip = netip::ParseIP(host);
  if (name.find('/') != std::string::npos) {
    std::optional<netip::Prefix> p = netip::ParsePrefix(name);
    if (!p || !ip) return false;
    p->addr = p->addr.Unmap();
    if (p->addr.Is4() && p->bits > 32) p->bits -= 96;
    return p->Contains(*ip);
  }
  if (std::optional<netip::IPAddr> want = netip::ParseIP(name)) return ip && *want == *ip;
  bool under_only = false;
  if (name.starts_with("*.")) {
    name.erase(0, 2);
    under_only = true;
  } else if (name.starts_with('.')) {
    name.erase(0, 1);
    under_only = true;
  }
  if (name.empty()) return false;
  bool under = host.size() > name.size() && host.ends_with(name) &&
               host[host.size() - name.size() - 1] == '.';
  return under || (!under_only && host == name);
}

std::string PortOf(const url::URL& u) {
  if (!u.port.empty()) return u.port;
  int p = url::DefaultPort(u.scheme);
  return p ? std::to_string(p) : std::string();
}

// The environment-style choice: the proxy value for target's scheme, the
// no-proxy list and the loopback and scheme rules.
ProxyChoice Choose(const url::URL& target, std::string_view http_proxy,
                   std::string_view https_proxy, std::string_view no_proxy) {
  std::string_view value = base::TrimSpace(target.scheme == "https" ? https_proxy : http_proxy);
  if (value.empty()) return std::nullopt;
  base::Result<url::URL> proxy = ProxyURL(value);
  if (!proxy) return base::Fail(proxy.error());
  if (target.scheme != "http" && target.scheme != "https") return std::nullopt;
  std::string host = base::AsciiLower(target.host);
  if (url::IsLoopbackHost(host)) return std::nullopt;
  if (NoProxyMatches(no_proxy, host, PortOf(target))) return std::nullopt;
  return std::optional<url::URL>(*proxy);
}

base::Result<std::unique_ptr<web::Conn>> DialDirect(const base::Context& ctx,
                                                    std::string_view address,
                                                    std::chrono::nanoseconds timeout) {
  web::TCPDialer dialer(web::TCPDialerOptions{.timeout = timeout});
  return dialer.Dial(ctx, "tcp", address);
}

}  // namespace

EnvConfig ReadEnvironment() {
  std::lock_guard lock(EnvMutex());
  EnvConfig env{Getenv("HTTP_PROXY", "http_proxy"), Getenv("HTTPS_PROXY", "https_proxy"),
                Getenv("NO_PROXY", "no_proxy")};
  std::string all = Getenv("ALL_PROXY", "all_proxy");
  if (env.http_proxy.empty()) env.http_proxy = all;
  if (env.https_proxy.empty()) env.https_proxy = all;
  return env;
}

base::Result<url::URL> ProxyURL(std::string_view text) {
  std::string t(base::TrimSpace(text));
  if (t.find("://") == std::string::npos) t = "http://" + t;
  base::Result<url::URL> u = url::Parse(t);
  // The parser's own text may quote the value, credentials included.
  if (!u || u->host.empty()) return base::Fail(std::string(kInvalidProxyText));
  if (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5" &&
      u->scheme != "socks5h")
    return base::Fail(std::string(kUnsupportedSchemeText));
  return u;
}

base::Result<std::string> ProxyEndpoint(const url::URL& proxy) {
  if (proxy.host.empty()) return base::Fail("empty proxy host");
  std::string port = proxy.port;
  if (port.empty()) {
    if (proxy.scheme == "http")
      port = "80";
    else if (proxy.scheme == "https")
      port = "443";
    else if (proxy.scheme == "socks5" || proxy.scheme == "socks5h")
      port = "1080";
    else
      return base::Fail("unsupported proxy scheme: " + proxy.scheme);
  }
  return url::JoinHostPort(proxy.host, port);
}

bool NoProxyMatches(std::string_view list, std::string_view host, std::string_view port) {
  std::string h = base::AsciiLower(host);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  if (h.ends_with('.')) h.pop_back();
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = base::TrimSpace(list.substr(start, end - start));
    if (!entry.empty() && EntryMatches(entry, h, port)) return true;
    start = end + 1;
  }
  return false;
}

ProxyChoice ResolveProxy(const url::URL& target, const EnvConfig& env,
                         const SystemProxyFunc& system) {
  std::string_view value = target.scheme == "https" ? env.https_proxy : env.http_proxy;
  if (!base::TrimSpace(value).empty())
    return Choose(target, env.http_proxy, env.https_proxy, env.no_proxy);
  return system ? system(target) : SystemProxy(target);
}

ProxyChoice SystemProxy(const url::URL& target) {
  base::Result<platform::SystemProxyAnswer> a = platform::SystemProxyFor(target.String());
  if (!a) return base::Fail(a.error());
  if (a->direct) return std::nullopt;
  return WindowsProxy(target, a->proxy_list, a->bypass);
}

ProxyChoice WindowsProxy(const url::URL& target, std::string_view list, std::string_view bypass) {
  if (base::TrimSpace(list).empty()) return std::nullopt;
  std::string http, https, general;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = base::TrimSpace(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (general.empty()) general = std::string(entry);
      continue;
    }
    std::string key = base::AsciiLower(base::TrimSpace(entry.substr(0, eq)));
    std::string value(base::TrimSpace(entry.substr(eq + 1)));
    if (key == "http") {
      http = value;
    } else if (key == "https") {
      https = value;
    } else if (key == "socks") {
      general = "socks5://" + value;
    }
  }
  std::string for_http = !http.empty() ? http : general;
  std::string for_https = !https.empty() ? https : general;
  return StaticProxy(target, for_http, for_https, bypass);
}

ProxyChoice StaticProxy(const url::URL& target, std::string_view http_proxy,
                        std::string_view https_proxy, std::string_view bypass) {
  std::string_view value = base::TrimSpace(target.scheme == "https" ? https_proxy : http_proxy);
  if (!value.empty())
    if (base::Result<url::URL> p = ProxyURL(value); !p) return base::Fail(p.error());
  std::string list(bypass);
  for (char& c : list)
    if (c == ';') c = ',';
  ProxyChoice chosen = Choose(target, http_proxy, https_proxy, list);
  if (!chosen) return base::Fail(std::string(kInvalidSettingsText));
  if (!*chosen) return std::nullopt;
  base::Result<url::URL> again = ProxyURL((*chosen)->String());
  if (!again) return base::Fail(again.error());
  return std::optional<url::URL>(*again);
}

base::Result<std::unique_ptr<web::Conn>> DialViaProxy(const base::Context& parent,
                                                      const url::URL& proxy,
                                                      std::string_view target,
                                                      std::chrono::nanoseconds timeout,
                                                      const DialOptions& options) {
  auto [ctx, cancel] = base::WithTimeout(parent, timeout);
  base::ScopeExit end_attempt(cancel);
  base::Result<std::string> endpoint = ProxyEndpoint(proxy);
  if (!endpoint) return base::Fail(endpoint.error());
  if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") {
    base::Result<std::unique_ptr<web::Conn>> c = DialDirect(ctx, *endpoint, timeout);
    if (!c) return c;
    std::optional<web::SOCKS5Auth> auth;
    if (proxy.has_user) auth = web::SOCKS5Auth{proxy.user, proxy.password};
    return web::SOCKS5DialWithConn(ctx, std::move(*c), target, auth);
  }
  if (proxy.scheme == "http" || proxy.scheme == "https") {
    base::Result<std::unique_ptr<web::Conn>> c = DialDirect(ctx, *endpoint, timeout);
    if (!c) return c;
    std::unique_ptr<web::Conn> conn = std::move(*c);
    if (proxy.scheme == "https") {
      web::TLSConfig tls = options.proxy_tls;
      tls.server_name = proxy.host;
      base::Result<std::unique_ptr<web::Conn>> t =
          web::TLSClient(ctx, std::move(conn), tls, proxy.host);
      if (!t) return t;
      conn = std::move(*t);
    }
    web::ConnectRequest req{std::string(target), proxy.has_user, proxy.user, proxy.password};
    return web::ConnectTunnel(ctx, std::move(conn), req);
  }
  return base::Fail("unsupported proxy scheme: " + proxy.scheme);
}

base::Result<std::unique_ptr<web::Conn>> DialTCP(const base::Context& ctx, std::string_view target,
                                                 std::chrono::nanoseconds timeout,
                                                 const DialOptions& options) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = 15s;
  // The context's own end, including a deadline that has passed a moment
  // before its timer marks it done: a proxy dial cut short by the deadline
  // must not fall back to a direct dial.
  auto ended = [&ctx]() -> base::Error {
    if (ctx.done()) return ctx.err();
    std::optional<base::Clock::time_point> deadline = ctx.deadline();
    if (deadline && base::Clock::now() >= *deadline) return base::ErrDeadlineExceeded();
    return {};
  };
  base::Result<url::URL> u = url::Parse("https://" + std::string(target));
  if (u) {
    ProxyChoice choice = ResolveProxy(*u, ReadEnvironment(), SystemProxy);
    if (choice && *choice) {
      base::Result<std::unique_ptr<web::Conn>> c = DialViaProxy(
          ctx, **choice, target, std::min<std::chrono::nanoseconds>(timeout, 10s), options);
      if (c) return c;
      if (base::Error err = ended()) return base::Fail(err);
    }
  }
  if (base::Error err = ended()) return base::Fail(err);
  return DialDirect(ctx, target, timeout);
}

namespace {

class HostTransport : public web::RoundTripper {
 public:
  HostTransport(EnvConfig env, TransportOptions options)
      : env_(std::move(env)), options_(std::move(options)) {
    if (!options_.system) options_.system = SystemProxy;
  }

  base::Result<web::ClientResponse> RoundTrip(const web::ClientRequest& req) override {
    ProxyChoice choice = ResolveProxy(req.url, env_, options_.system);
    if (!choice) return base::Fail(choice.error());
    return For(*choice)->RoundTrip(req);
  }

  void CloseIdleConnections() override {
    std::lock_guard lock(mu_);
    for (auto& [key, t] : transports_) t->CloseIdleConnections();
  }

 private:
  std::shared_ptr<web::Transport> For(const std::optional<url::URL>& proxy) {
    std::string key = proxy ? proxy->String() : std::string();
    std::lock_guard lock(mu_);
    std::shared_ptr<web::Transport>& t = transports_[key];
    if (t) return t;
    web::TransportOptions o;
    if (proxy) {
      url::URL p = *proxy;
      DialOptions dial = options_.dial;
      o.dialer = std::make_shared<web::DialerFunc>(
          [p, dial](const base::Context& ctx, std::string_view, std::string_view address) {
            return DialViaProxy(ctx, p, address, 30s, dial);
          });
    } else {
      o.dialer = std::make_shared<web::TCPDialer>(web::TCPDialerOptions{.timeout = 30s});
    }
    o.tls = options_.tls;
    o.tls_handshake_timeout = 15s;
    o.response_header_timeout = 30s;
    o.idle_conn_timeout = 90s;
    t = std::make_shared<web::Transport>(std::move(o));
    return t;
  }

  EnvConfig env_;
  TransportOptions options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<web::Transport>> transports_;
};

}  // namespace

std::shared_ptr<web::RoundTripper> NewTransport(TransportOptions options) {
  return std::make_shared<HostTransport>(ReadEnvironment(), std::move(options));
}

}  // namespace tolv::hostproxy
