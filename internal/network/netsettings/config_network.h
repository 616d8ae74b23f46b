// The environment configuration members of the network area: loading
// config.json (with everything beside it), the default record written when
// it is missing, the managed proxy requirement and the saved DNS options.
#pragma once

#include <optional>
#include <string>

#include "internal/network/netconfig/netconfig.h"
#include "internal/network/netsettings/netsettings.h"

namespace tolv::network::netsettings {

// The facts the service reads of a loaded configuration.
NetworkConfig FactsOf(const netconfig::Config& config);

// The configuration members; the other members keep their absent forms
// until their areas fill them.
class ConfigNetwork : public AbsentNetwork {
 public:
  // applied is the proxy store's applied check; empty: nothing counts as
  // applied and only a managed host meets the requirement.
  explicit ConfigNetwork(netconfig::AppliedCheck applied = {}) : applied_(std::move(applied)) {}

  std::optional<base::Result<NetworkConfig>> Load(const std::string& config_path) override;
  // The default record as compact JSON.
  std::optional<base::Result<std::string>> DefaultConfig() override;
  base::Error RequireManagedProxy(const NetworkConfig& config,
                                  const std::string& config_dir) override;
  // The options of the dns.json at path, as compact JSON of that file's form.
  std::optional<base::Result<std::string>> LoadDNSOptions(const std::string& path) override;
  // netconfig's loader, rules and savers; the configuration is checked
  // before it is written privately.
  std::optional<base::Result<guest::environment::Config>> LoadConfig(const std::string& path) override;
  base::Error ValidateConfig(const guest::environment::Config& config) override;
  base::Error SaveConfig(const std::string& path, const guest::environment::Config& config) override;
  base::Error SaveDNSOptions(const std::string& config_path,
                             const guest::environment::DNSOptions& options) override;
  // The exit policy's BindMissing and Evaluate, and the mainland check.
  guest::environment::Host::ExitVerdict BindAndEvaluateExit(guest::environment::ExitPolicy& policy,
                                                     const std::string& location) override;
  guest::environment::Host::ExitVerdict CheckExitAddress(const std::string& ip) override;

 private:
  netconfig::AppliedCheck applied_;
};

}  // namespace tolv::network::netsettings
