// The program's own outbound HTTP transport: connections go through the
// proxy named by the environment (HTTPS_PROXY / https_proxy, with NO_PROXY /
// no_proxy naming the hosts reached directly) as an HTTP CONNECT tunnel, or
// straight to the host when no proxy applies. Linux has no system-wide proxy
// setting besides these variables.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/dialer.h"

namespace tolv::hosttransport {

// The proxy settings read from the environment.
struct ProxyEnv {
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
};

// Reads the settings through getenv (or through lookup when given).
ProxyEnv ProxyFromEnvironment(const std::function<const char*(const char*)>& lookup = nullptr);

// The proxy URL for a connection to host:port, or nullopt for a direct one:
// none when no proxy is set, when the host is a loopback host, or when
// no_proxy matches ("*"; a name, which also covers its sub-domains, with or
// without a leading "."; an IP address; an IPv4 prefix such as
// "10.0.0.0/8"; each optionally with ":port"). A proxy value without a
// scheme is taken as http://. A value that does not parse fails.
base::Result<std::optional<url::URL>> ProxyFor(const ProxyEnv& env, std::string_view host,
                                               std::string_view port);

// Dials address through the proxy with CONNECT; the tunnel is returned once
// the proxy answered 2xx. The proxy's user information becomes a Basic
// Proxy-Authorization field. https proxies are reached over TLS.
class ConnectDialer : public web::Dialer {
 public:
  ConnectDialer(ProxyEnv env, std::shared_ptr<web::Dialer> direct, web::TLSConfig proxy_tls = {});
  base::Result<std::unique_ptr<web::Conn>> Dial(const base::Context& ctx, std::string_view network,
                                                std::string_view address) override;

 private:
  ProxyEnv env_;
  std::shared_ptr<web::Dialer> direct_;
  web::TLSConfig proxy_tls_;
};

struct HostTransportOptions {
  ProxyEnv proxy = ProxyFromEnvironment();
  web::TLSConfig tls;  // the system trust store when empty
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds tls_handshake_timeout{std::chrono::seconds(15)};
  std::chrono::nanoseconds response_header_timeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds idle_conn_timeout{std::chrono::seconds(90)};
};

// HTTP/1.1 transport over ConnectDialer with the options' time limits.
std::shared_ptr<web::Transport> NewTransport(HostTransportOptions options = {});

}  // namespace tolv::hosttransport
