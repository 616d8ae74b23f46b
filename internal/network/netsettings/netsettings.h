// What the service asks of the network area: the environment configuration
// (its loading, the default written when it is missing, the managed proxy
// requirement) and the DNS and exit probes of the settings routes.
// AbsentNetwork is the service without a network.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/network.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/runtime.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::network::netsettings {

using guest::environment::GateStatus;
using guest::environment::NetworkConfig;
using guest::environment::SettingsProposal;

class Network {
 public:
  virtual ~Network() = default;

  // Loads the environment configuration; nullopt when this network has no
  // loader (the default configuration applies).
  virtual std::optional<base::Result<NetworkConfig>> Load(const std::string& config_path) = 0;
  // The default configuration written when the configuration file is
  // missing, as a JSON object text; nullopt: nothing is written.
  virtual std::optional<base::Result<std::string>> DefaultConfig() = 0;
  // Fails when the configuration has no valid managed proxy node.
  virtual base::Error RequireManagedProxy(const NetworkConfig& config,
                                          const std::string& profile) = 0;

  // Reads the saved DNS options at path; nullopt without a reader.
  virtual std::optional<base::Result<std::string>> LoadDNSOptions(const std::string& path) = 0;
  // The DNS check of a settings proposal's configuration (after the managed
  // proxy requirement for the configuration directory profile), as JSON.
  virtual base::Result<std::string> CheckDNS(const base::Context& ctx, const std::string& profile,
                                             const std::string& config_path,
                                             const SettingsProposal& proposal) = 0;
  // Whether an exit probe's error is transient.
  virtual bool ExitProbeTransient(const base::Error& err) = 0;
  // The classification of an address from the database file at db_path, as
  // a JSON object text.
  virtual base::Result<std::string> LookupIPClassification(const base::Context& ctx,
                                                           const std::string& db_path,
                                                           const std::string& ip) = 0;
  // Fails unless the proposal's proxy address and revision are the ones
  // applied to the proxy store of the current configuration.
  virtual base::Error CheckApplied(const NetworkConfig& current,
                                   const SettingsProposal& proposal) = 0;
  // Completes an exit probe that used a gate check run.
  virtual base::Error FinishLocationProbe(const GateStatus& gate, const base::Error& measurement,
                                          const SettingsProposal& proposal,
                                          const std::string& location) = 0;

  // ---- What a settings apply asks (guest::environment::Host's seams) ----
  // The whole configuration of the file at path; nullopt without a loader.
  virtual std::optional<base::Result<guest::environment::Config>> LoadConfig(const std::string& path) = 0;
  // The configuration rules.
  virtual base::Error ValidateConfig(const guest::environment::Config& config) = 0;
  // Writes a checked configuration to the file at path, privately.
  virtual base::Error SaveConfig(const std::string& path, const guest::environment::Config& config) = 0;
  // Writes the DNS options beside the configuration file at config_path.
  virtual base::Error SaveDNSOptions(const std::string& config_path,
                                     const guest::environment::DNSOptions& options) = 0;
  // The exit location the configuration reaches: a Location JSON text ("")
  // and the probe's error.
  virtual std::pair<std::string, base::Error> ProbeLocation(const base::Context& ctx,
                                                            const guest::environment::Config& config,
                                                            bool ipinfo_fallback) = 0;
  // Completes the policy from a location (a Location JSON text) and judges
  // the location against it.
  virtual guest::environment::Host::ExitVerdict BindAndEvaluateExit(guest::environment::ExitPolicy& policy,
                                                             const std::string& location) = 0;
  // The mainland check of an address without a location.
  virtual guest::environment::Host::ExitVerdict CheckExitAddress(const std::string& ip) = 0;

  // ---- What a settings apply asks of the proxy store and core ----
  // Saves a configuration that uses the applied managed proxy, recording
  // its exit policy for the selected proxy node of the directory's store.
  virtual base::Error SaveExitPolicyConfig(const std::string& config_dir,
                                           const std::string& config_path,
                                           const guest::environment::Config& config) = 0;
  // Whether the proposal's exit must be probed through a candidate proxy
  // core.
  virtual bool NeedsBootstrapPreflight(const std::string& config_dir,
                                       const guest::environment::Config& current,
                                       const guest::environment::Config& proposed) = 0;
  // A temporary candidate proxy core with the proposal's DNS lists.
  virtual base::Result<guest::environment::Host::CandidateCore> StartCandidateCore(
      const base::Context& ctx, const std::string& config_dir,
      const guest::environment::Config& proposed) = 0;
  // Re-applies the running proxy core when its DNS settings are stale for
  // a saved proposal (message: the job's progress text).
  virtual base::Error ReapplyProxyDNS(const base::Context& ctx, const std::string& config_dir,
                                      const guest::environment::Config& proposed,
                                      const std::function<void(std::string_view)>& message) = 0;

  // ---- What a start asks of the gate (guest::environment::Host's seams) ----
  // Whether the gate controller's gate is open under a safety report that
  // authorizes the run of this configuration now; nullopt when the gate
  // client or its status request fails.
  virtual std::optional<bool> GateAuthorizesRun(const guest::environment::Config& config) = 0;
  // The network safety check that opens the internet for a started
  // environment.
  virtual base::Error RunSafetyCheck(const base::Context& ctx) = 0;
};

// The service without a network; each operation says what it does then.
class AbsentNetwork : public Network {
 public:
  // Never loads, so the service is no managed host and the gate stays
  // closed.
  std::optional<base::Result<NetworkConfig>> Load(const std::string&) override {
    return std::nullopt;
  }
  // Nothing is written.
  std::optional<base::Result<std::string>> DefaultConfig() override { return std::nullopt; }
  // The requirement is never met.
  base::Error RequireManagedProxy(const NetworkConfig&, const std::string&) override {
    return base::Error::New("no managed proxy without a network");
  }
  // No reader: a saved file must then hold JSON.
  std::optional<base::Result<std::string>> LoadDNSOptions(const std::string&) override {
    return std::nullopt;
  }
  // Not built.
  base::Result<std::string> CheckDNS(const base::Context&, const std::string&, const std::string&,
                                     const SettingsProposal&) override {
    return base::Fail(webjson::NotBuiltText("环境状态与设置"));
  }
  // Never transient.
  bool ExitProbeTransient(const base::Error&) override { return false; }
  // No classification.
  base::Result<std::string> LookupIPClassification(const base::Context&, const std::string&,
                                                   const std::string&) override {
    return base::Fail("no address classification");
  }
  // They are the applied ones.
  base::Error CheckApplied(const NetworkConfig&, const SettingsProposal&) override { return {}; }
  // Nothing to do.
  base::Error FinishLocationProbe(const GateStatus&, const base::Error&, const SettingsProposal&,
                                  const std::string&) override {
    return {};
  }
  // No loader: the service has no settings to apply.
  std::optional<base::Result<guest::environment::Config>> LoadConfig(const std::string&) override {
    return std::nullopt;
  }
  // Refused as not built.
  base::Error ValidateConfig(const guest::environment::Config&) override {
    return base::Error::New(webjson::NotBuiltText("环境状态与设置"));
  }
  // Nothing is saved.
  base::Error SaveConfig(const std::string&, const guest::environment::Config&) override {
    return base::Error::New(webjson::NotBuiltText("环境状态与设置"));
  }
  base::Error SaveDNSOptions(const std::string&, const guest::environment::DNSOptions&) override {
    return base::Error::New(webjson::NotBuiltText("环境状态与设置"));
  }
  // No exit can be reached.
  std::pair<std::string, base::Error> ProbeLocation(const base::Context&,
                                                    const guest::environment::Config&, bool) override {
    return {"", base::Error::New("no exit probe without the egress side")};
  }
  // No policy to judge by.
  guest::environment::Host::ExitVerdict BindAndEvaluateExit(guest::environment::ExitPolicy&,
                                                     const std::string&) override {
    return {"unknown", "出口策略检查尚未内置，原配置保持不变"};
  }
  guest::environment::Host::ExitVerdict CheckExitAddress(const std::string&) override {
    return {"unknown", ""};
  }
  // Without the proxy store only config.json is written (privately).
  base::Error SaveExitPolicyConfig(const std::string&, const std::string& config_path,
                                   const guest::environment::Config& config) override {
    return SaveConfig(config_path, config);
  }
  // Without a proxy store: never.
  bool NeedsBootstrapPreflight(const std::string&, const guest::environment::Config&,
                               const guest::environment::Config&) override {
    return false;
  }
  // No proxy core to start.
  base::Result<guest::environment::Host::CandidateCore> StartCandidateCore(
      const base::Context&, const std::string&, const guest::environment::Config&) override {
    return base::Fail("no candidate proxy core without the proxy subsystem");
  }
  // Nothing to re-apply.
  base::Error ReapplyProxyDNS(const base::Context&, const std::string&, const guest::environment::Config&,
                              const std::function<void(std::string_view)>&) override {
    return {};
  }
  // No gate controller: never authorized.
  std::optional<bool> GateAuthorizesRun(const guest::environment::Config&) override { return false; }
  // No egress side, so no gate to open: nothing to check.
  base::Error RunSafetyCheck(const base::Context&) override { return {}; }
};

}  // namespace tolv::network::netsettings
