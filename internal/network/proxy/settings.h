// The built-in addresses of the managed proxy: the public DNS-over-HTTPS
// resolvers the core uses when the environment names none, and the page the
// core's relay groups probe for health.
#pragma once

#include <array>
#include <string_view>

namespace tolv::network::proxy {

// Bootstrap resolvers for proxy server names, in order: two of one public
// service, one of a second and, last, the main resolver below. Numeric hosts,
// so that resolving them needs no DNS of its own.
inline constexpr std::array<std::string_view, 4> kBuiltinNodeResolvers = {
    "https://1.1.1.1/dns-query",
    "https://1.0.0.1/dns-query",
    "https://8.8.4.4/dns-query",
    "https://8.8.8.8/dns-query",
};

// The core's main resolver when the environment configuration names none;
// its queries travel through the route.
inline constexpr std::string_view kBuiltinCoreResolver = kBuiltinNodeResolvers.back();

// Health check of relay groups: an HTTPS page that answers 204.
inline constexpr std::string_view kRelayHealthCheckURL = "https://www.gstatic.com/generate_204";

// The delay test's addresses: the primary one, and the fallback tried once
// when the core answers the primary test with 504 or 408. Both answer an
// empty 204.
inline constexpr std::string_view kDelayTestURL = "https://www.gstatic.com/generate_204";
inline constexpr std::string_view kDelayFallbackURL = "https://cp.cloudflare.com/generate_204";

// The core's mixed listener port when none was chosen.
inline constexpr int kDefaultPort = 17896;

}  // namespace tolv::network::proxy
