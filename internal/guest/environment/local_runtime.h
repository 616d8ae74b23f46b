// The service's own environment runtime on this host, the one `tolv serve`
// installs: the storage recovery and the deleted-storage check, the
// reconciliation of the environment record, the environment's directories
// and instance, stop requests to environment commands, the guest link and
// the container's state, the guest profile seams of the start route, the
// bring-up and tear-down, attach, the settings and their apply, the
// monitors' rounds and the desktop onboarding lease. Every other operation
// keeps its absent form (runtime.h) until its part of the runtime is built
// into this class.
//
// The guest link reaches the guest over SSH with the instance folder's
// ssh.config: the container's ("tolv-container") when container.json is
// configured, else the Vuvu instance's ("vuvu-<instance>").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/guest/environment/apply.h"
#include "internal/guest/environment/attach.h"
#include "internal/guest/environment/bringup.h"
#include "internal/guest/environment/initialization.h"
#include "internal/guest/environment/monitor_timing.h"
#include "internal/guest/environment/runtime.h"
#include "internal/foundation/web/client.h"

namespace tolv::browser::browser {
class GuestAPI;
}
namespace tolv::guest::guestlink {
class Link;
}

namespace tolv::guest::environment {

struct LocalRuntimeOptions {
  // The SSH program of the guest link; empty: the product's rule.
  std::string ssh_program;
  // How the environment commands run; the defaults: this program's own
  // executable under the usual limit.
  RunTolvOptions commands;
  // The clock of the monitors' timing records; empty: the system clock.
  TimingClock timing_clock;
  // The location prober of starts and settings applies; empty: the host's
  // exit probe.
  LocationProber location_prober;
};

// The system of the guest install record that the last Load found ("" for
// none or an unreadable record).
class InstallationState {
 public:
  // Reads the profile's record; its failure when it cannot be read.
  base::Error Load(const std::string& profile);
  std::string System();

 private:
  std::mutex mu_;
  std::string system_;  // guarded by mu_
};

// The Linux system the profile's template binds ("" when unbound).
std::string BoundLinuxSystem(const std::string& profile);
// The abandoned guest system recorded for the profile, if any.
std::vector<std::string> AbandonedSystemsOf(const std::string& profile);

// Moves the abandoned environment's files of the profile aside into
// state/set-aside/<system>-<stamp>/: the image binding of state/guest-media,
// the install records and the instance folder of state/vuvu, each that
// exists. On a failure every move made is undone and the error returned.
// The set-aside folder, or the error.
base::Result<std::string> MoveAbandonedEnvironmentAside(const std::string& profile,
                                                        const std::string& system,
                                                        const std::string& instance,
                                                        int64_t unix_ns);

// What another runtime (a test stand-in) may put in place of the host's own
// facilities in the guest install; each empty member keeps the host's.
struct GuestInstallSeams {
  std::shared_ptr<web::RoundTripper> transport;  // the image download transport
  std::function<std::optional<int64_t>(const std::string& path)> free_gib;
};

// The "guest-install" job body for rt, attached to host: the host's
// configuration, storage use, job output and progress, and rt's environment
// preparation and start; the guest profile is prepared from the request's
// options before the environment.
base::Error RunGuestInstall(Runtime& rt, Host& host, const base::Context& ctx,
                            const GuestInstallStart& start, GuestInstallSeams seams = {});

class LocalRuntime : public Runtime {
 public:
  explicit LocalRuntime(LocalRuntimeOptions options = {});
  ~LocalRuntime() override;

  void Attach(Host& host) override;

  base::Error RecoverStorage(const base::Context& ctx, const std::string& profile) override;
  // The recovery state lives in the service; the runtime adds nothing.
  StorageRecovery StorageRecoveryStatus() override;
  base::Error CacheDeletedStorage() override;
  base::Error PrepareEnvironment(const base::Context& ctx) override;
  // Takes the environment down through `stop --keep-proxy` (bringup.h).
  base::Error StopEnvironment(const base::Context& ctx) override;
  base::Error UpgradeEnvironmentTools(const base::Context& ctx) override;
  base::Error SynchronizeEnvironment(const base::Context& ctx) override;
  // Brings the environment up through setup and vm-start (bringup.h).
  base::Error StartEnvironmentDisk(const base::Context& ctx, const StartOptions& options) override;
  // Reads the guest's connection facts over the guest link, checks its
  // components and its browser controller, then marks the service ready
  // (attach.h).
  base::Error AttachGuest(const base::Context& ctx) override;
  // Settings exist while the host loads the environment configuration: the
  // view of config.json with the preferences, the checked proposal, the
  // apply (apply.h) and the restore of the previous profile.
  bool HasSettings() override;
  base::Result<Settings> SettingsView(const Preferences& preferences) override;
  base::Result<Preferences> ProposedSettings(const std::string& profile,
                                             const SettingsProposal& proposal) override;
  base::Error ApplyWithOptions(const base::Context& ctx, const SettingsProposal& proposal,
                               bool verify_new_exit) override;
  base::Error RestoreEnvironment(const base::Context& ctx, const SavedProfile& profile) override;
  bool NeedsBootstrapPreflight(const SettingsProposal& proposal) override;
  LocationProbe ProbeCandidateLocation(const base::Context& ctx,
                                       const SettingsProposal& proposal) override;

  // The desktop onboarding lease (initialization.h); active for agents only
  // while the initialization is required.
  void TouchDesktopOnboarding() override;
  bool DesktopOnboardingActive() override;
  void ReleaseDesktopOnboarding() override;
  void ClaimDesktopOnboarding() override;
  void ClearDesktopOnboarding() override;
  bool DesktopOnboardingLeaseActive() override;
  // The environment monitor's round (attach.h) and the network monitor's
  // (monitor_timing.h), logged through one timing log.
  MonitorPass EnvironmentMonitorPass() override;
  MonitorPass NetworkMonitorTick() override;
  // What the last attach found of the guest's components.
  GuestUpdate GuestUpdateState() override;
  // Whether the environment runs: the container's state, else the running
  // record of the VM instance (attach.h).
  bool VMRunning(const base::Context& ctx) override;
  // Whether the environment exists: the container, else the Vuvu instance
  // or the built base.
  bool EnvironmentPrepared() override;
  bool InstanceReady(const std::string& instance_dir) override;
  bool ContainerConfigured() override;
  base::Result<ContainerState> ContainerStateOf(const base::Context& ctx) override;
  std::string EnvironmentDir(const std::string& profile) override;
  std::string EnvironmentIdentityDir(const std::string& profile) override;
  std::string InstanceName(const std::string& profile, const std::string& environment_dir) override;
  std::string InstanceJobID(const std::string& state_dir, const std::string& instance) override;
  base::Error RequestJobStop(const std::string& profile, const std::string& job_id) override;

  base::Result<std::string> Guest(const base::Context& ctx, const std::string& script) override;
  base::Result<std::string> GuestControl(const base::Context& ctx, const std::string& script,
                                         const std::string& source) override;
  GuestOutput GuestInput(const base::Context& ctx, const std::string& command,
                         std::string_view input, int64_t limit) override;
  base::Result<std::string> SSHTarget() override;
  base::Result<proc::Command> SSHCommand(const std::vector<std::string>& args) override;
  base::Result<proc::Command> SSHCommandWithForwarding(
      const std::vector<std::string>& args) override;
  std::string WrapAsWorkUser(const std::string& line) override;
  void CloseGuestSession() override;

  base::Error ValidateGuestProfile(std::string_view guest_system,
                                   const json::Value& guest_profile) override;
  base::Error PrepareGuestProfile(std::string_view guest_system,
                                  const json::Value& guest_profile) override;

  // The guest install record and the Linux system binding of state.
  base::Error LoadInstallation(const std::string& profile) override;
  std::string InstalledLinuxSystem() override;
  std::string Template() override;
  base::Result<std::string> TemplateSystem() override;
  std::vector<std::string> AbandonedSystems() override;
  std::string AbandonedEnvironmentSystem() override;
  base::Error SetAsideAbandonedEnvironment(const base::Context& ctx) override;
  base::Error GuestInstall(const base::Context& ctx, const GuestInstallStart& start) override;

  // The guest link; null before Attach.
  guest::guestlink::Link* Link();
  // The instance folder and SSH target the link uses.
  std::string GuestInstanceDir();
  std::string GuestSSHTarget();

 private:
  class Place;
  LocalRuntimeOptions options_;
  std::once_flag link_once_;
  std::unique_ptr<Place> place_;
  std::unique_ptr<guest::guestlink::Link> link_;
  InstallationState installation_;
  // The controller client: the service's one, else browser_, made with the
  // link for a service without one.
  tolv::browser::browser::GuestAPI* Controller();
  std::unique_ptr<tolv::browser::browser::GuestAPI> browser_;  // made with the link
  std::unique_ptr<MonitorTimingLog> timing_;     // made by Attach
  std::unique_ptr<EnvironmentMonitor> monitor_;  // made by Attach
  std::unique_ptr<NetworkMonitor> network_monitor_;  // made by Attach
  OnboardingLease lease_;

  // The current configuration (the default one without a loader) and a
  // proposal's saved profile.
  base::Result<Config> CurrentConfig();
  base::Result<SavedProfile> Proposed(const SettingsProposal& proposal);
  ApplySeams Seams();

  // What the last attach found; cleared by a stop.
  std::mutex guest_mu_;
  GuestUpdate guest_update_;  // guarded by guest_mu_
  uint64_t guest_update_generation_ = 0;  // guarded by guest_mu_
};

}  // namespace tolv::guest::environment
