// What the service asks of the proxy core: retiring a core left by an older
// version, sweeping leftover preflight folders, stopping the core, and the
// running check and interface the settings routes use. AbsentCore is the
// service without a proxy core.
#pragma once

#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::guest::environment {
struct Config;
}  // namespace tolv::guest::environment

namespace tolv::network::proxy {

class Service;

class Core {
 public:
  virtual ~Core() = default;

  // Stops a proxy core that an older version left running.
  virtual base::Error RetireLocalCore() = 0;
  // Removes the leftover preflight folders of the profile; the service runs
  // it on a task of its own.
  virtual base::Error SweepPreflight(const std::string& profile) = 0;
  // Stops the core that serves the profile.
  virtual base::Error StopWindowsCore(const std::string& profile) = 0;
  virtual bool Running(const base::Context& ctx) = 0;
  // Makes sure the core's interface is up before it is used.
  virtual base::Error EnsureInterface(const base::Context& ctx) = 0;
  // Makes sure the core runs what the configuration says before the
  // environment starts, applying the store again through service when the
  // core is not running or out of date.
  virtual base::Error EnsureApplied(const base::Context& ctx, const guest::environment::Config& config,
                                    Service& service) = 0;
};

// The service without a proxy core: every operation succeeds doing
// nothing, and no core runs.
class AbsentCore : public Core {
 public:
  base::Error RetireLocalCore() override { return {}; }
  base::Error SweepPreflight(const std::string&) override { return {}; }
  base::Error StopWindowsCore(const std::string&) override { return {}; }
  bool Running(const base::Context&) override { return false; }
  base::Error EnsureInterface(const base::Context&) override { return {}; }
  // Without a core there is nothing to match or apply.
  base::Error EnsureApplied(const base::Context&, const guest::environment::Config&, Service&) override {
    return {};
  }
};

// The managed core of one configuration directory (the full-mode
// service's): its operations go through the replaceable slots of ops.h. No
// older version left a core behind on this platform, and the interface
// check before use belongs to the proxy settings, so those two keep the
// absent forms.
class ManagedCore : public AbsentCore {
 public:
  explicit ManagedCore(std::string config_dir) : config_dir_(std::move(config_dir)) {}
  // The service closes: the threads that watch its cores end (the cores
  // keep running).
  ~ManagedCore() override;
  base::Error SweepPreflight(const std::string& profile) override;
  base::Error StopWindowsCore(const std::string& profile) override;
  // Whether the directory's core runs exactly what its store describes.
  bool Running(const base::Context& ctx) override;
  base::Error EnsureApplied(const base::Context& ctx, const guest::environment::Config& config,
                            Service& service) override;

 private:
  std::string config_dir_;
};

// The applied check in the form the environment configuration takes it.
base::Error AppliedCheck(const std::string& config_dir, const std::string& proxy_url,
                         const std::string& proxy_revision);

}  // namespace tolv::network::proxy
