// The environment runtime as the workbench service's core sees it: storage
// recovery, the environment's directories and running state, the bodies of
// the environment jobs, settings application, the passes of the environment
// and network monitors, the way into the guest, keep-awake and the guest
// installation.
//
// Runtime's own implementation of every operation is the absent form: what
// the service does while no environment back end is built into it. A back
// end (or a test fake) overrides the operations it provides; the others keep
// behaving as absent.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/guest/environment/network.h"
#include "internal/guest/environment/preferences.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::browser::browser {
class GuestAPI;
}  // namespace tolv::browser::browser

namespace tolv::jobs {
class Execution;
}

namespace tolv::guest::environment {

struct SavedProfile;  // settings.h

// The guest's credentials, filled when the runtime attaches to the guest.
struct GuestCredentials {
  std::string token;
  std::string display_password;  // never written to JSON or the log
  double display_scale = 0;
  bool dynamic_scale = false;
};

// What a guest command fed with input gave: its standard output and error,
// and the failure (empty when it exited 0 within its limit).
struct GuestOutput {
  std::string out;
  std::string err;
  base::Error error;
};

// The network gate's status of one check run: its mode, run id, epoch, the
// fingerprint of the configuration it belongs to, and whether the gate
// controller takes closes conditional on this status.
struct GateStatus {
  std::string mode;
  std::string run_id;
  uint64_t epoch = 0;
  std::string configuration;
  bool supports_observed_close = false;
};

// What the runtime may ask of the service that owns it. The service record
// implements it; tests give a fake.
class Host {
 public:
  virtual ~Host() = default;
  // The configuration directory and file.
  virtual const std::string& Profile() const = 0;
  virtual const std::string& ConfigPath() const = 0;
  // The service's lifetime context.
  virtual base::Context LifetimeContext() = 0;
  // The operation lock that serialises environment operations.
  virtual std::mutex& OperationLock() = 0;
  // Whether the current job record is running.
  virtual bool JobBusy() = 0;
  // Marks the environment ready with these credentials, or not ready (the
  // credentials are cleared then).
  virtual void SetReady(bool ready, const GuestCredentials& credentials) = 0;
  virtual bool Ready() = 0;
  // A copy of the guest's credentials (empty while not ready).
  virtual GuestCredentials Credentials() { return {}; }
  // The execution of the job whose body runs now; null outside a job body.
  virtual std::shared_ptr<jobs::Execution> CurrentExecution() = 0;
  // Whether the service runs on a managed host, read afresh on each call.
  // A host that does not say: never.
  virtual bool IsManagedHost() { return false; }
  // The service's one client of the guest browser controller (made on
  // first use, closed at shutdown). A host without one: nullptr, and the
  // runtime keeps a client of its own.
  virtual tolv::browser::browser::GuestAPI* BrowserClient() { return nullptr; }

  // ---- Storage and preferences (each has a form that does nothing) ----
  // Records a storage recovery failure (the service stops being ready) and
  // gives the error back; clears it after a successful recovery.
  virtual base::Error FailStorageRecovery(const base::Error& err) { return err; }
  virtual void ClearStorageRecovery() {}
  // Notes whether a location read found the custom storage folder deleted.
  virtual void NoteDeletedStorage(const base::Error& /*location_error*/) {}
  // Mounts the known project folders in the guest again (after an attach)
  // and closes every project share (before the guest stops).
  virtual void RestoreProjectShares() {}
  virtual void CloseProjectShares() {}
  // The host folders of the shared projects followed by the workspace.
  virtual base::Result<std::vector<std::string>> ProjectPaths() {
    return std::vector<std::string>{};
  }
  // The guest's light or dark look for a start ("light" or "dark"; absent:
  // empty, and the guest keeps its own).
  virtual std::string GuestTheme() { return {}; }
  // An environment start: the displays' view demands forget what they knew
  // of the guest (absent: nothing).
  virtual void ResetViewDemands() {}
  // A copy of the in-memory preferences, and storing them back.
  virtual Preferences PreferencesCopy() { return {}; }
  virtual void StorePreferences(const Preferences& /*preferences*/) {}
  // Whether the service runs in full mode.
  virtual bool FullMode() { return true; }
  // The service's keep-awake controller: loading its preferences, and
  // stopping its run (started again with restart when it is enabled). A
  // host without one: nothing to load or stop.
  virtual base::Error LoadAgentAwake() { return {}; }
  virtual void StopAgentAwake(bool /*restart*/) {}
  // The environment configuration with its managed proxy, as a guest
  // install needs it: its load or requirement failure. A host without a
  // configuration loader: nothing to require.
  virtual base::Error RequireInstallConfiguration(const base::Context& /*ctx*/) { return {}; }

  // ---- The network intent (each has a form without a network) ----
  // The service's count of network pauses now. Without a network: 0.
  virtual uint64_t NetworkPauseVersion() { return 0; }
  // Lifts the network pause at a pause version: nothing when a pause came
  // since; a failed save keeps the network closed, closes the gate and is
  // returned. Without a network: nothing to lift.
  virtual base::Error ResumeNetworkIntentAt(uint64_t /*pause_version*/) { return {}; }
  // Whether the user paused the network. Without a network: not paused.
  virtual bool NetworkPaused() { return false; }
  // Closes the network gate for this reason. Without a network: there is no
  // gate to close.
  virtual base::Error CloseProxyGate(std::string_view /*reason*/) { return {}; }
  // The network safety check that opens the internet for a started
  // environment. Without the egress side there is no gate to open: nothing
  // to check.
  virtual base::Error RunSafetyCheck(const base::Context& /*ctx*/) { return {}; }
  // Whether an exit probe's failure is the egress side's "proxy connect
  // failed". Without the egress side: never.
  virtual bool ProxyConnectFailed(const base::Error& /*err*/) { return false; }
  // Stops the proxy core the way out of a stop job does. Without a proxy
  // core: nothing runs.
  virtual base::Error StopProxyCore() { return {}; }
  // The environment configuration; nullopt without a loader (the default
  // configuration applies: no managed host, nothing to require).
  virtual std::optional<base::Result<NetworkConfig>> LoadNetworkConfig() { return std::nullopt; }
  // Fails unless the configuration's managed proxy is in force. Without a
  // loader there is no configuration to hold a proxy: nothing to require.
  virtual base::Error RequireManagedProxy(const NetworkConfig& /*config*/) { return {}; }
  // Makes sure the proxy core runs what the configuration says before a
  // start: the store's selected node, listener and revision match the
  // configuration ("内置代理配置未应用，请重新选择节点" otherwise), the
  // physical interface is found (the gate closes with its failure), and the
  // core is re-applied when its binding, DNS or readiness is out of date.
  // Without a proxy store there is nothing to match or apply.
  virtual base::Error EnsureProxyApplied(const base::Context& /*ctx*/,
                                         const NetworkConfig& /*config*/) {
    return {};
  }
  // Asks the gate controller whether its gate is open under a safety report
  // that authorizes this configuration's run now (publishing the status when
  // it is): true or false, or nullopt when the gate client or its status
  // request fails. Without a gate controller: false, never authorized.
  virtual std::optional<bool> GateAuthorizesRun() { return false; }
  // The exit probe of a start: the gate snapshot, the location probe through
  // the proxy (ipinfo_fallback: the preference) and its record. The
  // location and the probe's error; or an error of the gate snapshot or the
  // record (second member), which fails the start. Without the egress side
  // no exit can be reached.
  struct StartProbe {
    std::string location;  // a Location as JSON text; "" when none
    base::Error probe_error;
    base::Error error;
  };
  virtual StartProbe ProbeStartExit(const base::Context& /*ctx*/, bool /*ipinfo_fallback*/) {
    return {"", base::Error::New("no exit probe without the egress side"), {}};
  }
  // Binds what the exit policy still lacks from an observed location and
  // saves the policy when it changed. Without a network: no policy.
  virtual base::Error BindExitPolicy(const std::string& /*location*/) { return {}; }
  // The exit policy's verdict on a location: "passed", "failed" or
  // "unknown". Without a network: "unknown" (so nothing is suggested).
  virtual std::string EvaluateExit(const std::string& /*location*/) { return "unknown"; }
  // Whether the service may use the environment's storage now; the pending
  // recovery's refusal otherwise. A host without storage recovery: always.
  virtual base::Error RequireStorageReady() { return {}; }
  // Whether the running VM shares the environment folder in the layout this
  // program gives it (the transfer share the guest's downloads reach this
  // computer through). Absent: yes.
  virtual bool TransferShareCurrent() { return true; }

  // ---- What a settings apply asks of the network (each has a form without
  // the network subsystems) ----
  // The whole environment configuration of config.json; nullopt without a
  // loader (the service then has no settings to apply).
  virtual std::optional<base::Result<Config>> LoadConfig() { return std::nullopt; }
  // The configuration rules. Without them every configuration is refused as
  // not built.
  virtual base::Error ValidateConfig(const Config& config);
  // Saves a configuration that uses the applied managed proxy, recording its
  // exit policy for the selected proxy node. Without the exit-policy
  // records only config.json is written (privately).
  virtual base::Error SaveExitPolicyConfig(const Config& config);
  // Saves the DNS options beside config.json (dns.json; removed when none
  // is set). Without the network's checks the file is written as it is.
  virtual base::Error SaveDNSOptions(const DNSOptions& options);
  // The exit location a configuration reaches (the location prober's
  // default): a Location JSON text ("" when none) and the probe's error.
  // Without the egress side no exit can be reached.
  virtual std::pair<std::string, base::Error> ProbeLocation(const base::Context& /*ctx*/,
                                                            const Config& /*config*/,
                                                            bool /*ipinfo_fallback*/) {
    return {"", base::Error::New("no exit probe without the egress side")};
  }
  // Whether a proposal's exit must be probed through a candidate proxy core
  // (its bootstrap DNS list changed). Without a proxy store: never.
  virtual bool NeedsBootstrapPreflight(const Config& /*current*/, const Config& /*proposed*/) {
    return false;
  }
  // Starts a temporary candidate proxy core with the proposal's DNS lists:
  // its SOCKS5 endpoint, and the stop to call on every way out. Without a
  // proxy core there is none to start.
  struct CandidateCore {
    std::string endpoint;
    std::function<void()> stop;
  };
  virtual base::Result<CandidateCore> StartCandidateCore(const base::Context& /*ctx*/,
                                                         const Config& /*proposed*/) {
    return base::Fail("no candidate proxy core without the proxy subsystem");
  }
  // The gate snapshot of a location probe (an empty one while the
  // environment is not running). Without a gate controller: none.
  virtual base::Result<std::optional<GateStatus>> LocationProbeGate() {
    return std::optional<GateStatus>{};
  }
  // Completes a probe that used a gate check run. Without a gate: nothing.
  virtual base::Error FinishLocationProbe(const base::Context& /*ctx*/, const GateStatus& /*gate*/,
                                          const base::Error& /*measurement*/,
                                          const Config& /*proposed*/,
                                          const std::string& /*location*/) {
    return {};
  }
  // The exit policy's verdict: state "passed", "failed" or "unknown" and its
  // message.
  struct ExitVerdict {
    std::string state;
    std::string message;
  };
  // Completes what the policy lacks from an observed location (BindMissing)
  // and evaluates the location against it. Without the exit policy:
  // "unknown".
  virtual ExitVerdict BindAndEvaluateExit(ExitPolicy& /*policy*/, const std::string& /*location*/) {
    return {"unknown", "出口策略检查尚未内置，原配置保持不变"};
  }
  // The mainland check of a static address without a location. Without the
  // exit policy: "unknown".
  virtual ExitVerdict CheckExitAddress(const std::string& /*ip*/) { return {"unknown", ""}; }
  // Connects a host folder as a remembered project in the running guest.
  // Without projects: nothing to connect.
  virtual base::Error ConnectProject(const base::Context& /*ctx*/, const std::string& /*folder*/) {
    return {};
  }
  // Re-applies the managed proxy core when its DNS settings are stale for a
  // saved configuration that is not running in an environment: whether it
  // was applied (the job message is then set), and the failure. Without a
  // proxy store: nothing to re-apply.
  virtual base::Error ReapplyProxyDNS(const base::Context& /*ctx*/, const Config& /*config*/) {
    return {};
  }

  // ---- The monitors' timing records ----
  // What a timing record copies when it starts: the expiry of the gate's
  // current permission (none without a gate status) and the time of the
  // last successful safety verification (none when there was none). Without
  // a network state: neither.
  struct MonitorTimes {
    std::optional<std::chrono::system_clock::time_point> until;
    std::optional<std::chrono::system_clock::time_point> verified;
  };
  virtual MonitorTimes MonitorTimesNow() { return {}; }

  // ---- The network monitor's tick (each has a form without the network
  // subsystems) ----
  // The network monitor's try of op: taken (release gives it back and ends
  // the tick that project operations wait for), left because project
  // operations wait for a tick, or busy. A host without project operations:
  // a try of OperationLock alone.
  struct NetworkMonitorHold {
    enum class State { kTaken, kProjectsWaiting, kBusy };
    State state = State::kBusy;
    std::function<void()> release;
  };
  virtual NetworkMonitorHold HoldForNetworkMonitor();
  // Observes the proxy's physical interface (outside the operation lock)
  // and applies the observation (under it). The observation is the
  // network side's own value, handed back unchanged; an empty one means
  // nothing to do. Without a proxy core there is no interface to follow.
  virtual std::any ObserveProxyInterface(const base::Context& /*ctx*/) { return {}; }
  virtual void ApplyProxyInterfaceObservation(const std::any& /*observation*/) {}
  // The proxy core's health with its readiness check. Without a proxy core:
  // nothing to check.
  virtual void CheckProxyHealth(const base::Context& /*ctx*/) {}
  // The network recovery of the safety state. Without a network state:
  // nothing to recover.
  virtual void RecoverNetwork() {}
  // Refreshes the proxy subscriptions. Without a proxy store: none.
  virtual void RefreshProxySubscriptions(const base::Context& /*ctx*/) {}

  // ---- The running job and the neighbours ----
  // A copy of the running job's record (its kind, log and setup progress);
  // none outside a job.
  virtual std::optional<jobs::Job> RunningJob() { return std::nullopt; }
  // Forgets the guest and ends what other areas run in it, as a stop does:
  // the guest manifest and update state, host command-line uses, terminals,
  // conversation turns, desktop-app operations, project shares, host tools
  // and the guest notification watcher. A host without neighbours: nothing
  // runs.
  virtual void CloseGuestUses() {}
};

// The step of a settings apply once its new settings are saved: lifts the
// network pause unless the user paused the network after the job was
// submitted (the pause version of the running job; the service's current
// one outside a job). Its error fails the apply.
base::Error ResumeNetworkIntentAfterApply(Host& host);

// Where a storage recovery stands.
struct StorageRecovery {
  bool pending = false;
  std::string detail;  // the failure text of a pending recovery
};

// A container environment's state.
struct ContainerState {
  bool running = false;
  std::string id;
  int64_t pid = 0;
};

// The guest update fields of the status snapshot.
struct GuestUpdate {
  bool required = false;
  std::string error;
};

// What a start request hands to the guest install that it continues: the
// guest profile options (null when absent), the editor terms flag, the
// recorded system and the request's media and SHA-256.
struct GuestInstallStart {
  json::Value guest_profile;
  bool editor_terms = false;
  std::string system;
  std::string media;
  std::string sha256;
};

// One pass of a monitor, run with the lifetime context.
using MonitorPass = std::function<void(const base::Context&)>;

// The options of the start and rebuild job bodies.
struct StartOptions {
  // The user's own start (and a guest install's): the exit location's
  // time-zone and language suggestions may apply. Restarts inside other
  // operations leave it off.
  bool allow_offline = false;
  bool reset_disk = false;
};


// One measurement of a candidate exit: the gate status of the check run it
// used (none when it used none), the location as a JSON object text (it may
// be partial when the measurement failed), and the measurement's error.
struct LocationProbe {
  std::optional<GateStatus> gate;
  std::string location;
  base::Error error;
};

class Runtime {
 public:
  virtual ~Runtime();
  // The absent runtime (AbsentRuntime()): what a service without an
  // environment answers; the neighbours' registry gives it when no runtime
  // was provided.
  static Runtime& Absent();

  // Called once at start-up, before any other operation; the host outlives
  // the runtime's use.
  virtual void Attach(Host& host);

  // ---- Storage recovery --------------------------------------------------------
  // Finishes or rolls back an interrupted storage move. Absent: nothing to do.
  virtual base::Error RecoverStorage(const base::Context& ctx, const std::string& profile);
  // Absent: nothing pending.
  virtual StorageRecovery StorageRecoveryStatus();
  // Notes whether the environment's storage folder is missing. Absent: nothing.
  virtual base::Error CacheDeletedStorage();

  // ---- Environment operations ------------------------------------------------
  // Reconciles the environment record before a start. Absent: succeeds.
  virtual base::Error PrepareEnvironment(const base::Context& ctx);
  // The body of the start and rebuild jobs. Absent: fails with a user
  // failure of the job's operation whose reason is webjson::NotBuiltText("本机环境").
  virtual base::Error StartEnvironmentDisk(const base::Context& ctx, const StartOptions& options);
  // The body of the restore job: the profile the restore route read from
  // previous-profile.json applied without verification and without draft
  // saving, then the start. Absent: fails like a start.
  virtual base::Error RestoreEnvironment(const base::Context& ctx, const SavedProfile& profile);
  // The body of the tools update job: the components first when they are
  // not current, then `update-tools`. Absent: the environment is not
  // running.
  virtual base::Error UpgradeEnvironmentTools(const base::Context& ctx);
  // The body of the environment update job: the network closed, the
  // components refreshed and restarted through `vm-start`, the network
  // check. Absent: the environment is not running.
  virtual base::Error SynchronizeEnvironment(const base::Context& ctx);
  // The body of the stop job. Absent: succeeds at once (nothing runs).
  virtual base::Error StopEnvironment(const base::Context& ctx);
  // Connects the service to a running environment and marks it ready.
  // Absent: "环境尚未启动".
  virtual base::Error AttachGuest(const base::Context& ctx);
  // Whether the environment runs. Absent: never.
  virtual bool VMRunning(const base::Context& ctx);
  // Whether the environment runs in a container, and that container's state.
  // Absent: no container is configured.
  virtual bool ContainerConfigured();
  virtual base::Result<ContainerState> ContainerStateOf(const base::Context& ctx);
  // Whether the VM environment exists already. Absent: never prepared.
  virtual bool EnvironmentPrepared();
  // Whether an instance folder holds a ready VM instance. Absent: never.
  virtual bool InstanceReady(const std::string& instance_dir);

  // ---- Directories and instance ----------------------------------------------
  // Absent: "<profile>/environment" and its "identity" folder.
  virtual std::string EnvironmentDir(const std::string& profile);
  virtual std::string EnvironmentIdentityDir(const std::string& profile);
  // The VM instance name. Absent: "".
  virtual std::string InstanceName(const std::string& profile, const std::string& environment_dir);
  // The job id in the instance's running record; "" when none. Absent: "".
  virtual std::string InstanceJobID(const std::string& state_dir, const std::string& instance);
  // Asks a running child job to stop. Absent: nothing to ask.
  virtual base::Error RequestJobStop(const std::string& profile, const std::string& job_id);

  // ---- Settings --------------------------------------------------------------
  // Whether the settings operations below exist. Absent: false, and the
  // settings routes answer 501 before reading a body.
  virtual bool HasSettings();
  // The settings reply. Absent: the preferences alone.
  virtual base::Result<Settings> SettingsView(const Preferences& preferences);
  // The proposed saved profile of a settings proposal, or the validation
  // failure (a text for the user). Absent: refused as not built.
  virtual base::Result<Preferences> ProposedSettings(const std::string& profile,
                                                     const SettingsProposal& proposal);
  // Applies a proposal: the body of a "settings" job. Absent: not built.
  virtual base::Error ApplyWithOptions(const base::Context& ctx, const SettingsProposal& proposal,
                                       bool verify_new_exit);
  // Whether the change needs a DNS bootstrap preflight. Absent: false.
  virtual bool NeedsBootstrapPreflight(const SettingsProposal& proposal);
  // The exit location a candidate configuration would have. Absent: not
  // built.
  virtual LocationProbe ProbeCandidateLocation(const base::Context& ctx,
                                               const SettingsProposal& proposal);

  // ---- Desktop onboarding lease ----------------------------------------------
  // Absent: no lease.
  virtual void TouchDesktopOnboarding();
  virtual bool DesktopOnboardingActive();
  virtual void ReleaseDesktopOnboarding();
  virtual void ClaimDesktopOnboarding();
  virtual void ClearDesktopOnboarding();
  // Whether the lease itself runs (set and in the future). Absent: no lease.
  virtual bool DesktopOnboardingLeaseActive();

  // ---- Monitor passes ----------------------------------------------------------
  // The environment monitor's pass (health check or attach; it skips itself
  // while the operation lock is busy or a job runs) and the network
  // monitor's tick. Absent: empty, and those monitors end at once.
  virtual MonitorPass EnvironmentMonitorPass();
  virtual MonitorPass NetworkMonitorTick();

  // ---- Guest link ----------------------------------------------------------------
  // Runs a bash script in the guest and gives its standard output (at most
  // 64 KiB). Absent: the environment is not running.
  virtual base::Result<std::string> Guest(const base::Context& ctx, const std::string& script);
  // Guest, with the script's standard error logged under source when it is
  // not empty. Absent: Guest.
  virtual base::Result<std::string> GuestControl(const base::Context& ctx,
                                                 const std::string& script,
                                                 const std::string& source);
  // Runs a command in a bash that reads no start-up files, fed with input,
  // accepting at most limit bytes of standard output ("guest control
  // response exceeded its limit" past it; "guest control script: exit
  // status N" for a non-zero exit). Absent: the environment is not running.
  virtual GuestOutput GuestInput(const base::Context& ctx, const std::string& command,
                                 std::string_view input, int64_t limit);
  // The SSH target name of the guest. Absent: the environment is not running.
  virtual base::Result<std::string> SSHTarget();
  // The SSH client command with the guest's options and args; its input and
  // outputs are set by the caller. Absent: the environment is not running.
  virtual base::Result<proc::Command> SSHCommand(const std::vector<std::string>& args);
  // The same command with forwarding allowed (a maintenance run's reverse
  // forward, say). Absent: the environment is not running.
  virtual base::Result<proc::Command> SSHCommandWithForwarding(
      const std::vector<std::string>& args);
  // The line wrapped to run as the guest's work user. Absent: unchanged.
  virtual std::string WrapAsWorkUser(const std::string& line);
  // Closes the shared guest session. Absent: nothing open.
  virtual void CloseGuestSession();

  // ---- Keep-awake ------------------------------------------------------------------
  // The attached host's keep-awake controller; nothing to load or stop
  // before the runtime is attached.
  virtual base::Error LoadAgentAwake();
  virtual void StopAgentAwake(bool restart);

  // ---- Guest installation ----------------------------------------------------------
  // Loads the installation record; an absent record is no failure. Absent:
  // no record.
  virtual base::Error LoadInstallation(const std::string& profile);
  // The installed Linux system ("debian-13", say); "" without a record.
  virtual std::string InstalledLinuxSystem();
  // The guest template; "" absent.
  virtual std::string Template();
  // The installed guest template's system, or why it cannot be told (an
  // abandoned Ubuntu binding gives a guest::hostimage::AbandonedSystemError).
  // Absent: Template().
  virtual base::Result<std::string> TemplateSystem();
  // The systems set aside by earlier rebuilds. Absent: none.
  virtual std::vector<std::string> AbandonedSystems();
  // The abandoned Ubuntu system of the current environment: the one its
  // image plan records, else the install record's when it names Ubuntu;
  // "" when none. Absent: none.
  virtual std::string AbandonedEnvironmentSystem();
  // Stops the abandoned Ubuntu environment and moves its binding, install
  // record and instance aside, all or nothing, so that a new Debian
  // environment can start beside the kept data. Absent: there is none.
  virtual base::Error SetAsideAbandonedEnvironment(const base::Context& ctx);
  // Checks the guest profile options a start request gives (its
  // guest_profile member, null when absent) for the requested guest system.
  // Absent: every request passes (the start body refuses).
  virtual base::Error ValidateGuestProfile(std::string_view guest_system,
                                           const json::Value& guest_profile);
  // Prepares the guest profile for a start from the request's options (null
  // when absent): validated, matched with a stored one, or stored anew.
  // Absent: nothing to write.
  virtual base::Error PrepareGuestProfile(std::string_view guest_system,
                                          const json::Value& guest_profile);
  // Marks a guest installation begun with the start request's data, before
  // its job is submitted; a failure refuses the request. Absent: nothing to
  // mark.
  virtual base::Error BeginGuestInstall(const GuestInstallStart& start);
  // The body of the "guest-install" job for the recorded system with the
  // start request's data: the guest profile is prepared from its options
  // before the environment. Absent: the environment start.
  virtual base::Error GuestInstall(const base::Context& ctx, const GuestInstallStart& start);
  // The bring-up of a start: the device reset may replace it. Its own form:
  // StartEnvironmentDisk with the suggestions and without a reset.
  virtual base::Error HookStartEnv(const base::Context& ctx);
  // The guest update fields. Absent: no update needed.
  virtual GuestUpdate GuestUpdateState();

  // The host given to Attach; null before.
  Host* AttachedHost() const { return host_; }

 protected:
  Host* host_ = nullptr;  // set by Attach
};

// The absent runtime, shared (it holds no state).
std::shared_ptr<Runtime> AbsentRuntime();

// Whether a request stays allowed while a storage recovery is pending.
bool StorageRecoveryRoute(std::string_view method, std::string_view path);

}  // namespace tolv::guest::environment
