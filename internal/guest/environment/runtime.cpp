#include "internal/guest/environment/runtime.h"

#include "internal/guest/environment/apply.h"
#include "internal/guest/environment/settings.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::guest::environment {

namespace {

// The failure of a job body that needs the environment: a user failure of
// the job's operation whose reason is the "not built" text.
base::Error NotBuilt(std::string_view kind) {
  return usererror::New(jobs::JobName(kind), webjson::NotBuiltText("本机环境"),
                        jobs::kFailureAdvice, {});
}

base::Error NotRunning() { return base::Error::New("environment is not running"); }

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

base::Error Host::ValidateConfig(const Config& config) { return AbsentConfigValidator(config); }

base::Error Host::SaveExitPolicyConfig(const Config& config) {
  return records::WritePrivate(ConfigPath(), config);
}

base::Error Host::SaveDNSOptions(const DNSOptions& options) {
  const std::string& path = ConfigPath();
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  return WriteDNSOptionsFile(dir + "/dns.json", options);
}

Host::NetworkMonitorHold Host::HoldForNetworkMonitor() {
  NetworkMonitorHold hold;
  std::mutex& op = OperationLock();
  if (!op.try_lock()) return hold;
  hold.state = NetworkMonitorHold::State::kTaken;
  hold.release = [&op] { op.unlock(); };
  return hold;
}

Runtime::~Runtime() = default;

void Runtime::Attach(Host& host) { host_ = &host; }

base::Error Runtime::RecoverStorage(const base::Context&, const std::string&) { return {}; }
StorageRecovery Runtime::StorageRecoveryStatus() { return {}; }
base::Error Runtime::CacheDeletedStorage() { return {}; }

base::Error Runtime::PrepareEnvironment(const base::Context&) { return {}; }
base::Error Runtime::StartEnvironmentDisk(const base::Context&, const StartOptions& options) {
  return NotBuilt(options.reset_disk ? "rebuild" : "start");
}
base::Error Runtime::RestoreEnvironment(const base::Context&, const SavedProfile&) {
  return NotBuilt("restore");
}
base::Error Runtime::StopEnvironment(const base::Context&) { return {}; }
base::Error Runtime::UpgradeEnvironmentTools(const base::Context&) {
  return usererror::Text("环境尚未启动，请先启动环境", NotRunning());
}
base::Error Runtime::SynchronizeEnvironment(const base::Context&) {
  return usererror::Text("环境尚未启动，请先启动环境", NotRunning());
}
base::Error Runtime::AttachGuest(const base::Context&) { return base::Error::New("环境尚未启动"); }
base::Result<std::string> Runtime::GuestControl(const base::Context& ctx, const std::string& script,
                                                const std::string&) {
  return Guest(ctx, script);
}
bool Runtime::VMRunning(const base::Context&) { return false; }
bool Runtime::ContainerConfigured() { return false; }
base::Result<ContainerState> Runtime::ContainerStateOf(const base::Context&) {
  return ContainerState{};
}
bool Runtime::EnvironmentPrepared() { return false; }
bool Runtime::InstanceReady(const std::string&) { return false; }

std::string Runtime::EnvironmentDir(const std::string& profile) { return profile + "/environment"; }
std::string Runtime::EnvironmentIdentityDir(const std::string& profile) {
  return EnvironmentDir(profile) + "/identity";
}
std::string Runtime::InstanceName(const std::string&, const std::string&) { return ""; }
std::string Runtime::InstanceJobID(const std::string&, const std::string&) { return ""; }
base::Error Runtime::RequestJobStop(const std::string&, const std::string&) { return {}; }

bool Runtime::HasSettings() { return false; }
base::Result<Settings> Runtime::SettingsView(const Preferences& preferences) {
  Settings out;
  static_cast<Preferences&>(out) = preferences;
  return out;
}
base::Result<Preferences> Runtime::ProposedSettings(const std::string&, const SettingsProposal&) {
  return std::unexpected(base::Error::New(webjson::NotBuiltText("环境状态与设置")));
}
base::Error ResumeNetworkIntentAfterApply(Host& host) {
  std::shared_ptr<jobs::Execution> job = host.CurrentExecution();
  return host.ResumeNetworkIntentAt(job ? job->pause_version() : host.NetworkPauseVersion());
}

base::Error Runtime::ApplyWithOptions(const base::Context&, const SettingsProposal&, bool) {
  return base::Error::New(webjson::NotBuiltText("环境状态与设置"));
}
bool Runtime::NeedsBootstrapPreflight(const SettingsProposal&) { return false; }
LocationProbe Runtime::ProbeCandidateLocation(const base::Context&, const SettingsProposal&) {
  LocationProbe probe;
  probe.error = base::Error::New(webjson::NotBuiltText("环境状态与设置"));
  return probe;
}

void Runtime::TouchDesktopOnboarding() {}
bool Runtime::DesktopOnboardingActive() { return false; }
void Runtime::ReleaseDesktopOnboarding() {}
void Runtime::ClaimDesktopOnboarding() {}
void Runtime::ClearDesktopOnboarding() {}
bool Runtime::DesktopOnboardingLeaseActive() { return false; }

MonitorPass Runtime::EnvironmentMonitorPass() { return {}; }
MonitorPass Runtime::NetworkMonitorTick() { return {}; }

base::Result<std::string> Runtime::Guest(const base::Context&, const std::string&) {
  return std::unexpected(NotRunning());
}
GuestOutput Runtime::GuestInput(const base::Context&, const std::string&, std::string_view,
                                int64_t) {
  GuestOutput out;
  out.error = NotRunning();
  return out;
}
base::Result<std::string> Runtime::SSHTarget() { return std::unexpected(NotRunning()); }
base::Result<proc::Command> Runtime::SSHCommand(const std::vector<std::string>&) {
  return std::unexpected(NotRunning());
}
base::Result<proc::Command> Runtime::SSHCommandWithForwarding(const std::vector<std::string>&) {
  return std::unexpected(NotRunning());
}
std::string Runtime::WrapAsWorkUser(const std::string& line) { return line; }
void Runtime::CloseGuestSession() {}

base::Error Runtime::LoadAgentAwake() { return host_ ? host_->LoadAgentAwake() : base::Error{}; }
void Runtime::StopAgentAwake(bool restart) {
  if (host_) host_->StopAgentAwake(restart);
}

base::Error Runtime::LoadInstallation(const std::string&) { return {}; }
std::string Runtime::InstalledLinuxSystem() { return ""; }
std::string Runtime::Template() { return ""; }
base::Result<std::string> Runtime::TemplateSystem() { return Template(); }
std::vector<std::string> Runtime::AbandonedSystems() { return {}; }
std::string Runtime::AbandonedEnvironmentSystem() { return {}; }
base::Error Runtime::SetAsideAbandonedEnvironment(const base::Context&) {
  return base::Error::New("没有需要保留的旧 Ubuntu 环境");
}
base::Error Runtime::ValidateGuestProfile(std::string_view, const json::Value&) { return {}; }
base::Error Runtime::PrepareGuestProfile(std::string_view, const json::Value&) { return {}; }
base::Error Runtime::BeginGuestInstall(const GuestInstallStart&) { return {}; }
base::Error Runtime::GuestInstall(const base::Context& ctx, const GuestInstallStart&) {
  return StartEnvironmentDisk(ctx, {true, false});
}
base::Error Runtime::HookStartEnv(const base::Context& ctx) {
  return StartEnvironmentDisk(ctx, {true, false});
}
GuestUpdate Runtime::GuestUpdateState() { return {}; }

namespace {
// Shared by every service that has no runtime, so it is attached to none.
class SharedAbsentRuntime final : public Runtime {
 public:
  void Attach(Host&) override {}
};
}  // namespace

std::shared_ptr<Runtime> AbsentRuntime() {
  static const std::shared_ptr<Runtime> absent = std::make_shared<SharedAbsentRuntime>();
  return absent;
}

Runtime& Runtime::Absent() { return *AbsentRuntime(); }

bool StorageRecoveryRoute(std::string_view method, std::string_view path) {
  if (!StartsWith(path, "/api/")) return true;
  if (StartsWith(path, "/api/account/") || StartsWith(path, "/api/diagnostics")) return true;
  static constexpr std::string_view kAlways[] = {
      "/api/launch",
      "/api/account",
      "/api/handoff",
      "/api/session",
      "/api/remote/manifest",
      "/api/environment/storage/recover",
      "/api/environment/device-reset/execute",
      "/api/environment/device-reset/preview",
  };
  for (std::string_view p : kAlways)
    if (path == p) return true;
  if (method != "GET") return false;
  if (StartsWith(path, "/api/agent/jobs/")) return true;
  static constexpr std::string_view kRead[] = {
      "/api/proxy",
      "/api/status",
      "/api/settings",
      "/api/favorites",
      "/api/appearance",
      "/api/agent/routes",
      "/api/environment/storage",
      "/api/environment/device-reset",
      "/api/environment/initialization",
  };
  for (std::string_view p : kRead)
    if (path == p) return true;
  return false;
}

}  // namespace tolv::guest::environment
