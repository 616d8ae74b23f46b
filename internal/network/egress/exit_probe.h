// The exit-IP probe: the public IPv4 address through which the selected
// proxy route reaches the internet, asked of echo services through the
// egress dialer. The services start one after another a second apart (at
// once when nothing is in flight) and the first valid answer wins. When all
// fail, one user failure names the likely cause with every service's own
// failure; each such text ends in "外网保持关闭。".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/network/egress/egress.h"
#include "internal/network/egress/settings.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/web/client.h"

namespace tolv::network::egress {

// Cause markers (with those of dial_failure.h).
const base::Error& ErrExitProbeTimedOut();  // "exit probe timed out"
const base::Error&
ErrExitProbeServicesBlocked();               // "exit probe services blocked by the proxy exit"
const base::Error& ErrTLSHandshakeFailed();  // "tls handshake failed"
// "probe redirect refused".
const base::Error& ErrProbeRedirectRefused();

// How far one query got.
struct ExitProbeStageTiming {
  std::string stage = "proxy_connect";  // "proxy_connect", "tls" or "response"
  int64_t dial_ms = 0;
  int64_t tls_ms = 0;
  int64_t ttfb_ms = 0;
  bool proxy_error = false;  // failed before a connection was made, not by a time-out
  bool tls_error = false;    // failed inside the TLS handshake with the service
};

struct ExitQuery {
  std::string ip;
  ExitProbeStageTiming timing;
  base::Error err;
};

// What the probe needs besides its context.
struct ExitProbeOptions {
  std::vector<ExitService> services = DefaultSettings().exit_services;
  std::string connectivity_check = DefaultSettings().connectivity_check;
  std::chrono::nanoseconds stagger = std::chrono::seconds(1);
  // The whole-request limit of each query and of the connectivity check.
  std::chrono::nanoseconds query_timeout = std::chrono::seconds(7);
  // PEM roots to trust instead of the system's (tests and tools).
  std::string roots_pem;
  EgressOptions egress;
};

// The exit address of the configuration's route ("a.b.c.d"), or why it is
// not known.
base::Result<std::string> ProbeExitIP(const base::Context& ctx, const netconfig::Config& config,
                                      ExitProbeOptions options = {});

// Whether a probe failure is made of time-outs (and so may pass).
bool ExitProbeTransient(const base::Error& err);

// The probe over an egress: a client with keep-alive off, the query time
// limit and redirects refused.
base::Result<std::string> probeExitIP(const base::Context& ctx, Egress& egress,
                                      const ExitProbeOptions& options);

// The staggered queries of the table over client.
base::Result<std::string> probeExitIPServices(const base::Context& ctx, web::Client& client,
                                              const std::vector<ExitService>& table,
                                              std::chrono::nanoseconds stagger,
                                              const std::string& connectivity_check);

// One service's answer with the timing of its stages.
ExitQuery queryExitIPServiceTimed(const base::Context& ctx, web::Client& client,
                                  const ExitService& service);

// The value of the one "ip=" line of a trace document; empty for none or
// more than one.
std::string traceIP(std::string_view text);

// Whether the connectivity check answered 204 through client, and whether
// it timed out.
std::pair<bool, bool> proxyReaches(const base::Context& ctx, web::Client& client,
                                   const std::string& url);

// Marks ctx as a probe of the selected route: an explained core dial
// failure then keeps its hop.
base::Context WithSelectedRoute(const base::Context& ctx);

}  // namespace tolv::network::egress
