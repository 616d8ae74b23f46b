// The DNS endpoint check: every DNS-over-HTTPS server of a configuration
// asked once, one after the other, through the egress dialer exactly as the
// program's own traffic would reach it. Each server is reported as "ok",
// "no_address", "response" or "connection" with the reason; when every
// server failed because the proxy node could not be reached, the proxy
// core's dial failure explains it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/network/egress/egress.h"
#include "internal/network/egress/settings.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/web/client.h"

namespace tolv::network::egress {

struct DNSEndpointCheck {
  std::string host;
  std::string role;    // "primary", "fallback" or "public_fallback"
  std::string status;  // "ok", "no_address", "response" or "connection"
  std::vector<std::string> addresses;
  std::string detail;
  int64_t duration_ms = 0;
};

constexpr auto JsonFields(const DNSEndpointCheck*) {
  using D = DNSEndpointCheck;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("host", &D::host), Field("role", &D::role), Field("status", &D::status),
                      Field("addresses", &D::addresses, OmitEmpty),
                      Field("detail", &D::detail, OmitEmpty),
                      Field("duration_ms", &D::duration_ms));
}

struct DNSCheckResult {
  std::string target;
  bool ok = false;
  std::vector<DNSEndpointCheck> endpoints;
  std::string node_failure;
};

constexpr auto JsonFields(const DNSCheckResult*) {
  using R = DNSCheckResult;
  using json::Field;
  return json::Fields(Field("target", &R::target), Field("ok", &R::ok),
                      Field("endpoints", &R::endpoints),
                      Field("node_failure", &R::node_failure, json::OmitEmpty));
}

struct DNSCheckOptions {
  // The name resolved when the caller gives none, and the public resolver
  // the public fallback adds.
  std::string target = DefaultSettings().dns_check_target;
  std::string public_fallback_doh = DefaultSettings().public_fallback_doh;
  // The limit of one server's exchange.
  std::chrono::nanoseconds server_timeout = std::chrono::seconds(6);
  // PEM roots to trust instead of the system's (tests and tools).
  std::string roots_pem;
  EgressOptions egress;
};

// "invalid DNS check target".
const base::Error& ErrInvalidDNSCheckTarget();

// The check of the configuration's servers for the options' target.
// Errors: the configuration's validation error.
base::Result<DNSCheckResult> CheckDNS(const base::Context& ctx, const netconfig::Config& config,
                                      DNSCheckOptions options = {});

// The check of every server for target (the options' target when it is
// blank); its only error is ErrInvalidDNSCheckTarget.
base::Result<DNSCheckResult> CheckDNSEndpoints(const base::Context& ctx, const Egress& egress,
                                               const std::string& target,
                                               const netconfig::Config& config,
                                               const DNSCheckOptions& options);

// One server's check, and whether its failure points at the proxy node.
struct EndpointOutcome {
  DNSEndpointCheck check;
  bool node_failure = false;
};
EndpointOutcome checkOneDNSEndpoint(const base::Context& ctx, const Egress& egress,
                                    web::Client& client, const std::string& url,
                                    const std::string& role, const std::string& query,
                                    std::chrono::nanoseconds limit);

// "timeout", "tls" or "connection" for a failed exchange.
std::string classifyDNSCheckConnectionError(const base::Context& server_ctx, const base::Error& err,
                                            bool handshake_stalled);

}  // namespace tolv::network::egress
