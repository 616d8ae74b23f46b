// Subscription downloads: the document behind a subscription URL and the
// provider's usage header, over a given client or over the bootstrap
// client, which leaves through the host's own proxy, resolves the
// subscription host only through DNS-over-HTTPS resolvers asked all at once,
// and connects only to a public IPv4 address (the host name kept for TLS and
// the Host field). The system resolver is never asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/hostproxy/hostproxy.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/web/client.h"

namespace tolv::network::proxy {

inline constexpr std::string_view kSubscriptionUserAgent = "clash.meta/v1.19.33";
// The largest subscription document.
inline constexpr size_t kMaxSubscriptionBytes = 8 << 20;

struct FetchResult {
  std::string body;
  // The usage text of the Subscription-Userinfo header ("upload=1;
  // download=2"), empty when there was none.
  std::string usage;
};

// Downloads an https subscription URL (no user information, no fragment)
// with client. Failures are the user texts of the download; the cause is
// kept below them.
base::Result<FetchResult> Fetch(const base::Context& ctx, web::Client& client,
                                std::string_view url);

// The entries upload, download, total and expire with unsigned 64-bit
// decimal values, in the order given, joined by "; "; everything else is
// dropped.
std::string UsageSummary(std::string_view value);

struct BootstrapOptions {
  // For the subscription servers and the resolvers (the system's trust when
  // empty).
  web::TLSConfig tls;
  // The host proxy's dial settings and system-proxy choice.
  hostproxy::DialOptions dial;
  hostproxy::SystemProxyFunc system;
};

// The bootstrap client: 30 s for the whole download, up to two redirects
// to https URLs without user information ("订阅重定向被拒绝" otherwise),
// every request resolved through resolvers (the built-in list when empty)
// and sent to a public IPv4 address only.
std::shared_ptr<web::Client> BootstrapClientWith(std::vector<std::string> resolvers,
                                                 BootstrapOptions options = {});

// The subscription download's redirect rule: at most two redirects, each
// only to an https URL without user information; else "订阅重定向被拒绝".
web::RedirectPolicy SubscriptionRedirects();
// A subscription download client over transport: 30 s per download and the
// redirect rule above.
std::shared_ptr<web::Client> SubscriptionClientOver(std::shared_ptr<web::RoundTripper> transport);

// One public IPv4 address of host from the first resolver that gives one;
// all are asked at once and the lookup ends after 8 s.
base::Result<netip::IPAddr> ResolveInfrastructureWith(const base::Context& ctx,
                                                      std::string_view host, web::Client& client,
                                                      const std::vector<std::string>& resolvers);

// One DNS-over-HTTPS exchange (RFC 8484 POST) of an A query with the given
// id and fully qualified name: the first public IPv4 address of the answer.
base::Result<netip::IPAddr> QueryInfrastructureDNS(const base::Context& ctx, web::Client& client,
                                                   std::string_view resolver, uint16_t id,
                                                   std::string_view fqdn, const std::string& query);

// True for a global unicast IPv4 address outside the private ranges,
// 100.64.0.0/10 and 198.18.0.0/15. IPv6 never qualifies.
bool PublicIP(const netip::IPAddr& ip);

}  // namespace tolv::network::proxy
