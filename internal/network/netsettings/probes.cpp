#include "internal/network/netsettings/probes.h"

#include "internal/network/egress/dns_check.h"
#include "internal/network/egress/exit_probe.h"
#include "internal/network/exitpolicy/ip2proxy.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/network/netsettings/location_probe.h"

namespace tolv::network::netsettings {

guest::environment::Config ProposalConfig(const SettingsProposal& proposal,
                                   const std::optional<NetworkConfig>& current) {
  guest::environment::Config c;
  if (current) {
    c.proxy_url = current->proxy_url;
    c.proxy_revision = current->proxy_revision;
  }
  c.dns_url = proposal.dns_url;
  c.timezone = proposal.timezone;
  c.locale = proposal.locale;
  c.browser_language = proposal.browser_language;
  c.exit_policy = proposal.exit_policy.Normalized();
  c.dns = netconfig::NewDNSOptions(proposal.dns_fallback_urls, proposal.dns_bootstrap_urls,
                                   proposal.dns_public_fallback);
  c.tls_client_hello_split = proposal.tls_client_hello_split;
  return c;
}

base::Result<std::string> ProbingNetwork::CheckDNS(const base::Context& ctx,
                                                   const std::string& profile,
                                                   const std::string& config_path,
                                                   const SettingsProposal& proposal) {
  std::optional<NetworkConfig> current;
  if (std::optional<base::Result<NetworkConfig>> loaded = Load(config_path); loaded && *loaded)
    current = std::move(**loaded);
  const guest::environment::Config config = ProposalConfig(proposal, current);
  NetworkConfig facts;
  facts.proxy_url = config.proxy_url;
  facts.proxy_revision = config.proxy_revision;
  facts.tls_client_hello_split = config.tls_client_hello_split;
  if (base::Error err = RequireManagedProxy(facts, profile)) return base::Fail(err);

  egress::DNSCheckOptions o;
  o.target = settings_.dns_check_target;
  o.public_fallback_doh = settings_.public_fallback_doh;
  o.roots_pem = settings_.extra_roots_pem;
  base::Result<egress::DNSCheckResult> result = egress::CheckDNS(ctx, config, o);
  if (!result) return base::Fail(result.error());
  return json::Encode(*result);
}

bool ProbingNetwork::ExitProbeTransient(const base::Error& err) {
  return egress::ExitProbeTransient(err);
}

base::Result<std::string> ProbingNetwork::LookupIPClassification(const base::Context& ctx,
                                                                 const std::string& db_path,
                                                                 const std::string& ip) {
  std::optional<exitpolicy::IPClassification> c =
      exitpolicy::LookupIPClassification(ctx, db_path, ip);
  if (!c) return base::Fail("no address classification");
  return json::Encode(*c);
}

std::pair<std::string, base::Error> ProbingNetwork::ProbeLocation(
    const base::Context& ctx, const guest::environment::Config& config, bool ipinfo_fallback) {
  LocationLookupOptions options;
  options.exit_probe.services = settings_.exit_services;
  options.exit_probe.connectivity_check = settings_.connectivity_check;
  auto [location, err] = netsettings::ProbeLocation(ctx, ipinfo_fallback, config, options);
  return {location.ip.empty() ? std::string() : LocationJSON(location), err};
}

}  // namespace tolv::network::netsettings
