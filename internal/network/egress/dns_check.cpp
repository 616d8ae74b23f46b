/*
 * Asks each DNS-over-HTTPS server of a configuration for A records through an Egress and sorts the
 * outcome into a status and a detail. CheckDNS builds the Egress and passes on to
 * CheckDNSEndpoints, which encodes the query once, shares one client among the servers and calls
 * checkOneDNSEndpoint for them in turn. A server's failure is recorded in the result and does not
 * stop the loop. If each outcome points at the proxy node, the core's log since the start of the
 * loop supplies the explanation.
 */
#include "internal/network/egress/dns_check.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/net_error.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/dnswire/dnswire.h"
#include "internal/network/egress/dial_failure.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/web/http.h"

namespace tolv::network::egress {

const base::Error& ErrInvalidDNSCheckTarget() {
  return base::Sentinel<ErrInvalidDNSCheckTarget>("invalid DNS check target");
}

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort a duration. Fractions are
// cut off: 1.9 ms gives 1.
int64_t ElapsedMillis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

// The order of the tests decides the answer. Timeout comes first, so a handshake that ran out of
// time is "timeout" and not "tls"; a stalled handshake comes next, whatever its error says.
std::string classifyDNSCheckConnectionError(const base::Context& server_ctx, const base::Error& err,
                                            bool handshake_stalled) {
  // A passed deadline counts even if the error does not mention it, since the error may be just a
  // consequence of the expiry.
  const std::optional<base::Clock::time_point> d = server_ctx.deadline();
  if (base::Is(err, base::ErrDeadlineExceeded()) || (d && base::Clock::now() >= *d) ||
      base::IsNetTimeout(err))
    return "timeout";
  if (handshake_stalled) return "tls";
  const std::string lower = base::AsciiLower(err.message());
  // The text search is for errors without a type to test, such as "x509: unknown authority". It
  // runs on a lowercased copy.
  if (base::As<base::TLSRecordHeaderError>(err) || base::Is(err, base::ErrEOF()) ||
      base::Is(err, base::ErrUnexpectedEOF()) || lower.find("tls") != std::string::npos ||
      lower.find("x509") != std::string::npos || lower.find("handshake") != std::string::npos)
    return "tls";
  return "connection";
}

EndpointOutcome checkOneDNSEndpoint(const base::Context& ctx, const Egress& egress,
                                    web::Client& client, const std::string& url,
                                    const std::string& role, const std::string& query,
                                    std::chrono::nanoseconds limit) {
  const Clock::time_point start = Clock::now();
  // The wall-clock twin of start: log events are looked up by system time, which a steady clock
  // cannot express.
  const auto start_wall = std::chrono::system_clock::now();
  EndpointOutcome out;
  out.check.host = netconfig::DNSHost(url);
  out.check.role = role;
  base::ScopeExit stamp([&out, start] { out.check.duration_ms = ElapsedMillis(start); });

  // Each server gets its own limit under the caller's context, so a slow server does not use up
  // the time of the next one.
  auto [sctx, cancel] = base::WithTimeout(ctx, limit);
  base::ScopeExit release(cancel);

  struct Handshake {
    std::mutex mu;
    bool started = false;
    bool done = false;
  };
  // The trace callbacks share ownership and lock the mutex, so a callback on another thread, or
  // one that comes after this function has returned, still finds valid state.
  auto hs = std::make_shared<Handshake>();
  auto trace = std::make_shared<web::ClientTrace>();
  trace->tls_handshake_start = [hs] {
    std::lock_guard lock(hs->mu);
    hs->started = true;
  };
  trace->tls_handshake_done = [hs](const base::Error& err) {
    std::lock_guard lock(hs->mu);
    // A handshake that ends with an error leaves done false and so counts as stalled, like one
    // that never ended.
    if (!err) hs->done = true;
  };

  base::Result<web::ClientRequest> req = web::NewRequest(sctx, "POST", url, query);
  if (!req) {
    out.check.status = "connection";
    out.check.detail = "connection";
    return out;
  }
  req->header.Set("Content-Type", "application/dns-message");
  req->header.Set("Accept", "application/dns-message");
  req->trace = trace;
  base::Result<web::ClientResponse> resp = client.Do(std::move(*req));
  if (!resp) {
    // The client's wrapper names the method and URL; the failure is inside.
    base::Error err = base::Unwrap(resp.error());
    // An error that wraps nothing is taken as it is. Otherwise the inner one matters, because the
    // classifier searches the text and a URL containing "tls" would sway it.
    if (!err) err = resp.error();
    bool stalled = false;
    {
      std::lock_guard lock(hs->mu);
      stalled = hs->started && !hs->done;
    }
    out.check.status = "connection";
    out.check.detail = classifyDNSCheckConnectionError(sctx, err, stalled);
    const bool interrupted = connectionInterrupted(err);
    // Refines what would usually read "tls". The lookup starts at start_wall, so a line logged
    // during an earlier server's check is not blamed on this one.
    if (stalled && interrupted && coreInterfaceDialRefused(start_wall))
      out.check.detail = "interface";
    // Points at the node when the handshake began and was then cut off or got no answer in time. A
    // rejected certificate is stalled too, but is neither of these, so it stays the server's own
    // failure.
    out.node_failure = stalled && (interrupted || out.check.detail == "timeout");
    return out;
  }
  base::ScopeExit close_body([body = resp->body.get()] { body->Close(); });
  if (resp->status != 200) {
    (void)web::ReadAllLimited(resp->body.get(), 4096);
    out.check.status = "response";
    out.check.detail = "HTTP " + std::to_string(resp->status);
    return out;
  }
  base::Result<std::string> body = web::ReadAllLimited(resp->body.get(), 64 * 1024);
  // An oversized body is no connection failure: it passes this test and ends below as
  // "invalid_response".
  if (!body && !base::As<web::BodyTooLargeError>(body.error())) {
    out.check.status = "connection";
    out.check.detail = classifyDNSCheckConnectionError(sctx, body.error(), false);
    return out;
  }
  base::Result<dnswire::Message> m =
      body ? dnswire::Decode(*body) : base::Result<dnswire::Message>(base::Fail(body.error()));
  // The query was sent with id 0, so a reply carrying another id does not belong to it.
  if (!m || !m->response || m->id != 0) {
    out.check.status = "response";
    out.check.detail = "invalid_response";
    return out;
  }
  if (m->rcode != dnswire::kRcodeNoError) {
    out.check.status = "response";
    out.check.detail = dnswire::RcodeText(m->rcode);
    return out;
  }
  // Keeps at most four distinct IPv4 addresses that the egress would let a TCP connection to port
  // 443 use. Refused and repeated ones are skipped before the limit is tested, so they take up no
  // place.
  for (const dnswire::Record& r : m->answers) {
    if (r.type != dnswire::kTypeA || r.data.size() != 4) continue;
    netip::IPAddr ip{r.data};
    if (!egress.Allows("tcp", ip, 443)) continue;
    const std::string text = ip.String();
    if (std::find(out.check.addresses.begin(), out.check.addresses.end(), text) !=
        out.check.addresses.end())
      continue;
    out.check.addresses.push_back(text);
    if (out.check.addresses.size() == 4) break;
  }
  // A successful reply without a usable address gets its own status and leaves detail empty.
  out.check.status = out.check.addresses.empty() ? "no_address" : "ok";
  return out;
}

base::Result<DNSCheckResult> CheckDNSEndpoints(const base::Context& ctx, const Egress& egress,
                                               const std::string& target,
                                               const netconfig::Config& config,
                                               const DNSCheckOptions& options) {
  std::string name = target;
  // "deb.example.test." is reported without its dot. A target that is blank or just "." ends up
  // empty and gives way to the options' target.
  if (name.ends_with('.')) name.pop_back();
  name = std::string(base::TrimSpace(name));
  if (name.empty()) name = options.target;
  DNSCheckResult result;
  result.target = name;
  // Encoded before any connection is made, so a malformed name fails here without asking a server.
  base::Result<std::string> query =
      dnswire::BuildQuery(0, name.ends_with('.') ? name : name + ".", dnswire::kTypeA);
  if (!query) return base::Fail(ErrInvalidDNSCheckTarget());

  // A refused redirect surfaces as an error of the client, so a server answering 302 is reported
  // as "connection" and not as "response".
  auto transport = egress.Transport({.root_cas_pem = options.roots_pem}, false);
  web::Client client({.transport = transport,
                      .check_redirect = web::RefuseRedirects(dnswire::ErrDNSRedirectRefused()),
                      .timeout = options.server_timeout});
  base::ScopeExit close_idle([&transport] { transport->CloseIdleConnections(); });

  const auto start = std::chrono::system_clock::now();
  const std::vector<std::string> servers =
      netconfig::DNSEndpoints(config, options.public_fallback_doh);
  // Counts the servers that the user entered, to tell an added public resolver from a typed one.
  // Two entered and three in the list means the last was added and becomes "public_fallback"; two
  // and two means the user typed it, and it stays "fallback".
  std::vector<std::string> configured{config.dns_url};
  for (const std::string& f : config.dns.FallbackURLs()) configured.push_back(f);
  const size_t configured_count = netconfig::cleanList(configured).size();

  // False for an empty list, which would otherwise pass for one where each server failed at the
  // node.
  bool all_node = !servers.empty();
  for (size_t i = 0; i < servers.size(); ++i) {
    std::string role = "fallback";
    if (i == 0) {
      role = "primary";
    } else if (config.dns.PublicFallback() && i + 1 == servers.size() &&
               servers[i] == options.public_fallback_doh && configured_count < servers.size()) {
      role = "public_fallback";
    }
    EndpointOutcome o =
        checkOneDNSEndpoint(ctx, egress, client, servers[i], role, *query, options.server_timeout);
    if (o.check.status == "ok") result.ok = true;
    if (!o.node_failure) all_node = false;
    result.endpoints.push_back(std::move(o.check));
  }
  if (all_node) {
    if (std::optional<CoreDialFailure> core = coreDialFailure(start)) {
      DialFailure f = core->failure;
      // A blank hop selects the general node label in the message. If the log holds no dial
      // failure, node_failure stays empty.
      f.hop.clear();
      result.node_failure =
          dialFailureError(f, {}, "加密 DNS 端点因此都无法连通，与端点本身无关。", false).message();
    }
  }
  return result;
}

base::Result<DNSCheckResult> CheckDNS(const base::Context& ctx, const netconfig::Config& config,
                                      DNSCheckOptions options) {
  base::Result<std::shared_ptr<Egress>> egress = Egress::New(config, options.egress);
  if (!egress) return base::Fail(egress.error());
  // The empty target makes the check use options.target.
  return CheckDNSEndpoints(ctx, **egress, "", config, options);
}

}  // namespace tolv::network::egress
