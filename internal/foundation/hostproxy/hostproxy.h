// The program's outbound connections that must not depend on the managed
// proxy core (subscription downloads, update checks, guest installs, the
// SSH connection to a remote host) leave the way the computer is set up to
// go out: through the proxy of the proxy environment variables, else the
// system's per-user proxy settings, else directly.
//
// NewTransport never falls back silently: a proxy setting that cannot be
// read or used fails the request. DialTCP tries the proxy first and
// connects directly when that fails while the caller's context is live.
//
// Error texts name proxies by host and port only, never by their user
// information.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/tls.h"

namespace tolv::hostproxy {

inline constexpr std::string_view kInvalidProxyText = "主机代理地址无效，请检查系统代理设置";
inline constexpr std::string_view kUnsupportedSchemeText =
    "主机代理协议不受支持，请使用 HTTP 或 SOCKS5 系统代理";
inline constexpr std::string_view kInvalidSettingsText = "主机代理设置无效，请检查系统代理设置";

// The proxy environment: HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and
// NO_PROXY/no_proxy, the first two filled with ALL_PROXY/all_proxy when
// empty.
struct EnvConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
};

// Reads the variables now, under the package's one lock.
EnvConfig ReadEnvironment();

// The proxy's choice for one target URL: a proxy URL, or nothing for a
// direct connection.
using ProxyChoice = base::Result<std::optional<url::URL>>;
using SystemProxyFunc = std::function<ProxyChoice(const url::URL& target)>;

// A proxy address: trimmed, "http://" put in front when it has no "://".
// Fails with kInvalidProxyText for a text that does not parse or has no
// host, and with kUnsupportedSchemeText for a scheme other than http,
// https, socks5 and socks5h.
base::Result<url::URL> ProxyURL(std::string_view text);

// host:port of a proxy (default ports 80, 443, 1080 and 1080 by scheme).
base::Result<std::string> ProxyEndpoint(const url::URL& proxy);

// Whether host:port is named by a no-proxy list: entries separated by ","
// with blanks ignored; "*" alone names every host; an IP address or a CIDR
// prefix names addresses; any other entry names a domain and every name
// under it, and with a leading "." or "*." only the names under it; an
// entry with ":port" names that port only. Names compare in lower case.
bool NoProxyMatches(std::string_view list, std::string_view host, std::string_view port);

// The proxy for a request to target: the environment's (HTTPS proxy for
// https, else HTTP proxy) when set, else what system says. Loopback
// targets, targets the no-proxy list names and schemes other than http and
// https go direct.
ProxyChoice ResolveProxy(const url::URL& target, const EnvConfig& env,
                         const SystemProxyFunc& system);

// The system's per-user proxy for target (direct on Linux).
ProxyChoice SystemProxy(const url::URL& target);

// The choice from a Windows proxy list ("a:1", "http=a:1;https=b:2",
// "socks=c:3") and its bypass list ("*.local;<local>;10.0.0.0/8").
ProxyChoice WindowsProxy(const url::URL& target, std::string_view list, std::string_view bypass);

// The choice from an HTTP proxy, an HTTPS proxy and a bypass list whose
// entries may be separated by ";".
ProxyChoice StaticProxy(const url::URL& target, std::string_view http_proxy,
                        std::string_view https_proxy, std::string_view bypass);

// TLS settings for https proxies and the dial of the proxy itself.
struct DialOptions {
  web::TLSConfig proxy_tls;  // trust for https proxies (the system's when empty)
};

// One connection to target ("host:port") through proxy, all of it within
// timeout: SOCKS5 (a host name goes to the proxy unresolved, for socks5 and
// socks5h alike) or HTTP CONNECT (over TLS to an https proxy), with the
// URL's user information as credentials.
base::Result<std::unique_ptr<web::Conn>> DialViaProxy(const base::Context& ctx,
                                                      const url::URL& proxy,
                                                      std::string_view target,
                                                      std::chrono::nanoseconds timeout,
                                                      const DialOptions& options = {});

// A TCP connection to target: through the proxy chosen for "https://" +
// target (at most 10 s), else directly with the whole timeout (15 s when
// zero or less). The caller's ended context ends it with its error.
base::Result<std::unique_ptr<web::Conn>> DialTCP(const base::Context& ctx, std::string_view target,
                                                 std::chrono::nanoseconds timeout,
                                                 const DialOptions& options = {});

struct TransportOptions {
  web::TLSConfig tls;  // for the targets (the system's trust when empty)
  DialOptions dial;
  // The choice of the system's settings; SystemProxy when empty.
  SystemProxyFunc system;
};

// An HTTP transport that reads the environment now, keeps that copy for its
// life, and chooses a proxy per request (dial 30 s, TLS handshake 15 s,
// response head 30 s, idle connections kept 90 s). Requests go through a
// proxy as a CONNECT or SOCKS5 tunnel; a proxy setting that cannot be used
// fails the request.
std::shared_ptr<web::RoundTripper> NewTransport(TransportOptions options = {});

}  // namespace tolv::hostproxy
