#include "internal/guest/environment/local_runtime.h"
#include "internal/guest/environment/versions.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "internal/browser/browser/guest_api.h"
#include "internal/guest/containerenv/containerenv.h"
#include "internal/guest/environment/attach.h"
#include "internal/guest/environment/reconcile.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/storage_lock.h"
#include "internal/guest/environment/storage_move.h"
#include "internal/guest/guestlink/link.h"
#include "internal/guest/guestos/guest_install.h"
#include "internal/guest/guestos/guestos.h"
#include "internal/foundation/hosttransport/hosttransport.h"
#include "internal/guest/environment/setup_progress.h"
#include "internal/foundation/platform/host_probes.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/guest/hostimage/hostimage.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/vm/vuvu/vuvu.h"

namespace tolv::guest::environment {


namespace {

base::Error NotRunningError() { return base::Error::New("environment is not running"); }

// The request's options: none when it gave none, else its guest_profile
// object read strictly.
base::Error RequestedOptions(const json::Value& value, guestprofile::Options& out,
                             bool& requested) {
  requested = !value.is_null();
  if (!requested) return {};
  auto text = json::Write(value);
  if (!text) return text.error();
  if (base::Error err = json::DecodeStrict(*text, out)) {
    return base::WithCause("客机创建配置格式无效", err);
  }
  return {};
}

}  // namespace

class LocalRuntime::Place : public guestlink::Place {
 public:
  explicit Place(LocalRuntime& rt) : rt_(rt) {}
  std::string InstanceDir() override { return rt_.GuestInstanceDir(); }
  base::Context LifetimeContext() override { return rt_.host_->LifetimeContext(); }
  std::string SSHTarget() override { return rt_.GuestSSHTarget(); }

 private:
  LocalRuntime& rt_;
};

LocalRuntime::LocalRuntime(LocalRuntimeOptions options) : options_(std::move(options)) {}

LocalRuntime::~LocalRuntime() {
  monitor_.reset();
  browser_.reset();
  link_.reset();
}

void LocalRuntime::Attach(Host& host) {
  Runtime::Attach(host);
  timing_ = std::make_unique<MonitorTimingLog>(host.Profile() + "/logs", options_.timing_clock);
  monitor_ = std::make_unique<EnvironmentMonitor>(
      host, *this, *timing_, [this](const std::string& token) -> base::Error {
        browser::browser::GuestAPI* client = Link() != nullptr ? Controller() : nullptr;
        if (client == nullptr) return base::Error::New("environment is not running");
        return CheckEnvironmentHealth(*client, host_->LifetimeContext(), token);
      });
  network_monitor_ = std::make_unique<NetworkMonitor>(host, *timing_);
}

void LocalRuntime::TouchDesktopOnboarding() { lease_.Touch(); }
void LocalRuntime::ReleaseDesktopOnboarding() { lease_.Release(); }
void LocalRuntime::ClaimDesktopOnboarding() { lease_.Claim(); }
void LocalRuntime::ClearDesktopOnboarding() { lease_.Clear(); }
bool LocalRuntime::DesktopOnboardingLeaseActive() { return lease_.Active(); }

bool LocalRuntime::DesktopOnboardingActive() {
  if (host_ == nullptr || !lease_.Active()) return false;
  base::Error err;
  const InitializationState state = ReadInitializationStateOf(*host_, *this, true, &err);
  return !err && state.required;
}

MonitorPass LocalRuntime::EnvironmentMonitorPass() {
  if (!monitor_) return {};
  return [this](const base::Context& ctx) { monitor_->Tick(ctx); };
}

MonitorPass LocalRuntime::NetworkMonitorTick() {
  if (!network_monitor_) return {};
  return [this](const base::Context& ctx) { network_monitor_->Tick(ctx); };
}

base::Error LocalRuntime::StopEnvironment(const base::Context&) {
  if (host_ == nullptr) return Runtime::StopEnvironment(base::Context::Background());
  // The shared guest session belongs to the environment that stops.
  CloseGuestSession();
  {
    std::lock_guard lock(guest_mu_);
    guest_update_ = {};
    ++guest_update_generation_;
  }
  return environment::StopEnvironment(*host_, *this, options_.commands);
}

base::Error LocalRuntime::UpgradeEnvironmentTools(const base::Context& ctx) {
  if (host_ == nullptr) return Runtime::UpgradeEnvironmentTools(ctx);
  return environment::UpgradeEnvironmentTools(*host_, *this, ctx, options_.commands);
}

base::Error LocalRuntime::SynchronizeEnvironment(const base::Context& ctx) {
  if (host_ == nullptr) return Runtime::SynchronizeEnvironment(ctx);
  return environment::UpdateEnvironment(*host_, *this, ctx, options_.commands);
}

base::Error LocalRuntime::StartEnvironmentDisk(const base::Context& ctx,
                                               const StartOptions& options) {
  if (host_ == nullptr) return Runtime::StartEnvironmentDisk(ctx, options);
  return environment::StartEnvironmentDisk(*host_, *this, ctx, options.allow_offline, options.reset_disk,
                                           options_.commands);
}

base::Result<Config> LocalRuntime::CurrentConfig() {
  if (host_ == nullptr) return Config{};
  std::optional<base::Result<Config>> loaded = host_->LoadConfig();
  if (!loaded) return Config{};
  return std::move(*loaded);
}

base::Result<SavedProfile> LocalRuntime::Proposed(const SettingsProposal& proposal) {
  auto current = CurrentConfig();
  if (!current) return base::Fail(current.error());
  Host* host = host_;
  return environment::ProposedSettings(
      host ? host->Profile() : std::string(), proposal, *current,
      [host](const Config& c) { return host ? host->ValidateConfig(c) : AbsentConfigValidator(c); });
}

ApplySeams LocalRuntime::Seams() {
  ApplySeams seams;
  seams.prober = options_.location_prober;
  seams.set_browser_home = [this](const base::Context& ctx, const std::string& token,
                                  const std::string& url) -> base::Error {
    browser::browser::GuestAPI* client = Link() != nullptr ? Controller() : nullptr;
    if (client == nullptr) return base::Error::New("environment is not running");
    return browser::browser::SetBrowserHome(*client, ctx, token, url);
  };
  return seams;
}

bool LocalRuntime::HasSettings() { return host_ != nullptr && host_->LoadConfig().has_value(); }

base::Result<Settings> LocalRuntime::SettingsView(const Preferences& preferences) {
  auto current = CurrentConfig();
  if (!current) return base::Fail(current.error());
  return environment::SettingsView(SavedProfile{*current, preferences});
}

base::Result<Preferences> LocalRuntime::ProposedSettings(const std::string&,
                                                         const SettingsProposal& proposal) {
  auto saved = Proposed(proposal);
  if (!saved) return base::Fail(saved.error());
  return saved->preferences;
}

base::Error LocalRuntime::ApplyWithOptions(const base::Context& ctx,
                                           const SettingsProposal& proposal, bool verify_new_exit) {
  if (host_ == nullptr) return Runtime::ApplyWithOptions(ctx, proposal, verify_new_exit);
  auto saved = Proposed(proposal);
  if (!saved) return saved.error();
  return environment::ApplyWithOptions(*host_, *this, ctx, verify_new_exit,
                                       proposal.save_static_draft, std::move(*saved), Seams());
}

base::Error LocalRuntime::RestoreEnvironment(const base::Context& ctx, const SavedProfile& profile) {
  if (host_ == nullptr) return Runtime::RestoreEnvironment(ctx, profile);
  return environment::RestoreEnvironment(*host_, *this, ctx, profile, Seams());
}

bool LocalRuntime::NeedsBootstrapPreflight(const SettingsProposal& proposal) {
  if (host_ == nullptr) return false;
  auto current = CurrentConfig();
  auto saved = Proposed(proposal);
  return current && saved && host_->NeedsBootstrapPreflight(*current, saved->config);
}

LocationProbe LocalRuntime::ProbeCandidateLocation(const base::Context& ctx,
                                                   const SettingsProposal& proposal) {
  if (host_ == nullptr) return Runtime::ProbeCandidateLocation(ctx, proposal);
  auto current = CurrentConfig();
  auto saved = current ? Proposed(proposal) : base::Result<SavedProfile>(base::Fail(current.error()));
  if (!saved) {
    LocationProbe probe;
    probe.error = saved.error();
    return probe;
  }
  KeepFixedFields(*current, saved->config);
  const LocationProber prober =
      options_.location_prober ? options_.location_prober : HostLocationProber(*host_);
  return environment::ProbeCandidateLocation(*host_, ctx, *current, *saved, prober);
}

base::Error LocalRuntime::AttachGuest(const base::Context&) {
  guestlink::Link* link = Link();
  if (link == nullptr) return Runtime::AttachGuest(base::Context::Background());
  AttachSeams seams;
  seams.snapshot_script = link->GuestConnectionSnapshotScript();
  seams.browser = Controller();
  seams.store_findings = [this](const GuestConnection& found) {
    std::lock_guard lock(guest_mu_);
    guest_update_.required = GuestComponentsUnavailable(found.finding);
    guest_update_.error = found.finding ? found.finding.message() : std::string();
    ++guest_update_generation_;
  };
  return AttachEnvironment(*host_, *this, seams);
}

GuestUpdate LocalRuntime::GuestUpdateState() {
  std::lock_guard lock(guest_mu_);
  return guest_update_;
}

namespace {
constexpr auto kContainerStateLimit = std::chrono::seconds(3);
}  // namespace

bool LocalRuntime::VMRunning(const base::Context&) {
  if (host_ == nullptr) return false;
  const std::string& profile = host_->Profile();
  if (ContainerConfigured()) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kContainerStateLimit);
    auto state = ContainerStateOf(ctx);
    cancel();
    return state && state->running;
  }
  return VMAlive(profile, EnvironmentDir(profile));
}

bool LocalRuntime::EnvironmentPrepared() {
  if (host_ == nullptr) return false;
  if (ContainerConfigured()) {
    auto [ctx, cancel] = base::WithTimeout(host_->LifetimeContext(), kContainerStateLimit);
    auto state = ContainerStateOf(ctx);
    cancel();
    return state && !state->id.empty();
  }
  return VuvuEnvironmentPrepared(host_->Profile());
}

bool LocalRuntime::InstanceReady(const std::string& instance_dir) {
  return VuvuInstanceReady(instance_dir);
}

guestlink::Link* LocalRuntime::Link() {
  if (host_ == nullptr) return nullptr;
  std::call_once(link_once_, [this] {
    place_ = std::make_unique<Place>(*this);
    guestlink::LinkOptions o;
    o.ssh_program = options_.ssh_program;
    Host* host = host_;
    o.managed_host = [host] { return host->IsManagedHost(); };
    link_ = std::make_unique<guestlink::Link>(*place_, host_->Profile(), std::move(o));
    guestlink::Link* made = link_.get();
    browser_ = std::make_unique<browser::browser::GuestAPI>([made]() -> base::Result<proc::Command> {
      return made->SSH(false, {"-W", std::string(browser::browser::kControllerAddress), made->SSHTarget()});
    });
  });
  return link_.get();
}

browser::browser::GuestAPI* LocalRuntime::Controller() {
  if (host_ != nullptr) {
    if (browser::browser::GuestAPI* service = host_->BrowserClient()) return service;
  }
  return browser_.get();
}

std::string LocalRuntime::GuestInstanceDir() { return environment::InstanceDir(host_->Profile()); }

std::string LocalRuntime::GuestSSHTarget() {
  const std::string& profile = host_->Profile();
  if (ContainerConfigured()) return "tolv-container";
  return "vuvu-" + InstanceName(profile, EnvironmentDir(profile));
}

base::Result<ContainerState> LocalRuntime::ContainerStateOf(const base::Context& ctx) {
  if (host_ == nullptr) return Runtime::ContainerStateOf(ctx);
  containerenv::Options o;
  Host* host = host_;
  o.managed_host = [host] { return host->IsManagedHost(); };
  o.environment_dir = EnvironmentDir(host_->Profile());
  auto rt = containerenv::Runtime::Load(host_->Profile(), std::move(o));
  if (!rt) return base::Fail(rt.error());
  auto state = rt->StateOf(ctx);
  if (!state) return base::Fail(state.error());
  ContainerState out;
  out.running = state->running;
  out.id = state->container_id;
  out.pid = state->pid;
  return out;
}

base::Result<std::string> LocalRuntime::Guest(const base::Context& ctx, const std::string& script) {
  guestlink::Link* link = Link();
  if (link == nullptr) return base::Fail(NotRunningError());
  return link->GuestScript(ctx, script);
}

base::Result<std::string> LocalRuntime::GuestControl(const base::Context& ctx,
                                                     const std::string& script,
                                                     const std::string& source) {
  guestlink::Link* link = Link();
  if (link == nullptr) return base::Fail(NotRunningError());
  return link->GuestControl(ctx, script, source);
}

GuestOutput LocalRuntime::GuestInput(const base::Context& ctx, const std::string& command,
                                     std::string_view input, int64_t limit) {
  GuestOutput result;
  guestlink::Link* link = Link();
  if (link == nullptr) {
    result.error = NotRunningError();
    return result;
  }
  guestlink::ScriptOutput out = link->QuickInput(ctx, command, input, limit);
  result.out = std::move(out.out);
  result.err = std::move(out.err);
  result.error = std::move(out.error);
  return result;
}

base::Result<std::string> LocalRuntime::SSHTarget() {
  guestlink::Link* link = Link();
  if (link == nullptr) return base::Fail(NotRunningError());
  return link->SSHTarget();
}

base::Result<proc::Command> LocalRuntime::SSHCommand(const std::vector<std::string>& args) {
  guestlink::Link* link = Link();
  if (link == nullptr) return base::Fail(NotRunningError());
  return link->SSH(false, args);
}

base::Result<proc::Command> LocalRuntime::SSHCommandWithForwarding(
    const std::vector<std::string>& args) {
  guestlink::Link* link = Link();
  if (link == nullptr) return base::Fail(NotRunningError());
  return link->SSH(true, args);
}

std::string LocalRuntime::WrapAsWorkUser(const std::string& line) {
  guestlink::Link* link = Link();
  return link == nullptr ? line : link->WrapAsWorkUser(line);
}

void LocalRuntime::CloseGuestSession() {
  if (guestlink::Link* link = Link()) link->CloseSession();
}

base::Error LocalRuntime::ValidateGuestProfile(std::string_view, const json::Value& guest_profile) {
  guestprofile::Options options;
  bool requested = false;
  if (base::Error err = RequestedOptions(guest_profile, options, requested)) return err;
  if (base::Error err = guestprofile::Validate(options)) return err;
  return guestprofile::ValidatePlatform(options, "linux");
}

base::Error LocalRuntime::PrepareGuestProfile(std::string_view, const json::Value& guest_profile) {
  if (host_ == nullptr) return {};
  guestprofile::Options options;
  bool requested = false;
  if (base::Error err = RequestedOptions(guest_profile, options, requested)) return err;
  if (base::Error err = guestprofile::Validate(options)) return err;
  if (base::Error err = guestprofile::ValidatePlatform(options, "linux")) return err;
  const std::string& profile = host_->Profile();
  std::optional<guestprofile::Profile> stored;
  if (base::Error err = guestprofile::Load(profile, stored)) return err;
  if (stored) {
    if (requested && !guestprofile::Matches(options, stored->options())) {
      return base::Error::New("创建配置已保存，请继续原安装；已有账户和磁盘不会被改名");
    }
    return {};
  }
  if (EnvironmentPrepared()) {
    if (requested) return base::Error::New("已有环境不能直接更换创建配置，请创建独立环境");
    return {};
  }
  if (options.gpu_backend == "virgl") {
    if (base::Error err = vm::CheckVirGLHost()) return err;
  }
  auto created = guestprofile::Create(profile, options);
  if (!created) return created.error();
  return {};
}


// ---- Storage, records and instance --------------------------------------------------


base::Error LocalRuntime::RecoverStorage(const base::Context& ctx, const std::string& profile) {
  return environment::RecoverStorage(ctx, profile, nullptr);
}

StorageRecovery LocalRuntime::StorageRecoveryStatus() { return {}; }

base::Error LocalRuntime::CacheDeletedStorage() {
  if (!host_ || !host_->FullMode() || ContainerConfigured()) return {};
  LocationRead read = GetStorageLocation(host_->Profile());
  host_->NoteDeletedStorage(read.error);
  if (read.error && !base::Is(read.error, ErrStorageDeleted())) return read.error;
  return {};
}

base::Error LocalRuntime::PrepareEnvironment(const base::Context& /*ctx*/) {
  if (!host_) return {};
  return environment::PrepareEnvironment(*host_);
}

bool LocalRuntime::ContainerConfigured() {
  return host_ && environment::ContainerConfigured(host_->Profile());
}

std::string LocalRuntime::EnvironmentDir(const std::string& profile) {
  return environment::EnvironmentDir(profile);
}

std::string LocalRuntime::EnvironmentIdentityDir(const std::string& profile) {
  return environment::EnvironmentIdentityDir(profile);
}

std::string LocalRuntime::InstanceName(const std::string& profile,
                                       const std::string& environment_dir) {
  return environment::InstanceName(profile, environment_dir);
}

std::string LocalRuntime::InstanceJobID(const std::string& state_dir, const std::string& instance) {
  return environment::InstanceJobID(state_dir, instance);
}

base::Error LocalRuntime::RequestJobStop(const std::string& profile, const std::string& job_id) {
  return environment::RequestJobStop(profile, job_id);
}

// ---- Guest installation ---------------------------------------------------------

base::Error InstallationState::Load(const std::string& profile) {
  auto record = guestos::LoadInstallation(profile);
  std::lock_guard lock(mu_);
  system_.clear();
  if (!record) return record.error();
  if (*record) system_ = (*record)->system;
  return {};
}

std::string InstallationState::System() {
  std::lock_guard lock(mu_);
  return system_;
}

std::string BoundLinuxSystem(const std::string& profile) {
  auto system = guestos::LinuxSystem(profile + "/state");
  return system ? *system : "";
}

std::vector<std::string> AbandonedSystemsOf(const std::string& profile) {
  std::string system = hostimage::AbandonedEnvironment(profile + "/state");
  if (system.empty()) return {};
  return {system};
}

std::string LocalRuntime::AbandonedEnvironmentSystem() {
  if (host_ == nullptr) return {};
  std::string system = hostimage::AbandonedEnvironment(host_->Profile() + "/state");
  if (!system.empty()) return system;
  const std::string recorded = installation_.System();
  if (recorded == "ubuntu-22.04" || recorded == "ubuntu-24.04") return recorded;
  return {};
}

base::Result<std::string> MoveAbandonedEnvironmentAside(const std::string& profile,
                                                        const std::string& system,
                                                        const std::string& instance,
                                                        int64_t unix_ns) {
  const std::string state = profile + "/state";
  const std::string aside =
      state + "/set-aside/" + system + "-" + hostimage::detail::SetAsideStamp(unix_ns);
  std::vector<std::pair<std::string, std::string>> moves = {
      {state + "/guest-media/host-system.yaml", aside + "/host-system.yaml"},
      {state + "/guest-media/host-system-source.json", aside + "/host-system-source.json"},
      {profile + "/guest-install.json", aside + "/guest-install.json"},
  };
  if (DIR* d = ::opendir(profile.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("guest-install-media-", 0) == 0)
        moves.emplace_back(profile + "/" + name, aside + "/" + name);
    }
    ::closedir(d);
  }
  if (!instance.empty()) moves.emplace_back(state + "/vuvu/" + instance, aside + "/vuvu-" + instance);

  if (base::Error err = platform::EnsurePrivateDir(state + "/set-aside")) return base::Fail(err);
  if (base::Error err = platform::EnsurePrivateDir(aside)) return base::Fail(err);
  std::vector<std::pair<std::string, std::string>> done;
  for (const auto& [from, to] : moves) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      const int e = errno;
      for (auto it = done.rbegin(); it != done.rend(); ++it)
        (void)::rename(it->second.c_str(), it->first.c_str());
      (void)::rmdir(aside.c_str());
      return base::Fail(base::PathErr("lstat", from, e));
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const int e = errno;
      for (auto it = done.rbegin(); it != done.rend(); ++it)
        (void)::rename(it->second.c_str(), it->first.c_str());
      (void)::rmdir(aside.c_str());
      return base::Fail(base::PathErr("rename", from, e));
    }
    done.emplace_back(from, to);
  }
  return aside;
}

base::Error LocalRuntime::SetAsideAbandonedEnvironment(const base::Context& ctx) {
  if (host_ == nullptr) return Runtime::SetAsideAbandonedEnvironment(ctx);
  const std::string system = AbandonedEnvironmentSystem();
  if (system.empty()) return Runtime::SetAsideAbandonedEnvironment(ctx);
  if (base::Error err = StopEnvironment(ctx)) return err;
  const std::string profile = host_->Profile();
  const std::string instance = InstanceName(profile, EnvironmentDir(profile));
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto aside = MoveAbandonedEnvironmentAside(profile, system, instance, now);
  if (!aside) return aside.error();
  return installation_.Load(profile);
}

base::Error LocalRuntime::LoadInstallation(const std::string& profile) {
  return installation_.Load(profile);
}

std::string LocalRuntime::InstalledLinuxSystem() { return installation_.System(); }

std::string LocalRuntime::Template() { return host_ ? BoundLinuxSystem(host_->Profile()) : ""; }

base::Result<std::string> LocalRuntime::TemplateSystem() {
  if (host_ == nullptr) return std::string();
  return guestos::LinuxSystem(host_->Profile() + "/state");
}

std::vector<std::string> LocalRuntime::AbandonedSystems() {
  return host_ ? AbandonedSystemsOf(host_->Profile()) : std::vector<std::string>{};
}

namespace {

// The job's output as a stream.
class ExecutionWriter : public base::Writer {
 public:
  explicit ExecutionWriter(std::shared_ptr<jobs::Execution> exec) : exec_(std::move(exec)) {}
  base::Error Write(std::string_view data) override {
    if (exec_) exec_->Write(data);
    return {};
  }

 private:
  std::shared_ptr<jobs::Execution> exec_;
};

}  // namespace

base::Error RunGuestInstall(Runtime& rt, Host& host, const base::Context& ctx,
                            const GuestInstallStart& start, GuestInstallSeams seams) {
  std::shared_ptr<jobs::Execution> exec = host.CurrentExecution();
  ExecutionWriter out(exec);
  guestos::GuestInstallRequest req{host.Profile(), start.system, start.media, start.sha256,
                                   start.editor_terms};
  guestos::GuestInstallHooks hooks;
  hooks.progress = [exec](jobs::SetupProgress p) {
    if (exec) SetSetupProgress(*exec, std::move(p));
  };
  hooks.out = &out;
  Host* h = &host;
  hooks.configure = [h](const base::Context& c) { return h->RequireInstallConfiguration(c); };
  const std::string profile = host.Profile();
  hooks.acquire_storage = [profile]() -> base::Result<std::any> {
    auto use = AcquireStorageUse(profile);
    if (!use) return base::Fail(use.error());
    return std::any(std::make_shared<StorageUse>(std::move(*use)));
  };
  hooks.free_gib = seams.free_gib ? std::move(seams.free_gib)
                                  : [](const std::string& path) { return platform::FreeGiB(path); };
  hooks.transport = seams.transport ? std::move(seams.transport) : hosttransport::NewTransport();
  Runtime* r = &rt;
  hooks.prepare_environment = [r, start](const base::Context& c) {
    if (base::Error err = r->PrepareGuestProfile(start.system, start.guest_profile)) return err;
    return r->PrepareEnvironment(c);
  };
  hooks.start_environment_disk = [r](const base::Context& c) {
    return r->StartEnvironmentDisk(c, {true, false});
  };
  hooks.display_name = [](const std::string& s) { return std::string(GuestSystemDisplayName(s)); };
  return guestos::beginGuestInstall(ctx, req, hooks);
}

base::Error LocalRuntime::GuestInstall(const base::Context& ctx, const GuestInstallStart& start) {
  if (!host_) return base::Error::New("environment runtime is not attached");
  return RunGuestInstall(*this, *host_, ctx, start);
}

}  // namespace tolv::guest::environment
