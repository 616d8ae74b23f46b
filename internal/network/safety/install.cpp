/*
 * Connects the safety check, the monitor round and the install keep-alive to the running service.
 * StartServiceSafety builds one Wiring that all three share. Each run then finds the GateState in
 * the registry and wraps both in a ServiceHost, through which the general check and monitor code
 * reads and writes the service. The safety fields written here are guarded by the service's
 * general lock, Lifetime::Lock(), and methods ending in Locked are called with it held. Without a
 * GateState the check returns an error, while the monitor and the keep-alive do nothing.
 */
#include "internal/network/safety/install.h"

#include <memory>
#include <mutex>
#include <utility>

#include "internal/browser/browser/area.h"
#include "internal/browser/browser/guest_api.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/guest/containerenv/containerenv.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/routes.h"
#include "internal/network/egress/exit_probe.h"
#include "internal/network/exitpolicy/geolocation.h"
#include "internal/network/netsettings/location_probe.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/safety/install_keepalive.h"
#include "internal/network/safety/run_cancels.h"
#include "internal/network/safety/safety_check.h"
#include "internal/network/safety/safety_monitor.h"
#include "internal/network/safety/settings_checks.h"
#include "internal/network/safety/vm_definition.h"

namespace tolv::network::safety {

namespace {

using netsettings::GateState;

// Goes through JSON to get from one location type to the other, so a field crosses over just when
// both sides use the same JSON name. A decoding error is ignored, and the result is then whatever
// was filled in so far.
guest::environment::Location EnvironmentLocation(const exitpolicy::Location& l) {
  guest::environment::Location out;
  (void)json::DecodeLenient(netsettings::LocationJSON(l), out);
  return out;
}

// What the check and the monitor keep for the service's lifetime: the
// service as the areas see it, the runtime and the network it holds, and
// the outside services and probe runner the options name.
struct Wiring {
  Wiring(serviceapi::Service& s, guest::environment::Runtime& rt, netsettings::Network& net,
         ServiceSafetyOptions o)
      : lifetime(s.lifetime),
        hood(s.neighbours),
        facts(s.facts),
        job_slot(s.jobs),
        runner(s.job_runner),
        environment(s.environment),
        runtime(rt),
        network(net),
        timing(s.facts.profile + "/logs"),
        services(std::move(o.services)),
        probe_control(std::move(o.probe_control)) {}

  // These members are references into the service, and the functions handed out by
  // StartServiceSafety hold the Wiring. The service therefore has to outlive those functions.
  serviceapi::Lifetime& lifetime;
  serviceapi::Registry& hood;
  const serviceapi::Facts& facts;
  jobs::Manager& job_slot;
  jobs::Runner& runner;
  serviceapi::Environment& environment;
  guest::environment::Runtime& runtime;
  netsettings::Network& network;
  // Shared with the registry, where the rest of the service finds the same object. This file
  // touches both of its slots under the general lock.
  std::shared_ptr<RunCancels> cancels = std::make_shared<RunCancels>();

  LocationCache cache;
  // Kept here and not in ServiceHost because a host is made for each run: a mutex inside it would
  // never hold back another round.
  std::mutex monitor_op;
  guest::environment::MonitorTimingLog timing;
  std::optional<egress::Settings> services;
  ProbeControl probe_control;

  // The host's exit address through the configuration.
  base::Result<std::string> ProbeExitIP(const base::Context& ctx,
                                        const guest::environment::Config& config) const {
    // With no services set, the options keep their defaults. With them, the address services, the
    // connectivity check and the extra roots are replaced together.
    egress::ExitProbeOptions o;
    if (services) {
      o.services = services->exit_services;
      o.connectivity_check = services->connectivity_check;
      o.roots_pem = services->extra_roots_pem;
    }
    return egress::ProbeExitIP(ctx, config, std::move(o));
  }
  // The location of an exit address through the configuration.
  std::pair<exitpolicy::Location, base::Error> ProbeLocationForIP(
      const base::Context& ctx, const std::string& ip, bool extended,
      const guest::environment::Config& config) const {
    // The extended flag is used twice, to choose the providers and again in the lookup itself. The
    // configured services keep their order in the list.
    netsettings::LocationLookupOptions o;
    if (services) {
      std::vector<std::pair<std::string, std::string>> named;
      for (const egress::GeoService& g : services->geolocation) named.emplace_back(g.name, g.origin);
      o.providers = exitpolicy::ProvidersWith(named, extended);
      o.tls.root_cas_pem = services->extra_roots_pem;
    }
    return netsettings::ProbeLocationForIP(ctx, ip, extended, config, o);
  }
  // The service's preferences record, read under the general lock; the
  // defaults before the service provides it.
  const guest::environment::Preferences& PreferencesLocked() const {
    // Static, so that the reference returned for the defaults stays valid after the call.
    static const guest::environment::Preferences defaults;
    std::shared_ptr<guest::environment::Preferences> p = hood.Find<guest::environment::Preferences>();
    return p ? *p : defaults;
  }
};

// The check's and the monitor's view of the service; ctx is the caller's
// operation context.
class ServiceHost final : public MonitorHost {
 public:
  // Holds plain references to the wiring and the state. Whoever creates a host must keep both
  // alive for as long as the run uses it.
  ServiceHost(Wiring& w, GateState& state, base::Context ctx) : w_(w), state_(state), ctx_(std::move(ctx)) {}

  // ---- Host ----
  base::Result<std::string> GuestControl(const base::Context& ctx, const std::string& script,
                                         const std::string& source) override {
    return w_.runtime.GuestControl(ctx, script, source);
  }
  ProbeControl SafetyProbeControl() override { return w_.probe_control; }
  base::Result<std::string> BrowserAudit(const base::Context& ctx, const std::string& body) override {
    std::shared_ptr<browser::browser::Area> browser = w_.hood.Find<browser::browser::Area>();
    // A missing browser area gives the same error as an environment that is not running, so the
    // check needs no separate case for it.
    if (!browser) return base::Fail(ErrEnvironmentNotRunning());
    std::string token;
    {
      // The token is copied inside this block and the lock released before the request, so a slow
      // guest cannot hold up the rest of the service.
      std::lock_guard lock(w_.lifetime.Lock());
      token = w_.environment.GuestTokenLocked();
    }
    return browser->Client().Request(ctx, token, "POST", "/audit", body);
  }
  // The result of the write is dropped, so a log that cannot be written does not fail a check.
  void Log(std::string_view level, std::string_view source, std::string_view message) override {
    (void)eventlog::Store::New(w_.facts.profile + "/logs").Record(level, source, message);
  }
  void SetMessage(std::string_view text) override { w_.runner.SetMessage(text); }
  base::Result<guest::environment::Location> ProbeLocationForIP(
      const base::Context& ctx, const std::string& ip, bool extended,
      const guest::environment::Config& config) override {
    auto [location, err] = w_.ProbeLocationForIP(ctx, ip, extended, config);
    if (err) return base::Fail(err);
    return EnvironmentLocation(location);
  }
  std::optional<guest::environment::Location> CurrentLocation() override {
    std::lock_guard lock(w_.lifetime.Lock());
    std::optional<exitpolicy::Location> l = state_.LocationLocked();
    if (!l) return std::nullopt;
    return EnvironmentLocation(*l);
  }
  bool LocationIPInfoFallback() override {
    std::lock_guard lock(w_.lifetime.Lock());
    return w_.PreferencesLocked().location_ipinfo_fallback;
  }
  void RecordLocation(const guest::environment::Location& location) override {
    // Encoded before the lock is taken. A location that cannot be encoded is dropped, and the
    // recorded one stays as it was.
    base::Result<std::string> text = json::Encode(location);
    if (!text) return;
    std::lock_guard lock(w_.lifetime.Lock());
    state_.recordLocationProbeLocked({}, netsettings::LocationFromJSON(*text));
  }
  base::Result<int64_t> ProbeDelay(const base::Context& ctx, const std::string& name,
                                   const std::string& url,
                                   std::chrono::milliseconds timeout) override {
    return proxy::ProbeDelay(ctx, w_.facts.profile, name, url, timeout);
  }
  bool ContainerEnvironment() override { return w_.runtime.ContainerConfigured(); }
  base::Result<ContainerConfinement> InspectContainer(const base::Context& ctx) override {
    guest::containerenv::Options o;
    serviceapi::Environment* environment = &w_.environment;
    // Captures a pointer to the service's environment and not this host, which may last for just
    // one run.
    o.managed_host = [environment] { return environment->ManagedHost(); };
    o.environment_dir = w_.runtime.EnvironmentDir(w_.facts.profile);
    base::Result<guest::containerenv::Runtime> rt =
        guest::containerenv::Runtime::Load(w_.facts.profile, std::move(o));
    if (!rt) return base::Fail(rt.error());
    base::Result<guest::containerenv::Inspection> seen = rt->Inspect(ctx);
    if (!seen) return base::Fail(seen.error());
    return ContainerConfinement{seen->filesystem_confined, seen->network_confined};
  }
  base::Result<VMDefinition> ReadVMDefinition() override {
    return safety::ReadVMDefinition(w_.runtime, w_.facts.profile);
  }

  // ---- CheckHost ----
  std::mutex& SafetyOp() override { return state_.SafetyOp(); }
  RunStart BeginRun(std::function<void()> cancel) override {
    // Reading the pause flag and storing the cancel function happen under one hold of the lock. A
    // pause made under that lock comes either before, and the run sees it and stores nothing, or
    // after, and finds a cancel function to call.
    std::lock_guard lock(w_.lifetime.Lock());
    RunStart start{state_.SafetyLocked().gate, state_.NetworkPausedLocked()};
    if (!start.paused) w_.cancels->check = std::move(cancel);
    return start;
  }
  void EndRun() override {
    std::lock_guard lock(w_.lifetime.Lock());
    // Cleared at the end so that a later cancel request does not reach into a finished run.
    w_.cancels->check = nullptr;
  }
  bool NetworkPaused() override { return state_.NetworkPaused(); }
  void SetSafetyError(const std::string& text) override {
    std::lock_guard lock(w_.lifetime.Lock());
    state_.SafetyRefLocked().error = text;
  }
  void SetExitIP(const std::string& ip) override {
    std::lock_guard lock(w_.lifetime.Lock());
    state_.SafetyRefLocked().exit_ip = ip;
  }
  void SetVerifiedAt(Clock::time_point t) override {
    std::lock_guard lock(w_.lifetime.Lock());
    state_.SafetyRefLocked().verified_at = base::FormatRFC3339Nano(t);
  }
  void SetHostIsolation(const HostIsolationReport& report) override {
    // Encoded outside the lock. If that fails, an empty text replaces the earlier report, so old
    // results are not left standing as if they were new.
    base::Result<std::string> text = json::Encode(report);
    std::lock_guard lock(w_.lifetime.Lock());
    state_.SafetyRefLocked().host_isolation = json::Raw{text ? *text : std::string()};
  }
  bool AutoLanguage() override {
    std::lock_guard lock(w_.lifetime.Lock());
    return w_.PreferencesLocked().auto_language;
  }
  base::Context OperationContext() override { return ctx_; }
  base::Error Attach(const base::Context& ctx) override { return w_.runtime.AttachGuest(ctx); }
  base::Result<guest::environment::Config> LoadConfig() override {
    // Two layers of failure: an empty optional means no loader is there and gives the not-built
    // text, while a failed load passes on its own error.
    std::optional<base::Result<guest::environment::Config>> c = w_.network.LoadConfig(w_.facts.config_path);
    if (!c) return base::Fail(webjson::NotBuiltText("环境状态与设置"));
    return *c;
  }
  base::Error RequireManagedProxy(const guest::environment::Config&) override {
    // Ignores the configuration it is given and loads the network part again from the configured
    // path. Without a loader, the network area judges an empty configuration; a failed load is
    // returned without asking it.
    std::optional<base::Result<guest::environment::NetworkConfig>> c = w_.network.Load(w_.facts.config_path);
    if (!c) return w_.network.RequireManagedProxy({}, w_.facts.profile);
    if (!*c) return c->error();
    return w_.network.RequireManagedProxy(**c, w_.facts.profile);
  }
  base::Error CloseProxyGate(std::string_view reason) override { return state_.CloseProxyGate(reason); }
  base::Result<gate::GateClient> GateClient() override { return state_.gateClient(); }
  void PublishGate(const gate::GateStatus& status) override { state_.publishGate(status); }
  void PublishReport(const gate::SafetyReport& report) override { state_.publishReport(report); }
  std::string ConfigDir() override { return w_.facts.profile; }
  std::string EnvironmentDir() override { return w_.runtime.EnvironmentDir(w_.facts.profile); }
  std::string Origin() override { return w_.facts.origin; }
  std::pair<std::string, base::Error> ProbeLocation(const base::Context& ctx,
                                                    const guest::environment::Config& config,
                                                    bool fallback) override {
    return w_.network.ProbeLocation(ctx, config, fallback);
  }
  ExitVerdict BindAndEvaluateExit(guest::environment::ExitPolicy& policy,
                                  const std::string& location) override {
    guest::environment::Host::ExitVerdict v = w_.network.BindAndEvaluateExit(policy, location);
    return {v.state, v.message};
  }
  base::Error SaveExitPolicyConfig(const guest::environment::Config& config) override {
    return w_.network.SaveExitPolicyConfig(w_.facts.profile, w_.facts.config_path, config);
  }
  base::Result<std::string> ProbeExitIP(const base::Context& ctx,
                                        const guest::environment::Config& config) override {
    return w_.ProbeExitIP(ctx, config);
  }

  // ---- MonitorHost ----
  std::mutex& MonitorOp() override { return w_.monitor_op; }
  guest::environment::MonitorTimingLog& TimingLog() override { return w_.timing; }
  // The service's own context, unlike OperationContext, which returns the one this run was started
  // with.
  base::Context Lifetime() override { return w_.lifetime.Context(); }
  bool ExitProbeTransient(const base::Error& err) override { return w_.network.ExitProbeTransient(err); }
  // All fields are read under one hold of the lock, so a round decides on values from the same
  // moment and not on a mixture.
  RoundState ReadRoundState() override {
    std::lock_guard lock(w_.lifetime.Lock());
    RoundState r;
    r.blocked = BlockedLocked();
    r.ready = w_.lifetime.ReadyLocked();
    r.paused = state_.NetworkPausedLocked();
    r.closing = w_.lifetime.ClosingLocked();
    const std::string verified = state_.SafetyLocked().verified_at;
    // A text that does not parse, or the zero time, leaves verified_at as RoundState initialises
    // it.
    if (base::Result<Clock::time_point> t = base::ParseRFC3339(verified); t && verified != gate::kZeroTime)
      r.verified_at = *t;
    return r;
  }
  bool MonitorBlocked() override {
    std::lock_guard lock(w_.lifetime.Lock());
    return BlockedLocked();
  }
  void SetMonitorCancel(std::function<void()> cancel) override {
    std::lock_guard lock(w_.lifetime.Lock());
    w_.cancels->monitor = std::move(cancel);
  }
  void CancelRound() override {
    std::lock_guard lock(w_.lifetime.Lock());
    // Runs with the general lock held, so the cancel function must be short and must not wait for
    // work that needs this lock.
    if (w_.cancels->monitor) w_.cancels->monitor();
  }
  void ForgetGate(const std::string& error) override {
    std::lock_guard lock(w_.lifetime.Lock());
    // The gate and the error change together, so no reader under the lock finds the gate gone
    // without its reason. The exit address and the verified time stay as they were.
    state_.SafetyRefLocked().gate.reset();
    state_.SafetyRefLocked().error = error;
  }
  std::string RecoveryRunID() override {
    std::lock_guard lock(w_.lifetime.Lock());
    return state_.RecoveryLocked().run_id;
  }
  void SetMonitorError(const std::string& text) override {
    std::lock_guard lock(w_.lifetime.Lock());
    state_.SetMonitorErrorLocked(text);
  }
  // Writes one text to both the safety error and the monitor error. The verified time is left
  // alone and so still shows the last success.
  void RecordObservationFailure(const std::string& text, const std::string& ip) override {
    std::lock_guard lock(w_.lifetime.Lock());
    state_.SafetyRefLocked().error = text;
    state_.SafetyRefLocked().exit_ip = ip;
    state_.SetMonitorErrorLocked(text);
  }
  // The counterpart of RecordObservationFailure: the new time and address are stored and the
  // safety, monitor and exit-probe errors cleared in one step, so a fresh time is never seen
  // beside an old error.
  void RecordRenewal(Clock::time_point now, const std::string& ip) override {
    std::lock_guard lock(w_.lifetime.Lock());
    netsettings::SafetyStateView& v = state_.SafetyRefLocked();
    v.verified_at = base::FormatRFC3339Nano(now);
    v.error.clear();
    v.exit_ip = ip;
    state_.SetMonitorErrorLocked("");
    state_.ClearExitProbeErrorLocked();
  }
  void ScheduleRecovery(const gate::GateStatus& status) override { state_.scheduleNetworkRecovery(status); }
  void CloseIdleBrowserConnections() override {
    if (std::shared_ptr<browser::browser::Area> browser = w_.hood.Find<browser::browser::Area>())
      browser->CloseIdleConnections();
  }

 private:
  // The caller must hold the general lock. A job that is not running is passed on as an empty
  // kind, whatever kind its snapshot names.
  bool BlockedLocked() {
    jobs::Job j = w_.job_slot.Snapshot();
    return NetworkMonitorBlocked(w_.lifetime.ClosingLocked(), state_.NetworkPausedLocked(),
                                 j.running ? j.kind : std::string());
  }

  Wiring& w_;
  GateState& state_;
  base::Context ctx_;
};

// The keep-alive during a guest install: monitor rounds over the network
// state while it exists.
class KeepAlive final : public InstallKeepAlive {
 public:
  explicit KeepAlive(std::shared_ptr<Wiring> wiring) : wiring_(std::move(wiring)) {}
  std::function<void()> During(const base::Context& ctx) override {
    std::shared_ptr<GateState> state = wiring_->hood.Find<GateState>();
    // Callers can call the returned stop without testing it, even when there was nothing to keep
    // alive.
    if (!state) return [] {};
    std::shared_ptr<Wiring> wiring = wiring_;
    // On the heap because the keep-alive goes on after During returns. The host has just
    // references to the wiring and the state, so those two shared pointers are kept beside it.
    auto host = std::make_shared<ServiceHost>(*wiring, *state, ctx);
    std::function<void()> stop = KeepNetworkAliveDuringInstall(
        *host, wiring->cache, ctx, [wiring](const base::Context& c, const guest::environment::Config& config) {
          return wiring->ProbeExitIP(c, config);
        });
    // The loop ends before the host, the state and the wiring it uses.
    auto guard = std::shared_ptr<void>(nullptr, [stop, host, state, wiring](void*) { stop(); });
    // Copies of the returned function share the guard, and when the last one goes the guard calls
    // stop, so dropping the function without calling it also ends the loop. A shared_ptr runs its
    // deleter even for a null pointer, which this relies on. After an explicit call, stop runs a
    // second time and must accept that.
    return [stop, guard] { stop(); };
  }

 private:
  std::shared_ptr<Wiring> wiring_;
};

}  // namespace

ServiceSafety StartServiceSafety(serviceapi::Service& s, guest::environment::Runtime& runtime,
                                 netsettings::Network& network, ServiceSafetyOptions options) {
  // The registered keep-alive and both returned functions share this one object, which lives until
  // the last of them is released.
  auto wiring = std::make_shared<Wiring>(s, runtime, network, std::move(options));
  (void)s.neighbours.Provide<RunCancels>(wiring->cancels);
  (void)s.neighbours.Provide<InstallKeepAlive>(std::make_shared<KeepAlive>(wiring));
  ServiceSafety out;
  out.check = [wiring](const base::Context& ctx) -> base::Error {
    // The shared pointer stays in scope for the whole run because the host below refers to the
    // state without owning it.
    std::shared_ptr<GateState> state = wiring->hood.Find<GateState>();
    if (!state) return base::Error::New(webjson::NotBuiltText("网络安全检查"));
    ServiceHost host(*wiring, *state, ctx);
    return RunSafetyCheck(host, wiring->cache);
  };
  out.monitor = [wiring](const base::Context& ctx) {
    std::shared_ptr<GateState> state = wiring->hood.Find<GateState>();
    // The pass has no return value, so a missing state ends it without a word. A completed round's
    // return value is dropped too, since what it finds is recorded through the host.
    if (!state) return;
    // A new host per pass carries that pass's context, while the cache and the monitor mutex come
    // from the wiring and so persist between passes.
    ServiceHost host(*wiring, *state, ctx);
    (void)MonitorSafetyWithProbe(host, wiring->cache,
                                 [wiring](const base::Context& c, const guest::environment::Config& config) {
                                   return wiring->ProbeExitIP(c, config);
                                 });
  };
  return out;
}

}  // namespace tolv::network::safety
