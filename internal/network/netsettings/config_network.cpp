#include "internal/network/netsettings/config_network.h"

#include "internal/network/exitpolicy/policy.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/foundation/records/private.h"

namespace tolv::network::netsettings {

NetworkConfig FactsOf(const netconfig::Config& config) {
  NetworkConfig n;
  n.managed_host = config.IsManagedHost();
  n.proxy_url = config.proxy_url;
  n.proxy_revision = config.proxy_revision;
  n.tls_client_hello_split = config.tls_client_hello_split;
  return n;
}

std::optional<base::Result<NetworkConfig>> ConfigNetwork::Load(const std::string& config_path) {
  base::Result<netconfig::Config> c = netconfig::Load(config_path);
  if (!c) return base::Result<NetworkConfig>(base::Fail(c.error()));
  return base::Result<NetworkConfig>(FactsOf(*c));
}

std::optional<base::Result<std::string>> ConfigNetwork::DefaultConfig() {
  return json::Encode(netconfig::DefaultConfig());
}

base::Error ConfigNetwork::RequireManagedProxy(const NetworkConfig& config,
                                               const std::string& config_dir) {
  netconfig::Config c;
  c.managed_host = config.managed_host;
  c.proxy_url = config.proxy_url;
  c.proxy_revision = config.proxy_revision;
  return netconfig::RequireManagedProxy(c, config_dir, applied_);
}

std::optional<base::Result<std::string>> ConfigNetwork::LoadDNSOptions(const std::string& path) {
  base::Result<netconfig::DNSOptions> o = netconfig::LoadDNSOptionsFile(path);
  if (!o) return base::Result<std::string>(base::Fail(o.error()));
  netconfig::DNSOptionsFile f{o->FallbackURLs(), o->BootstrapURLs(), o->PublicFallback()};
  return json::Encode(f);
}

std::optional<base::Result<guest::environment::Config>> ConfigNetwork::LoadConfig(
    const std::string& path) {
  return netconfig::Load(path);
}

base::Error ConfigNetwork::ValidateConfig(const guest::environment::Config& config) {
  return netconfig::Validate(config);
}

base::Error ConfigNetwork::SaveConfig(const std::string& path, const guest::environment::Config& config) {
  if (base::Error err = netconfig::Validate(config)) return err;
  return records::WritePrivate(path, config);
}

base::Error ConfigNetwork::SaveDNSOptions(const std::string& config_path,
                                          const guest::environment::DNSOptions& options) {
  return netconfig::SaveDNSOptions(config_path, options);
}

guest::environment::Host::ExitVerdict ConfigNetwork::BindAndEvaluateExit(guest::environment::ExitPolicy& policy,
                                                                  const std::string& location) {
  const exitpolicy::Location seen = LocationFromJSON(location);
  policy = exitpolicy::BindMissing(policy, seen);
  const exitpolicy::Judgement j = exitpolicy::Evaluate(policy, seen.ip, seen);
  return {j.state, j.message};
}

guest::environment::Host::ExitVerdict ConfigNetwork::CheckExitAddress(const std::string& ip) {
  const exitpolicy::Judgement j = exitpolicy::CheckExitCountry(ip, std::nullopt);
  return {j.state, j.message};
}

}  // namespace tolv::network::netsettings
