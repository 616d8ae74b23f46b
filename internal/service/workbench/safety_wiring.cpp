/*
 * Connects the safety check, the monitor round and the install keep-alive to one running Server.
 * Each of the three entry points builds a ServerCheckHost, an adapter through which the
 * network::safety code reads and changes the service, and passes it to that code with the location
 * cache of the shared SafetyWiring. Results travel back through the host into GateState, mostly
 * under the server's mutex, so a later round or a route reads what an earlier run left. The wiring
 * copies the neighbours' outside services when it is made, so the neighbours must be set before
 * that.
 */
#include "internal/service/workbench/safety_wiring.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "internal/browser/browser/area.h"
#include "internal/browser/browser/guest_api.h"
#include "internal/guest/containerenv/containerenv.h"
#include "internal/network/egress/exit_probe.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/routes.h"
#include "internal/guest/environment/settings.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/network/exitpolicy/geolocation.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/json/codec.h"
#include "internal/network/netsettings/location_probe.h"
#include "internal/network/netsettings/netsettings.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/safety/safety_check.h"
#include "internal/network/safety/settings_checks.h"
#include "internal/network/safety/safety_monitor.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/service/workbench/managed_host.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

namespace {

// Bridges two location types through their JSON form, so the field names in that form are what
// ties them together. The decode result is dropped: a caller gets a Location back in every case
// and no error.
guest::environment::Location EnvironmentLocation(const network::exitpolicy::Location& l) {
  guest::environment::Location out;
  (void)json::DecodeLenient(network::netsettings::LocationJSON(l), out);
  return out;
}

}  // namespace

// What the check and the monitor keep for the service's lifetime: with the
// neighbours' outside services and probe runner, when they name them.
struct SafetyWiring {
  explicit SafetyWiring(const std::string& profile) : timing(profile + "/logs") {}
  network::safety::LocationCache cache;
  // Lives here and not in the host because every run builds its own host; a mutex inside the host
  // would exclude nobody.
  std::mutex monitor_op;
  guest::environment::MonitorTimingLog timing;
  // Empty when the neighbours name no outside services; both probes below then leave their options
  // at the defaults.
  std::optional<network::egress::Settings> services;
  network::safety::ProbeControl probe_control;

  // The host's exit address through the configuration.
  base::Result<std::string> ProbeExitIP(const base::Context& ctx,
                                        const guest::environment::Config& config) const {
    // The options are built afresh for each probe and then moved into the call, so concurrent
    // probes share no option state.
    network::egress::ExitProbeOptions o;
    if (services) {
      o.services = services->exit_services;
      o.connectivity_check = services->connectivity_check;
      o.roots_pem = services->extra_roots_pem;
    }
    return network::egress::ProbeExitIP(ctx, config, std::move(o));
  }
  // The location of an exit address through the configuration.
  std::pair<network::exitpolicy::Location, base::Error> ProbeLocationForIP(
      const base::Context& ctx, const std::string& ip, bool extended,
      const guest::environment::Config& config) const {
    network::netsettings::LocationLookupOptions o;
    if (services) {
      std::vector<std::pair<std::string, std::string>> named;
      // ProvidersWith takes plain name and origin pairs, so each geolocation service is reduced to
      // those two fields, in the configured order.
      for (const network::egress::GeoService& g : services->geolocation) named.emplace_back(g.name, g.origin);
      o.providers = network::exitpolicy::ProvidersWith(named, extended);
      o.tls.root_cas_pem = services->extra_roots_pem;
    }
    return network::netsettings::ProbeLocationForIP(ctx, ip, extended, config, o);
  }
};

// The environment folder is the workspace; the instance's vuvu.yaml is
// named from the configuration directory and it.
base::Result<network::safety::Host::VMDefinition> ServerVMDefinition(Server& s) {
  network::safety::Host::VMDefinition d;
  d.workspace = s.Runtime().EnvironmentDir(s.profile);
  // The folder is needed first because the instance name is derived from it; without a folder
  // there is nothing to look up.
  if (d.workspace.empty()) return base::Fail("no environment folder");
  const std::string instance = s.Runtime().InstanceName(s.profile, d.workspace);
  // For the profile /p and the instance a, this opens /p/state/vuvu/a/vuvu.yaml. The stream is
  // opened before the name is tested, and the next line rejects an empty name even if the
  // resulting path could be opened.
  std::ifstream in(s.profile + "/state/vuvu/" + instance + "/vuvu.yaml");
  if (instance.empty() || !in) return base::Fail("vuvu.yaml is unreadable");
  std::ostringstream text;
  // Reads the whole file in one go. An empty file gives an empty definition text and still counts
  // as success.
  text << in.rdbuf();
  d.vuvu_yaml = text.str();
  d.workspace_guest_path = guest::environment::GuestPath(d.workspace);
  return d;
}

// Reads the definition again on each call and keeps nothing, so the answer follows the file as it
// is now.
bool ServerTransferShareCurrent(Server& s) {
  base::Result<network::safety::Host::VMDefinition> vm = ServerVMDefinition(s);
  if (!vm) return false;
  return network::safety::TransferShareLayoutCurrent(
      network::safety::VMLayout(vm->vuvu_yaml, vm->workspace, vm->workspace_guest_path));
}

namespace {

// The check's and the monitor's view of the service; ctx is the caller's
// operation context.
class ServerCheckHost final : public network::safety::MonitorHost {
 public:
  // Keeps references to the server, gate state and wiring, so all three must outlive the host. The
  // context is held by value, so the caller's own copy may go away.
  ServerCheckHost(Server& s, network::netsettings::GateState& state, SafetyWiring& wiring, base::Context ctx)
      : s_(s), state_(state), wiring_(wiring), ctx_(std::move(ctx)) {}

  // ---- network::safety::Host ----
  base::Result<std::string> GuestControl(const base::Context& ctx, const std::string& script,
                                         const std::string& source) override {
    return s_.Runtime().GuestControl(ctx, script, source);
  }
  network::safety::ProbeControl SafetyProbeControl() override { return wiring_.probe_control; }
  base::Result<std::string> BrowserAudit(const base::Context& ctx,
                                         const std::string& body) override {
    // The shared pointer keeps the browser area alive until the request below has returned, even
    // if the registry lets go of it meanwhile.
    std::shared_ptr<browser::browser::Area> browser = s_.registry.Find<browser::browser::Area>();
    if (!browser) return base::Fail(network::safety::ErrEnvironmentNotRunning());
    std::string token;
    {
      // The token is copied in a short scope of its own, so the mutex is free again before the
      // request goes out and other users of the server do not wait for the browser.
      std::lock_guard lock(s_.mu);
      token = s_.credentials.token;
    }
    return browser->Client().Request(ctx, token, "POST", "/audit", body);
  }
  void Log(std::string_view level, std::string_view source, std::string_view message) override {
    (void)eventlog::Store::New(s_.profile + "/logs").Record(level, source, message);
  }
  void SetMessage(std::string_view text) override { s_.JobRunner().SetMessage(text); }
  base::Result<guest::environment::Location> ProbeLocationForIP(
      const base::Context& ctx, const std::string& ip, bool extended,
      const guest::environment::Config& config) override {
    auto [location, err] = wiring_.ProbeLocationForIP(ctx, ip, extended, config);
    if (err) return base::Fail(err);
    return EnvironmentLocation(location);
  }
  // Returns nothing when no location is recorded. Conversion happens under the lock, and the
  // caller receives its own copy.
  std::optional<guest::environment::Location> CurrentLocation() override {
    std::lock_guard lock(s_.mu);
    std::optional<network::exitpolicy::Location> l = state_.LocationLocked();
    if (!l) return std::nullopt;
    return EnvironmentLocation(*l);
  }
  bool LocationIPInfoFallback() override {
    std::lock_guard lock(s_.mu);
    return s_.preferences.location_ipinfo_fallback;
  }
  void RecordLocation(const guest::environment::Location& location) override {
    // Encoding comes before the lock to keep the locked part short. If it fails, the recorded
    // location stays as it was.
    base::Result<std::string> text = json::Encode(location);
    if (!text) return;
    std::lock_guard lock(s_.mu);
    state_.recordLocationProbeLocked({}, network::netsettings::LocationFromJSON(*text));
  }
  base::Result<int64_t> ProbeDelay(const base::Context& ctx, const std::string& name,
                                   const std::string& url,
                                   std::chrono::milliseconds timeout) override {
    return network::proxy::ProbeDelay(ctx, s_.profile, name, url, timeout);
  }
  bool ContainerEnvironment() override { return s_.Runtime().ContainerConfigured(); }
  base::Result<ContainerConfinement> InspectContainer(const base::Context& ctx) override {
    guest::containerenv::Options o;
    // The callback moves into the container runtime's options, so it captures the server itself
    // and does not depend on this host.
    Server* sp = &s_;
    o.managed_host = [sp] { return IsManagedHost(*sp); };
    o.environment_dir = s_.Runtime().EnvironmentDir(s_.profile);
    base::Result<guest::containerenv::Runtime> rt = guest::containerenv::Runtime::Load(s_.profile, std::move(o));
    if (!rt) return base::Fail(rt.error());
    base::Result<guest::containerenv::Inspection> seen = rt->Inspect(ctx);
    if (!seen) return base::Fail(seen.error());
    return ContainerConfinement{seen->filesystem_confined, seen->network_confined};
  }
  // The environment folder is the workspace; the instance's vuvu.yaml is
  // named from the configuration directory and it.
  base::Result<VMDefinition> ReadVMDefinition() override { return ServerVMDefinition(s_); }

  // ---- network::safety::CheckHost ----
  std::mutex& SafetyOp() override { return state_.SafetyOp(); }
  // Gate, pause flag and cancel function are handled under a single lock, so a pause set under the
  // same mutex cannot slip in between reading the flag and storing the cancel. When paused, the
  // cancel is not stored and the caller learns of it from start.paused.
  RunStart BeginRun(std::function<void()> cancel) override {
    std::lock_guard lock(s_.mu);
    RunStart start{state_.SafetyLocked().gate, state_.NetworkPausedLocked()};
    if (!start.paused) s_.check_cancel = std::move(cancel);
    return start;
  }
  void EndRun() override {
    std::lock_guard lock(s_.mu);
    s_.check_cancel = nullptr;
  }
  bool NetworkPaused() override { return state_.NetworkPaused(); }
  void SetSafetyError(const std::string& text) override {
    std::lock_guard lock(s_.mu);
    state_.SafetyRefLocked().error = text;
  }
  void SetExitIP(const std::string& ip) override {
    std::lock_guard lock(s_.mu);
    state_.SafetyRefLocked().exit_ip = ip;
  }
  // Stored as RFC 3339 text; ReadRoundState parses the same field back into a time point.
  void SetVerifiedAt(Clock::time_point t) override {
    std::lock_guard lock(s_.mu);
    state_.SafetyRefLocked().verified_at = base::FormatRFC3339Nano(t);
  }
  void SetHostIsolation(const network::safety::HostIsolationReport& report) override {
    base::Result<std::string> text = json::Encode(report);
    std::lock_guard lock(s_.mu);
    // If the report cannot be encoded, an empty raw value replaces the earlier report, so an old
    // result does not stay on show as the current one.
    state_.SafetyRefLocked().host_isolation = json::Raw{text ? *text : std::string()};
  }
  bool AutoLanguage() override {
    std::lock_guard lock(s_.mu);
    return s_.preferences.auto_language;
  }
  base::Context OperationContext() override { return ctx_; }
  base::Error Attach(const base::Context& ctx) override { return s_.Runtime().AttachGuest(ctx); }
  base::Result<guest::environment::Config> LoadConfig() override {
    // There are three outcomes: no value means that the settings part is not built and becomes a
    // readable error, a held error passes through unchanged, and otherwise the configuration is
    // returned.
    std::optional<base::Result<guest::environment::Config>> c = s_.Network().LoadConfig(s_.config_path);
    if (!c) return base::Fail(webjson::NotBuiltText("环境状态与设置"));
    return *c;
  }
  base::Error RequireManagedProxy(const guest::environment::Config&) override {
    // The configuration passed in is not used; the network part is loaded again from the config
    // path. With no value, the requirement is still put to the network side with an empty
    // configuration, while a load error ends the call.
    std::optional<base::Result<guest::environment::NetworkConfig>> c = s_.Network().Load(s_.config_path);
    if (!c) return s_.Network().RequireManagedProxy({}, s_.profile);
    if (!*c) return c->error();
    return s_.Network().RequireManagedProxy(**c, s_.profile);
  }
  base::Error CloseProxyGate(std::string_view reason) override {
    return state_.CloseProxyGate(reason);
  }
  base::Result<network::gate::GateClient> GateClient() override { return state_.gateClient(); }
  void PublishGate(const network::gate::GateStatus& status) override { state_.publishGate(status); }
  void PublishReport(const network::gate::SafetyReport& report) override { state_.publishReport(report); }
  std::string ConfigDir() override { return s_.profile; }
  std::string EnvironmentDir() override { return s_.Runtime().EnvironmentDir(s_.profile); }
  std::string Origin() override { return s_.origin; }
  std::pair<std::string, base::Error> ProbeLocation(const base::Context& ctx,
                                                    const guest::environment::Config& config,
                                                    bool fallback) override {
    return s_.Network().ProbeLocation(ctx, config, fallback);
  }
  ExitVerdict BindAndEvaluateExit(guest::environment::ExitPolicy& policy,
                                  const std::string& location) override {
    guest::environment::Host::ExitVerdict v = s_.Network().BindAndEvaluateExit(policy, location);
    return {v.state, v.message};
  }
  base::Error SaveExitPolicyConfig(const guest::environment::Config& config) override {
    return s_.Network().SaveExitPolicyConfig(s_.profile, s_.config_path, config);
  }
  base::Result<std::string> ProbeExitIP(const base::Context& ctx,
                                        const guest::environment::Config& config) override {
    return wiring_.ProbeExitIP(ctx, config);
  }

  // ---- network::safety::MonitorHost ----
  std::mutex& MonitorOp() override { return wiring_.monitor_op; }
  guest::environment::MonitorTimingLog& TimingLog() override { return wiring_.timing; }
  // Unlike OperationContext, which returns the context of this one run, this is the service's own
  // context, so work bound to it is not tied to the caller's operation.
  base::Context Lifetime() override { return s_.LifetimeContext(); }
  bool ExitProbeTransient(const base::Error& err) override {
    return s_.Network().ExitProbeTransient(err);
  }
  // All fields are read under one lock, so the round decides on a single moment: it cannot see the
  // pause from before a change and the closing flag from after it.
  RoundState ReadRoundState() override {
    std::lock_guard lock(s_.mu);
    RoundState r;
    r.blocked = BlockedLocked();
    r.ready = s_.ready;
    r.paused = state_.NetworkPausedLocked();
    r.closing = s_.ClosingLocked();
    // Text that does not parse, or that equals the zero time, leaves verified_at at its default,
    // so the round does not mistake it for a real verification.
    const std::string verified = state_.SafetyLocked().verified_at;
    if (base::Result<Clock::time_point> t = base::ParseRFC3339(verified);
        t && verified != network::gate::kZeroTime)
      r.verified_at = *t;
    return r;
  }
  bool MonitorBlocked() override {
    std::lock_guard lock(s_.mu);
    return BlockedLocked();
  }
  void SetMonitorCancel(std::function<void()> cancel) override {
    std::lock_guard lock(s_.mu);
    s_.monitor_cancel = std::move(cancel);
  }
  void CancelRound() override {
    std::lock_guard lock(s_.mu);
    // The cancel function runs while the mutex is held, so it must not lock this mutex itself. It
    // stays registered afterwards, until SetMonitorCancel replaces it.
    if (s_.monitor_cancel) s_.monitor_cancel();
  }
  void ForgetGate(const std::string& error) override {
    std::lock_guard lock(s_.mu);
    state_.SafetyRefLocked().gate.reset();
    state_.SafetyRefLocked().error = error;
  }
  std::string RecoveryRunID() override {
    std::lock_guard lock(s_.mu);
    return state_.RecoveryLocked().run_id;
  }
  // Touches the monitor's error alone; RecordObservationFailure also changes the error and exit
  // address in the safety view.
  void SetMonitorError(const std::string& text) override {
    std::lock_guard lock(s_.mu);
    state_.SetMonitorErrorLocked(text);
  }
  // Leaves the gate and verified_at untouched, so the time of the last good verification survives
  // a failed observation.
  void RecordObservationFailure(const std::string& text, const std::string& ip) override {
    std::lock_guard lock(s_.mu);
    state_.SafetyRefLocked().error = text;
    state_.SafetyRefLocked().exit_ip = ip;
    state_.SetMonitorErrorLocked(text);
  }
  // Counterpart of RecordObservationFailure: one locked step sets the new time and address and
  // clears the view's error, the monitor's error and the exit probe's error, so no old failure
  // stays beside a fresh renewal.
  void RecordRenewal(Clock::time_point now, const std::string& ip) override {
    std::lock_guard lock(s_.mu);
    network::netsettings::SafetyStateView& v = state_.SafetyRefLocked();
    v.verified_at = base::FormatRFC3339Nano(now);
    v.error.clear();
    v.exit_ip = ip;
    state_.SetMonitorErrorLocked("");
    state_.ClearExitProbeErrorLocked();
  }
  void ScheduleRecovery(const network::gate::GateStatus& status) override {
    state_.scheduleNetworkRecovery(status);
  }
  void CloseIdleBrowserConnections() override {
    if (auto browser = s_.registry.Find<browser::browser::Area>()) browser->CloseIdleConnections();
  }

 private:
  // The caller must hold the server's mutex, as ReadRoundState and MonitorBlocked do. A job's kind
  // counts only while it runs: a running safety job passes "safety", a finished one passes an
  // empty string.
  bool BlockedLocked() {
    jobs::Job j = s_.Jobs().Snapshot();
    return network::safety::NetworkMonitorBlocked(s_.ClosingLocked(), state_.NetworkPausedLocked(),
                                         j.running ? j.kind : std::string());
  }

  Server& s_;
  network::netsettings::GateState& state_;
  SafetyWiring& wiring_;
  base::Context ctx_;
};

}  // namespace

std::shared_ptr<SafetyWiring> NewSafetyWiring(Server& s) {
  auto wiring = std::make_shared<SafetyWiring>(s.profile);
  if (const std::optional<Neighbours::NetworkState>& n = s.Neighbourhood().network_state) {
    wiring->services = n->safety_services;
    wiring->probe_control = n->safety_probe_control;
  }
  return wiring;
}

// The returned function refers to the server, which must outlive it, and shares ownership of the
// wiring. The network state is looked up at each call, so the function may be made before that
// state exists.
network::netsettings::SafetyCheckRun ServerSafetyCheck(Server& s, std::shared_ptr<SafetyWiring> wiring) {
  return [&s, wiring](const base::Context& ctx) -> base::Error {
    if (!s.network_state) return base::Error::New(webjson::NotBuiltText("网络安全检查"));
    ServerCheckHost host(s, *s.network_state, *wiring, ctx);
    return network::safety::RunSafetyCheck(host, wiring->cache);
  };
}

network::safety::ObservationPass ServerSafetyMonitor(Server& s, std::shared_ptr<SafetyWiring> wiring) {
  return [&s, wiring](const base::Context& ctx) {
    if (!s.network_state) return;
    // The host lives on the stack for one round; what must last between rounds is in the wiring
    // and the gate state. The round's result is discarded, and its outcome is what the host's
    // setters recorded.
    ServerCheckHost host(s, *s.network_state, *wiring, ctx);
    (void)network::safety::MonitorSafetyWithProbe(
        host, wiring->cache, [wiring](const base::Context& c, const guest::environment::Config& config) {
          return wiring->ProbeExitIP(c, config);
        });
  };
}

std::function<void()> KeepNetworkAliveDuringInstall(Server& s, const base::Context& ctx) {
  // Callers can call the returned function without a test, since it does nothing when there is no
  // network state or wiring.
  if (!s.network_state || !s.safety_wiring) return [] {};
  std::shared_ptr<SafetyWiring> wiring = s.safety_wiring;
  // On the heap, unlike in the check and the monitor, because the loop goes on using the host
  // after this function has returned.
  auto host = std::make_shared<ServerCheckHost>(s, *s.network_state, *wiring, ctx);
  std::function<void()> stop = network::safety::KeepNetworkAliveDuringInstall(
      *host, wiring->cache, ctx,
      [wiring](const base::Context& c, const guest::environment::Config& config) {
        return wiring->ProbeExitIP(c, config);
      });
  // The loop ends before the host and the wiring it uses.
  auto guard = std::shared_ptr<void>(nullptr, [stop, host, wiring](void*) { stop(); });
  // The guard's deleter runs when the last copy of this function is dropped, even though its
  // pointer is null, so the loop also ends if nobody calls stop. After an explicit call the
  // deleter calls stop again, so stop must accept repeated calls. The deleter itself holds the
  // host and wiring, which are therefore released only after stop has returned.
  return [stop, guard] { stop(); };
}

}  // namespace tolv::service::workbench
