// The full-mode parts of the service's lifetime: the neighbours and their
// absent forms, the job slot's view of the service, the seven monitors and
// the full close.
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "internal/browser/browser/area.h"
#include "internal/desktop/appearance/guest_theme.h"
#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/desktop/display/displays.h"
#include "internal/agents/conversations/area.h"
#include "internal/foundation/base/panic.h"
#include "internal/foundation/base/text.h"
#include "internal/hosts/controller/control_files.h"
#include "internal/guest/environment/setup_progress.h"
#include "internal/guest/environment/storage_location.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/web/mux.h"  // the Server constructor needs it complete
#include "internal/network/proxy/install.h"
#include "internal/service/workbench/managed_host.h"
#include "internal/service/workbench/monitors.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/desktop/desktopapps/ops.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/tools/hosttools/hosttools.h"
#include "internal/files/projects/area.h"
#include "internal/files/projects/install.h"
#include "internal/network/safety/run_cancels.h"
#include "internal/network/safety/vm_definition.h"
#include "internal/foundation/keepawake/controller.h"
#include "internal/network/netsettings/netsettings.h"
#include "internal/network/proxy/binding_watch.h"
#include "internal/agents/terminals/host_cli.h"
#include "internal/service/workbench/server.h"
#include "internal/service/workbench/service.h"
#include "internal/accounts/tokenusage/install.h"

namespace tolv::service::workbench {

// ---- The job slot's view of the service ---------------------------------------

class ServerJobService final : public jobs::Service {
 public:
  explicit ServerJobService(Server& s) : s_(s) {}

  std::mutex& StateLock() override { return s_.mu; }
  std::mutex& OperationLock() override { return s_.op; }
  bool ClosingLocked() override { return s_.ClosingLocked(); }
  std::string StorageRecoveryErrorLocked() override {
    if (!s_.storage_recovery_error.empty()) return s_.storage_recovery_error;
    return {};
  }
  uint64_t NetworkPauseVersionLocked() override { return s_.Gate().PauseVersionLocked(); }
  base::Error SaveNetworkIntentUnpausedLocked() override {
    return s_.Gate().SaveNetworkIntentLocked(false);
  }
  void CancelSafetyObservationLocked() override {
    std::shared_ptr<network::safety::RunCancels> runs = s_.registry.Find<network::safety::RunCancels>();
    if (runs && runs->monitor) runs->monitor();
  }
  void ReleaseOnboardingLeaseLocked() override { s_.Runtime().ReleaseDesktopOnboarding(); }
  bool VMEnvironmentUnprepared() override {
    guest::environment::Runtime& rt = s_.Runtime();
    return !rt.ContainerConfigured() && !rt.EnvironmentPrepared();
  }
  void CloseProxyGate(std::string_view reason) override { (void)s_.Gate().CloseProxyGate(reason); }
  base::Error LockAccount() override {
    std::shared_ptr<Account> account = s_.registry.Find<Account>();
    return account ? account->LockAccess(true) : base::Error{};
  }
  base::Context LifetimeContext() override { return s_.LifetimeContext(); }

 private:
  Server& s_;
};

// ---- The runtime's view of the service -------------------------------------------

class ServerRuntimeHost final : public guest::environment::Host {
 public:
  explicit ServerRuntimeHost(Server& s) : s_(s) {}
  const std::string& Profile() const override { return s_.profile; }
  const std::string& ConfigPath() const override { return s_.config_path; }
  base::Context LifetimeContext() override { return s_.LifetimeContext(); }
  std::mutex& OperationLock() override { return s_.op; }
  bool JobBusy() override { return s_.Jobs().Busy(); }
  void SetReady(bool ready, const guest::environment::GuestCredentials& credentials) override {
    std::vector<serviceapi::StepFunc> steps;
    {
      std::lock_guard lock(s_.mu);
      s_.ready = ready;
      s_.credentials = ready ? credentials : guest::environment::GuestCredentials{};
      if (ready) steps = s_.added_ready_steps;
    }
    // The attach step: what the areas added follows the environment being
    // ready.
    for (const serviceapi::StepFunc& step : steps) step();
    // Attached: both displays hide unless somebody watches them, and the
    // guest takes the workbench's light or dark look.
    if (auto displays = s_.registry.Find<desktop::display::Displays>(); ready && displays)
      displays->BackgroundViews();
    if (auto theme = s_.registry.Find<desktop::appearance::GuestTheme>(); ready && theme) {
      const std::string variant = desktop::appearance::ResolvedGuestTheme(s_.profile);
      if (!variant.empty()) theme->ApplyGuestThemeAsync(variant);
    }
  }
  bool Ready() override {
    std::lock_guard lock(s_.mu);
    return s_.ready;
  }
  guest::environment::GuestCredentials Credentials() override {
    std::lock_guard lock(s_.mu);
    return s_.credentials;
  }
  std::shared_ptr<jobs::Execution> CurrentExecution() override { return s_.Jobs().Active(); }
  bool IsManagedHost() override { return workbench::IsManagedHost(s_); }
  browser::browser::GuestAPI* BrowserClient() override {
    std::shared_ptr<browser::browser::Area> area = s_.registry.Find<browser::browser::Area>();
    return area ? &area->Client() : nullptr;
  }
  base::Error FailStorageRecovery(const base::Error& err) override {
    s_.FailStorageRecovery(err);
    return err;
  }
  void ClearStorageRecovery() override { s_.ClearStorageRecovery(); }
  void NoteDeletedStorage(const base::Error& err) override { s_.NoteDeletedStorage(err); }
  base::Result<std::vector<std::string>> ProjectPaths() override { return s_.Projects().Paths(); }
  void RestoreProjectShares() override { s_.Projects().RestoreShares(); }
  void CloseProjectShares() override { s_.Projects().CloseShares(); }
  std::string GuestTheme() override { return desktop::appearance::ResolvedGuestTheme(s_.profile); }
  void ResetViewDemands() override {
    if (auto displays = s_.registry.Find<desktop::display::Displays>()) displays->ResetViews();
    // A start changes the desktops: the next state read probes the guest.
    if (auto desktops = s_.registry.Find<desktop::claudedesktop::Desktops>())
      desktops->DesktopStatus().Invalidate();
  }
  guest::environment::Preferences PreferencesCopy() override {
    std::lock_guard lock(s_.mu);
    return s_.preferences;
  }
  void StorePreferences(const guest::environment::Preferences& preferences) override {
    std::lock_guard lock(s_.mu);
    s_.preferences = preferences;
  }
  bool FullMode() override { return !s_.client_only; }
  // The keep-awake controller, once its area has installed itself.
  base::Error LoadAgentAwake() override {
    std::shared_ptr<keepawake::agentAwakeController> c = s_.AgentAwake();
    return c ? c->loadAgentAwake() : base::Error{};
  }
  void StopAgentAwake(bool restart) override {
    if (std::shared_ptr<keepawake::agentAwakeController> c = s_.AgentAwake()) c->stopAgentAwake(restart);
  }
  base::Error RequireInstallConfiguration(const base::Context&) override {
    // A network without a loader leaves the default configuration, with
    // nothing to require; a managed host's egress is always there.
    auto config = s_.Network().Load(s_.config_path);
    if (!config) return {};
    if (!*config) return config->error();
    if (workbench::IsManagedHost(s_)) return {};
    return s_.Network().RequireManagedProxy(**config, s_.profile);
  }
  uint64_t NetworkPauseVersion() override { return s_.Gate().PauseVersion(); }
  base::Error ResumeNetworkIntentAt(uint64_t pause_version) override {
    return s_.Gate().ResumeNetworkIntentAt(pause_version);
  }
  bool NetworkPaused() override { return s_.Gate().NetworkPaused(); }
  std::optional<base::Result<guest::environment::NetworkConfig>> LoadNetworkConfig() override {
    return s_.Network().Load(s_.config_path);
  }
  base::Error RequireManagedProxy(const guest::environment::NetworkConfig& config) override {
    if (workbench::IsManagedHost(s_)) return {};
    return s_.Network().RequireManagedProxy(config, s_.profile);
  }
  // The proxy core applied again through the proxy settings when it does
  // not run what config.json says; without the settings or a loader there
  // is no store to match.
  base::Error EnsureProxyApplied(const base::Context& ctx,
                                 const guest::environment::NetworkConfig&) override {
    std::shared_ptr<network::proxy::ProxySettings> settings = s_.registry.Find<network::proxy::ProxySettings>();
    if (!settings) return {};
    auto config = s_.Network().LoadConfig(s_.config_path);
    if (!config) return {};
    if (!*config) return config->error();
    return s_.ProxyCore().EnsureApplied(ctx, **config, *settings->service);
  }
  base::Error RequireStorageReady() override { return s_.RequireStorageReady(); }
  bool TransferShareCurrent() override { return network::safety::TransferShareCurrent(s_.Runtime(), s_.profile); }
  std::optional<base::Result<guest::environment::Config>> LoadConfig() override {
    return s_.Network().LoadConfig(s_.config_path);
  }
  base::Error ValidateConfig(const guest::environment::Config& config) override {
    return s_.Network().ValidateConfig(config);
  }
  // config.json, with the exit policy recorded for the store's selected
  // node.
  base::Error SaveExitPolicyConfig(const guest::environment::Config& config) override {
    return s_.Network().SaveExitPolicyConfig(s_.profile, s_.config_path, config);
  }
  bool NeedsBootstrapPreflight(const guest::environment::Config& current,
                               const guest::environment::Config& proposed) override {
    return s_.Network().NeedsBootstrapPreflight(s_.profile, current, proposed);
  }
  base::Result<CandidateCore> StartCandidateCore(const base::Context& ctx,
                                                 const guest::environment::Config& proposed) override {
    return s_.Network().StartCandidateCore(ctx, s_.profile, proposed);
  }
  base::Error ReapplyProxyDNS(const base::Context& ctx,
                              const guest::environment::Config& proposed) override {
    return s_.Network().ReapplyProxyDNS(ctx, s_.profile, proposed, [this](std::string_view text) {
      if (std::shared_ptr<jobs::Execution> job = s_.Jobs().Active()) job->Message(text);
    });
  }
  // The gate snapshot and the completion of a location probe, through the
  // service's network state; without one there is no gate.
  base::Result<std::optional<guest::environment::GateStatus>> LocationProbeGate() override {
    if (!s_.network_state) return Host::LocationProbeGate();
    return s_.network_state->LocationProbeGateStatus(s_.LifetimeContext());
  }
  base::Error FinishLocationProbe(const base::Context& ctx, const guest::environment::GateStatus& gate,
                                  const base::Error& measurement,
                                  const guest::environment::Config& proposed,
                                  const std::string& location) override {
    if (!s_.network_state) return {};
    return s_.network_state->FinishConfigProbe(ctx, gate, measurement, proposed, location);
  }
  base::Error SaveDNSOptions(const guest::environment::DNSOptions& options) override {
    return s_.Network().SaveDNSOptions(s_.config_path, options);
  }
  std::pair<std::string, base::Error> ProbeLocation(const base::Context& ctx,
                                                    const guest::environment::Config& config,
                                                    bool ipinfo_fallback) override {
    return s_.Network().ProbeLocation(ctx, config, ipinfo_fallback);
  }
  ExitVerdict BindAndEvaluateExit(guest::environment::ExitPolicy& policy,
                                  const std::string& location) override {
    return s_.Network().BindAndEvaluateExit(policy, location);
  }
  ExitVerdict CheckExitAddress(const std::string& ip) override {
    return s_.Network().CheckExitAddress(ip);
  }
  // The start's exit probe through the network's location probe, with the
  // configuration of config.json; without a loader, the absent form.
  StartProbe ProbeStartExit(const base::Context& ctx, bool ipinfo_fallback) override {
    auto config = s_.Network().LoadConfig(s_.config_path);
    if (!config) return Host::ProbeStartExit(ctx, ipinfo_fallback);
    if (!*config) return {"", {}, config->error()};
    auto [location, err] = s_.Network().ProbeLocation(ctx, **config, ipinfo_fallback);
    return {std::move(location), std::move(err), {}};
  }
  // The policy of config.json completed from the location, saved when that
  // changed it.
  base::Error BindExitPolicy(const std::string& location) override {
    auto config = s_.Network().LoadConfig(s_.config_path);
    if (!config) return {};
    if (!*config) return config->error();
    guest::environment::Config next = **config;
    (void)s_.Network().BindAndEvaluateExit(next.exit_policy, location);
    if (next.exit_policy == (*config)->exit_policy) return {};
    // Against the applied managed proxy the policy is recorded for the
    // store's selected node too; otherwise config.json alone holds it.
    guest::environment::NetworkConfig facts;
    facts.managed_host = next.managed_host;
    facts.proxy_url = next.proxy_url;
    facts.proxy_revision = next.proxy_revision;
    if (!workbench::IsManagedHost(s_) && !s_.Network().RequireManagedProxy(facts, s_.profile))
      return s_.Network().SaveExitPolicyConfig(s_.profile, s_.config_path, next);
    return s_.Network().SaveConfig(s_.config_path, next);
  }
  std::string EvaluateExit(const std::string& location) override {
    auto config = s_.Network().LoadConfig(s_.config_path);
    if (!config || !*config) return Host::EvaluateExit(location);
    guest::environment::ExitPolicy policy = (*config)->exit_policy;
    return s_.Network().BindAndEvaluateExit(policy, location).state;
  }
  // The service's network state asks the gate controller itself; without
  // one, the network answers.
  std::optional<bool> GateAuthorizesRun() override {
    auto config = s_.Network().LoadConfig(s_.config_path);
    if (!config || !*config) return Host::GateAuthorizesRun();
    if (s_.network_state) return s_.network_state->GateAuthorizesRun(**config);
    return s_.Network().GateAuthorizesRun(**config);
  }
  // The service's own check when it keeps the network state.
  base::Error RunSafetyCheck(const base::Context& ctx) override {
    if (s_.network_state)
      if (const network::netsettings::SafetyCheckRun& run = s_.network_state->SafetyCheckRunner()) return run(ctx);
    return s_.Network().RunSafetyCheck(ctx);
  }
  NetworkMonitorHold HoldForNetworkMonitor() override {
    std::shared_ptr<files::projects::NetworkMonitorLock> lock =
        s_.registry.Find<files::projects::NetworkMonitorLock>();
    return lock ? lock->Hold() : Host::HoldForNetworkMonitor();
  }
  // The gate status's expiry and the safety state's verification time,
  // copied under mu; a zero time is none.
  MonitorTimes MonitorTimesNow() override {
    if (!s_.network_state) return {};
    network::netsettings::SafetyStateView view;
    {
      std::lock_guard lock(s_.mu);
      view = s_.network_state->SafetyLocked();
    }
    auto when = [](const std::string& text) -> std::optional<std::chrono::system_clock::time_point> {
      if (text.empty() || text == network::gate::kZeroTime) return std::nullopt;
      auto t = base::ParseRFC3339(text);
      return t ? std::optional(*t) : std::nullopt;
    };
    MonitorTimes out;
    if (view.gate) out.until = when(view.gate->until);
    out.verified = when(view.verified_at);
    return out;
  }
  void RecoverNetwork() override {
    if (s_.network_state) (void)s_.network_state->recoverNetwork();
  }
  // The proxy steps of the network monitor, through the proxy settings
  // (internal/network/proxy/install.h, in the registry); a service without
  // them has no managed core.
  std::any ObserveProxyInterface(const base::Context& ctx) override {
    std::shared_ptr<network::proxy::ProxySettings> settings = s_.registry.Find<network::proxy::ProxySettings>();
    if (!settings) return {};
    network::proxy::InterfaceObservation o = settings->interface_watch->Observe(ctx);
    if (o.fingerprint.empty()) return {};
    return o;
  }
  void ApplyProxyInterfaceObservation(const std::any& observation) override {
    std::shared_ptr<network::proxy::ProxySettings> settings = s_.registry.Find<network::proxy::ProxySettings>();
    const auto* o = std::any_cast<network::proxy::InterfaceObservation>(&observation);
    if (settings && o) settings->interface_watch->Apply(*o, std::chrono::system_clock::now());
  }
  void CheckProxyHealth(const base::Context& ctx) override {
    network::proxy::CheckProxyHealthStep(s_.registry.Find<network::proxy::ProxySettings>(), ctx);
  }
  void RefreshProxySubscriptions(const base::Context& ctx) override {
    network::proxy::RefreshProxySubscriptionsStep(s_.registry.Find<network::proxy::ProxySettings>(), ctx);
  }
  base::Error ConnectProject(const base::Context&, const std::string& folder) override {
    std::shared_ptr<files::projects::Area> projects = s_.registry.Find<files::projects::Area>();
    if (!projects) return {};
    auto connected = projects->ConnectProject(folder, true);
    return connected ? base::Error{} : connected.error();
  }
  base::Error CloseProxyGate(std::string_view reason) override {
    return s_.Gate().CloseProxyGate(reason);
  }
  base::Error StopProxyCore() override { return s_.ProxyCore().StopWindowsCore(s_.profile); }
  std::optional<jobs::Job> RunningJob() override {
    std::shared_ptr<jobs::Execution> exec = s_.Jobs().Active();
    if (!exec) return std::nullopt;
    return s_.Jobs().Find(exec->id());
  }
  void CloseGuestUses() override {
    if (auto uses = s_.registry.Find<agents::terminals::HostCLIUses>()) uses->CancelAll();
    if (auto area = s_.registry.Find<agents::conversations::Area>()) area->StopAll();
    s_.Terminals().CloseAll();
    s_.Projects().CloseShares();
    s_.HostTools().Close();
    if (auto desktops = s_.registry.Find<desktop::claudedesktop::Desktops>())
      desktops->DesktopStatus().Invalidate();
    if (auto apps = s_.registry.Find<desktop::desktopapps::Ops>()) apps->CancelAll();
  }

 private:
  Server& s_;
};

Server::Server() {
  runtime_host_ = std::make_shared<ServerRuntimeHost>(*this);
  job_service_ = std::make_shared<ServerJobService>(*this);
  jobs::Manager::Options options;
  options.parse_progress = guest::environment::ParseSetupProgress;
  job_manager_ = std::make_unique<jobs::Manager>(std::move(options));
  job_runner_ = std::make_unique<jobs::Runner>(*job_service_, *job_manager_);
}

// ---- Neighbours ------------------------------------------------------------------

const Neighbours& Server::Neighbourhood() const {
  static const Neighbours absent;
  return neighbours ? *neighbours : absent;
}

guest::environment::Runtime& Server::Runtime() const {
  const Neighbours& n = Neighbourhood();
  return n.runtime ? *n.runtime : *guest::environment::AbsentRuntime();
}

namespace {

// The neighbour in a slot, or the one absent form of its kind.
template <class Absent, class Interface>
Interface& OrAbsent(const std::shared_ptr<Interface>& slot) {
  static Absent absent;
  return slot ? *slot : absent;
}

}  // namespace

network::netsettings::Network& Server::Network() const {
  return OrAbsent<network::netsettings::AbsentNetwork>(Neighbourhood().network);
}

network::gate::Gate& Server::Gate() const {
  if (network_state) return *network_state;
  return OrAbsent<network::gate::AbsentGate>(Neighbourhood().gate);
}

network::safety::Safety& Server::Safety() const {
  if (network_state) return *network_state;
  return OrAbsent<network::safety::AbsentSafety>(Neighbourhood().safety);
}

network::proxy::Core& Server::ProxyCore() const {
  return OrAbsent<network::proxy::AbsentCore>(Neighbourhood().proxy);
}

agents::terminals::Terminals& Server::Terminals() const {
  // The terminals provided in the registry: the neighbours' own, else the
  // terminals area's table.
  if (std::shared_ptr<agents::terminals::Terminals> t = registry.Find<agents::terminals::Terminals>())
    return *t;
  return OrAbsent<agents::terminals::AbsentTerminals>(Neighbourhood().terminals);
}

files::projects::Projects& Server::Projects() const {
  if (!Neighbourhood().projects) {
    if (std::shared_ptr<files::projects::Area> area = registry.Find<files::projects::Area>()) return *area;
  }
  return OrAbsent<files::projects::AbsentProjects>(Neighbourhood().projects);
}

browser::phone::Phone& Server::Phone() const {
  // The registry's: the neighbours' own, else the phone area of this
  // service.
  if (std::shared_ptr<browser::phone::Phone> phone = registry.Find<browser::phone::Phone>()) return *phone;
  return OrAbsent<browser::phone::AbsentPhone>(Neighbourhood().phone);
}

tools::plugins::Plugins& Server::Plugins() const {
  return OrAbsent<tools::plugins::AbsentPlugins>(Neighbourhood().plugins);
}

tools::approvals::Approvals& Server::Approvals() const {
  return OrAbsent<tools::approvals::AbsentApprovals>(Neighbourhood().approvals);
}

tools::hosttools::HostTools& Server::HostTools() const {
  // The registry's: the neighbours' own, else the service's own host tools
  // that their install made.
  if (std::shared_ptr<tools::hosttools::HostTools> t = registry.Find<tools::hosttools::HostTools>()) return *t;
  return OrAbsent<tools::hosttools::AbsentHostTools>(Neighbourhood().host_tools);
}

agents::codex::CodexDesktop& Server::CodexDesktop() const {
  // The registry's: the neighbours' own, else the connector monitor of this
  // service.
  if (auto codex = registry.Find<agents::codex::CodexDesktop>()) return *codex;
  return OrAbsent<agents::codex::AbsentCodexDesktop>(Neighbourhood().codex_desktop);
}

browser::browser::Control& Server::BrowserControl() const {
  // The registry's: the neighbours' own, else the browser area of this
  // service.
  if (std::shared_ptr<browser::browser::Control> c = registry.Find<browser::browser::Control>()) return *c;
  return OrAbsent<browser::browser::AbsentControl>(Neighbourhood().browser_control);
}

std::shared_ptr<keepawake::agentAwakeController> Server::AgentAwake() {
  return registry.Find<keepawake::agentAwakeController>();
}

void Server::FailStorageRecovery(const base::Error& err) {
  {
    std::lock_guard lock(mu);
    storage_recovery_error = err.message();
    ready = false;
    credentials = {};
  }
  eventlog::Log("error", "storage", "environment storage recovery failed: " + err.message());
}

void Server::ClearStorageRecovery() {
  std::lock_guard lock(mu);
  storage_recovery_error.clear();
}

void Server::NoteDeletedStorage(const base::Error& location_error) {
  const bool deleted = base::Is(location_error, guest::environment::ErrStorageDeleted());
  std::lock_guard lock(mu);
  deleted_storage_missing = deleted;
}

std::pair<bool, std::string> Server::StorageRecoveryStatus() {
  {
    std::lock_guard lock(mu);
    if (!storage_recovery_error.empty()) return {true, storage_recovery_error};
  }
  guest::environment::StorageRecovery r = Runtime().StorageRecoveryStatus();
  return {r.pending, r.detail};
}

base::Error Server::RequireStorageReady() {
  auto [pending, detail] = StorageRecoveryStatus();
  if (!pending) return {};
  return base::Error::New("环境存储待恢复，请在设置中恢复后继续。" + detail);
}

// ---- Monitors ----------------------------------------------------------------------

namespace {

// Runs one pass; a fault is logged as the job tasks log theirs and the
// monitor goes on.
void RunPass(const std::function<void(const base::Context&)>& pass, const base::Context& ctx) {
  try {
    pass(ctx);
  } catch (...) {
    const std::string value = base::CurrentPanicValue();
    eventlog::Log("error", "task", "panic: " + value + "\n" + base::CurrentStack());
  }
}

class SteadyClockSource final : public MonitorClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(const base::Context& ctx, TimePoint deadline) override {
    for (;;) {
      if (ctx.done()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return true;
      if (ctx.wait_for(deadline - now)) return false;
    }
  }
};

}  // namespace

std::shared_ptr<MonitorClock> SteadyMonitorClock() {
  static const auto clock = std::make_shared<SteadyClockSource>();
  return clock;
}

void RunTicker(const base::Context& ctx, MonitorClock& clock, std::chrono::nanoseconds first,
               std::chrono::nanoseconds period, const MonitorPassFunc& pass) {
  // The next point of the grid that has not been delivered yet.
  auto grid = clock.Now() + first;
  for (;;) {
    if (!clock.WaitUntil(ctx, grid)) return;
    grid += period;
    for (;;) {
      RunPass(pass, ctx);
      if (ctx.done()) return;
      const auto now = clock.Now();
      if (grid > now) break;
      // A tick came while the pass ran: it was kept, and the ones after it
      // up to now were dropped. The kept one runs at once.
      grid += ((now - grid) / period + 1) * period;
    }
  }
}

void RunAfterEach(const base::Context& ctx, MonitorClock& clock, std::chrono::nanoseconds wait,
                  const MonitorPassFunc& pass) {
  for (;;) {
    if (ctx.done()) return;
    RunPass(pass, ctx);
    if (!clock.WaitUntil(ctx, clock.Now() + wait)) return;
  }
}

std::vector<MonitorSpec> MonitorSpecs(Server& s) {
  using std::chrono::hours;
  using std::chrono::seconds;
  const Neighbours& n = s.Neighbourhood();
  guest::environment::Runtime& rt = s.Runtime();
  std::vector<MonitorSpec> out(7);
  for (size_t i = 0; i < out.size(); ++i) out[i].name = kMonitorOrder[i];

  // 1: token usage, skipped by the watch itself while a job runs.
  out[0] = {"token-usage", MonitorSpec::Ticker, seconds(0), seconds(60), {}};
  accounts::workbenchaccount::TokenUsagePass token_usage = s.registry.Get<accounts::workbenchaccount::Hooks>().TokenUsage();
  if (!token_usage) token_usage = accounts::tokenusage::TokenUsageWatchPass(s.registry);
  if (accounts::workbenchaccount::TokenUsagePass f = std::move(token_usage)) {
    out[0].pass = [&s, f = std::move(f)](const base::Context& ctx) {
      f(ctx, [&s] { return s.Jobs().Busy(); });
    };
  }
  // 2: Codex desktop.
  out[1] = {"codex", MonitorSpec::Ticker, seconds(5), seconds(5), s.CodexDesktop().Pass()};
  // 3: terminal notifications (the notifications area's).
  // 4: log clean-up, first after an hour.
  out[3] = {"log-cleanup", MonitorSpec::Ticker, hours(1), hours(1),
            [profile = s.profile](const base::Context&) {
              const eventlog::Store store = eventlog::Store::New(profile + "/logs");
              if (base::Error err = store.Clean())
                eventlog::Log("error", "diagnostics", "log cleanup failed: " + err.message());
            }};
  // 5: environment (its pass skips itself while op is busy or a job runs).
  out[4] = {"environment", MonitorSpec::Ticker, seconds(0), seconds(5),
            rt.EnvironmentMonitorPass()};
  // 6: safety, skipped while the job record is running.
  out[5] = {"safety", MonitorSpec::Ticker, seconds(0), seconds(5), {}};
  if (network::safety::ObservationPass f = s.Safety().Pass()) {
    out[5].pass = [&s, f = std::move(f)](const base::Context& ctx) {
      if (!s.Jobs().Busy()) f(ctx);
    };
  }
  // 7: network, 5 s after each pass ends: the runtime's tick (the network
  // state adds its own monitor, which runs the recovery without one).
  out[6] = {"network", MonitorSpec::AfterEach, seconds(0), seconds(5), rt.NetworkMonitorTick()};

  // The monitors the areas added take their places.
  for (size_t i = 0; i < out.size(); ++i) {
    auto added = s.added_monitors.find(kMonitorOrder[i]);
    if (added != s.added_monitors.end()) out[i] = added->second;
  }

  // The steps the areas run after each pass of a monitor.
  for (MonitorSpec& m : out) {
    auto after = s.added_after_passes.find(m.name);
    if (!m.pass || after == s.added_after_passes.end()) continue;
    m.pass = [f = std::move(m.pass), steps = after->second](const base::Context& ctx) {
      f(ctx);
      for (const serviceapi::MonitorPassFunc& step : steps) step(ctx);
    };
  }

  if (n.all_monitors) {
    for (MonitorSpec& m : out)
      if (!m.pass) m.pass = [](const base::Context&) {};
  }
  return out;
}

void RunMonitor(const MonitorSpec& m, const base::Context& ctx, MonitorClock& clock) {
  if (!m.pass) return;  // absent: ends at once
  switch (m.kind) {
    case MonitorSpec::Ticker:
      RunTicker(ctx, clock, m.first, m.period, m.pass);
      break;
    case MonitorSpec::AfterEach:
      RunAfterEach(ctx, clock, m.period, m.pass);
      break;
    case MonitorSpec::Own:
      RunPass(m.pass, ctx);
      break;
  }
}

void Server::StartMonitors() {
  base::Context ctx;
  {
    std::lock_guard lock(mu);
    if (closing_ || monitors_started_) return;
    monitors_started_ = true;
    ctx = LifetimeContextLocked();
  }
  std::shared_ptr<MonitorClock> clock = Neighbourhood().clock;
  if (!clock) clock = SteadyMonitorClock();
  std::vector<MonitorSpec> specs = MonitorSpecs(*this);
  std::lock_guard lock(monitors_mu_);
  for (MonitorSpec& m : specs) {
    if (!m.pass) continue;  // a monitor without a pass ends at once: no task
    monitors_.emplace_back([m = std::move(m), ctx, clock] { RunMonitor(m, ctx, *clock); });
  }
}

void Server::WaitMonitors() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(monitors_mu_);
    tasks = std::move(monitors_);
    monitors_.clear();
  }
  for (std::jthread& t : tasks) t.join();
}

// ---- Closing -------------------------------------------------------------------------

void Server::CloseBackground() {
  BeginClose();
  Jobs().Close();
  WaitMonitors();
}

base::Error Server::CloseService() {
  std::call_once(close_once_, [this] {
    // The steps the areas added, each at its place; their errors go first
    // into the close's error.
    std::vector<base::Error> step_errs;
    auto step = [&](std::string_view name) {
      auto added = added_close_steps.find(name);
      if (added != added_close_steps.end()) step_errs.push_back(added->second());
    };
    BeginClose();
    step("terminals");
    step("approvals");
    Approvals().CloseWindowApprovals();
    Approvals().CloseRemoteApprovals();
    step("plugin-bridge");
    Plugins().CloseBridge();
    step("client-bridge");
    step("codex-app-ops");
    CodexDesktop().CloseAppOps();
    CloseBackground();
    WaitActivities();
    std::lock_guard op_lock(op);
    // The project shares begin with the client folder mounts in the guest.
    client_mounts.Close();
    step("project-shares");
    Projects().CloseShares();
    step("host-tools-reloads");
    step("host-tools");
    HostTools().Close();
    step("notifications");
    bool published = false;
    {
      std::lock_guard lock(mu);
      ready = false;
      credentials = {};
      published = control_published;
    }
    step("browser-control");
    BrowserControl().Close();
    step("claudedesktop");
    step("desktop-apps");
    step("display");
    step("appearance");
    step("browser");
    step("guest-session");
    Runtime().CloseGuestSession();
    step("gate");
    base::Error err = Gate().CloseProxyGate(kGateClosingReason);
    step("proxy-core");
    err = base::Join({err, ProxyCore().StopWindowsCore(profile)});
    if (published) {
      const std::string path = profile + "/" + std::string(hosts::controller::kControlFileName);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        err = base::Join({err, base::PathErr("remove", path, errno)});
    }
    if (base::Error steps = base::Join(step_errs)) err = base::Join({steps, err});
    close_err_ = err;
  });
  return close_err_;
}

}  // namespace tolv::service::workbench
