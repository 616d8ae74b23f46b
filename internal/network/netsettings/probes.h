// The network area's probes of the settings routes: the DNS endpoint check
// of a settings proposal, the transient test of exit-probe failures and the
// classification of an address from the local IP2Proxy database. The
// configuration loader and the managed proxy requirement are the other
// members of the interface; ProbingNetwork takes them from ConfigNetwork.
#pragma once

#include <string>

#include "internal/network/egress/settings.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/network/netsettings/config_network.h"
#include "internal/network/netsettings/netsettings.h"

namespace tolv::network::netsettings {

// The environment configuration a settings proposal would have: the proxy
// URL and revision of the current configuration (none when it is not
// known), dns_url, time zone, locale, browser language and exit policy of
// the proposal, its DNS options and its ClientHello split. It carries no
// managed-host flag.
guest::environment::Config ProposalConfig(const SettingsProposal& proposal,
                                   const std::optional<NetworkConfig>& current);

class ProbingNetwork : public ConfigNetwork {
 public:
  explicit ProbingNetwork(egress::Settings settings = egress::DefaultSettings(),
                          netconfig::AppliedCheck applied = {})
      : ConfigNetwork(std::move(applied)), settings_(std::move(settings)) {}

  // The proposal's configuration must meet RequireManagedProxy; then every
  // DoH server of it is checked through its egress. The result as JSON.
  base::Result<std::string> CheckDNS(const base::Context& ctx, const std::string& profile,
                                     const std::string& config_path,
                                     const SettingsProposal& proposal) override;
  bool ExitProbeTransient(const base::Error& err) override;
  base::Result<std::string> LookupIPClassification(const base::Context& ctx,
                                                   const std::string& db_path,
                                                   const std::string& ip) override;
  // The exit location through the configuration's egress
  // (location_probe.h), as its record.
  std::pair<std::string, base::Error> ProbeLocation(const base::Context& ctx,
                                                    const guest::environment::Config& config,
                                                    bool ipinfo_fallback) override;
  // The managed proxy store and core of the directory (proxy_settings.h).
  base::Error SaveExitPolicyConfig(const std::string& config_dir, const std::string& config_path,
                                   const guest::environment::Config& config) override;
  bool NeedsBootstrapPreflight(const std::string& config_dir, const guest::environment::Config& current,
                               const guest::environment::Config& proposed) override;
  base::Result<guest::environment::Host::CandidateCore> StartCandidateCore(
      const base::Context& ctx, const std::string& config_dir,
      const guest::environment::Config& proposed) override;
  base::Error ReapplyProxyDNS(const base::Context& ctx, const std::string& config_dir,
                              const guest::environment::Config& proposed,
                              const std::function<void(std::string_view)>& message) override;

 private:
  egress::Settings settings_;
};

}  // namespace tolv::network::netsettings
