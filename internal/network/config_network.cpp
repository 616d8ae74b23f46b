/*
 * Gives callers of ConfigNetwork the stored network settings in the form they need, as a
 * NetworkConfig or as JSON text. FactsOf narrows a full configuration down, and
 * RequireManagedProxy goes the other way, rebuilding one for the check.
 */
#include "internal/network/config_network.h"

#include "internal/json/codec.h"

namespace tolv::network {

NetworkConfig FactsOf(const netconfig::Config& config) {
  NetworkConfig n;
  n.managed_host = config.IsManagedHost();
  n.proxy_url = config.proxy_url;
  n.proxy_revision = config.proxy_revision;
  n.tls_client_hello_split = config.tls_client_hello_split;
  return n;
}

// The optional is filled on both paths: a file that fails to load shows up as an error inside it,
// not as an empty optional.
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
  // Just these three fields are carried over; the check sees defaults for the rest,
  // tls_client_hello_split included.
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

}  // namespace tolv::network
