// The host egress dialer: the program's own outbound connections that must
// take the same way out as the guest. TCP only, always through the
// configured upstream proxy (SOCKS5, or HTTP/HTTPS with CONNECT), never
// directly, except on a managed host whose egress is the host's own network.
// Optionally the first TLS ClientHello of each connection leaves in two TCP
// segments 30 ms apart.
//
// Failure texts name the proxy step and never the proxy's user information.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/network/egressallow/egressallow.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/dialer.h"

namespace tolv::network::egress {

inline constexpr std::string_view kProxyAdvice = "请检查代理；请求不会改为直连。";

// "tolv permits TCP only".
const base::Error& ErrTCPOnly();

struct EgressOptions {
  // The whole dial, proxy handshake included.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(20);
  // The pause inside a split ClientHello.
  std::chrono::nanoseconds split_delay = std::chrono::milliseconds(30);
  // TLS trust for https proxies (the system's when empty).
  web::TLSConfig proxy_tls;
  // This host's interface addresses for Allows.
  egressallow::InterfaceAddrsFunc interfaces = platform::InterfaceAddresses;
};

class Egress : public std::enable_shared_from_this<Egress> {
 public:
  // Validates the configuration (its error is returned unchanged).
  static base::Result<std::shared_ptr<Egress>> New(const netconfig::Config& config,
                                                   EgressOptions options = {});

  // Whether the public policy lets network ("tcp" only) reach ip:port:
  // public IPv4 addresses that are not this host's own.
  bool Allows(std::string_view network, const netip::IPAddr& ip, uint16_t port) const;

  // A connection to address ("host:port") through the upstream; network is
  // "tcp", "tcp4" or "tcp6" (every dial is TCP).
  base::Result<std::unique_ptr<web::Conn>> DialContext(const base::Context& ctx,
                                                       std::string_view network,
                                                       std::string_view address) const;

  // DialContext as a Dialer, for transports.
  std::shared_ptr<web::Dialer> Dialer() const;
  // A transport that dials only through DialContext; without keep_alive,
  // one connection per request.
  std::shared_ptr<web::Transport> Transport(web::TLSConfig tls = {}, bool keep_alive = true) const;
  // The client of the DNS endpoint check: 20 s per request, redirects
  // refused with "DNS redirect refused".
  std::shared_ptr<web::Client> Client(web::TLSConfig tls = {});

  bool direct_managed_host() const { return direct_; }
  bool split_client_hello() const { return split_; }
  // The upstream without user information, for messages.
  std::string UpstreamRedacted() const { return upstream_.Redacted(); }

 private:
  Egress() = default;
  base::Result<std::unique_ptr<web::Conn>> Wrapped(std::unique_ptr<web::Conn> c) const;

  url::URL upstream_;
  bool direct_ = false;
  bool split_ = false;
  EgressOptions options_;
  egressallow::Policy public_;
};

// The user failure of a failed proxy step: "<operation>失败：<reason>。请检查
// 代理；请求不会改为直连。", with the context's own error as the cause once it
// has ended.
base::Error ProxyConnectionError(const base::Context& ctx, std::string_view operation,
                                 const base::Error& err);

// The ClientHello split: the first write, when it is a TLS ClientHello
// record of more than 1000 bytes, goes out as 600 bytes, a pause of delay
// (cut short by Close), then the rest. Later writes pass unchanged.
std::unique_ptr<web::Conn> NewClientHelloSplitConn(std::unique_ptr<web::Conn> inner,
                                                   std::chrono::nanoseconds delay);

// Turns Nagle's algorithm off on the TCP connection under c (through a
// CONNECT tunnel's buffer; a TLS connection ends the walk).
void DisableNagle(web::Conn& c);

}  // namespace tolv::network::egress
