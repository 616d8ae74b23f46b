/*
 * Watches whether the proxy core is still bound to the right network interface and repairs the
 * binding. Observe takes a reading without changing any state; Apply checks that the reading still
 * holds, closes the gate where needed and submits a job; Rebind runs as that job and records the
 * outcome. The loss flags, retry time and monitor error are shared with the rest of the gate and
 * are touched only under the core's mutex, while slow calls run outside it.
 */
#include "internal/network/proxy_watch.h"

#include <unistd.h>

#include <cerrno>

#include "internal/eventlog/redact.h"
#include "internal/netconfig/netconfig.h"
#include "internal/proxy/applied.h"
#include "internal/proxy/binding.h"
#include "internal/proxy/ops.h"
#include "internal/proxy/store.h"
#include "internal/usererror/usererror.h"

namespace tolv::network {

namespace {

// The pause between attempts, counted from the submission of a job and again from the end of a
// failed one.
constexpr auto kRebindRetry = std::chrono::seconds(15);
constexpr auto kCoreQuestionLimit = std::chrono::seconds(2);

constexpr char kInterfaceChanged[] = "物理网卡已变化，正在重新绑定代理并检查出口";
constexpr char kRouteInterfaceChanged[] = "代理节点路由接口已变化，正在重新绑定代理并检查出口";

bool CoreRunningWithin(const ProxyWatchOps& ops, const base::Context& ctx,
                       const std::string& config_dir) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kCoreQuestionLimit);
  const bool running = ops.core_running(bounded, config_dir);
  cancel();
  return running;
}

}  // namespace

bool IsLocalProxyNode(const base::Error& err) {
  return err && base::Is(err, proxy::ErrLocalProxyNode());
}

ProxyWatchOps RealProxyWatchOps() {
  ProxyWatchOps o;
  o.bound_interface = [](const std::string& dir) {
    return proxy::BoundInterface(proxy::RuntimePath(dir));
  };
  o.physical_interface = [](const base::Context& ctx) -> base::Result<std::string> {
    return proxy::Ops().physical_interface(ctx);
  };
  o.binding_matches = [](const std::string& dir, const std::string& name) {
    return proxy::BindingMatches(proxy::RuntimePath(dir), name);
  };
  o.interface_available = proxy::InterfaceAvailable;
  // An empty error means that the settings are applied, so a caller's "if (applied(...))" is the
  // branch for settings that are not.
  o.applied = [](const std::string& dir, const std::string& url, const std::string& revision) {
    auto store = proxy::Applied(dir, url, revision);
    return store ? base::Error{} : store.error();
  };
  // A store that cannot be loaded counts as a core that is not running.
  o.core_running = [](const base::Context& ctx, const std::string& dir) {
    auto store = proxy::Load(dir);
    return store && proxy::Ops().running(ctx, dir, *store);
  };
  // The core stops before its runtime file goes, so a failed stop keeps the record of the binding.
  // A file that is already gone is no failure, which makes a repeat harmless.
  o.retire_local_core = [](const std::string& dir) -> base::Error {
    if (base::Error err = proxy::Ops().stop(dir)) return err;
    const std::string path = proxy::RuntimePath(dir);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErr("remove", path, errno);
    return {};
  };
  // The least re-apply: the core stops and starts again for the applied
  // store, and its start binds it to the interface that is the default now.
  o.rebind = [](const base::Context& ctx, const std::string& dir, const std::string& url,
                const std::string& revision) -> base::Error {
    // Looked up before the stop, so settings that are no longer applied leave the running core
    // alone.
    auto store = proxy::Applied(dir, url, revision);
    if (!store) return store.error();
    if (base::Error err = proxy::Ops().stop(dir)) return err;
    return proxy::Ops().start(ctx, dir, *store);
  };
  return o;
}

ProxyWatch::ProxyWatch(GateState& state, Core& core, ProxyWatchOps ops,
                       std::function<Clock::time_point()> now)
    : state_(state), core_(core), ops_(std::move(ops)), now_(std::move(now)) {}

// An empty observation means there is nothing to act on. The fingerprint and job id go along so
// that Apply can tell whether the reading has become stale.
InterfaceObservation ProxyWatch::Observe(const base::Context& ctx) {
  InterfaceObservation o;
  std::string job_id;
  {
    std::lock_guard lock(core_.Mu());
    // A running job may be changing the very things read here, so nothing is observed until it
    // ends.
    if (!core_.RunningJobLocked().empty()) return {};
    job_id = core_.LastJobIDLocked();
  }
  const bool down = !core_.ContainerConfigured() && !core_.VMRunning();
  base::Result<netconfig::Config> config = netconfig::Load(core_.ConfigPath());
  if (!config) return {};
  const std::string dir = core_.ConfigDir();
  // Needs the bound interface or its error filled in first, because the match is worked out from
  // them. The same interface name is not enough: the recorded binding must match too.
  auto current = [&] {
    base::Result<std::string> now = ops_.physical_interface(ctx);
    if (now) {
      o.current = *now;
    } else {
      o.current_err = now.error();
    }
    o.matches = !o.current_err && !o.bound_err && o.current == o.bound &&
                ops_.binding_matches(dir, o.current);
  };

  base::Result<std::string> bound = ops_.bound_interface(dir);
  if (down) {
    if (!bound || bound->empty()) return {};
    if (ops_.applied(dir, config->proxy_url, config->proxy_revision)) return {};
    if (ops_.interface_available(*bound)) {
      std::lock_guard lock(core_.Mu());
      // The return of the interface is reported only if its absence caused the loss. A loss for
      // another reason needs a real rebind.
      if (!(state_.ProxyNetworkLostLocked() && interface_lost_)) return {};
      o.fingerprint = config->Fingerprint();
      o.job_id = job_id;
      o.bound = *bound;
      o.interface_back = true;
      return o;
    }
    // With the interface gone but no core running, there is nothing to bind anew.
    if (!CoreRunningWithin(ops_, ctx, dir)) return {};
    o.fingerprint = config->Fingerprint();
    o.job_id = job_id;
    o.bound = *bound;
    o.restart = true;
    current();
    return o;
  }

  o.fingerprint = config->Fingerprint();
  o.job_id = job_id;
  if (bound) {
    o.bound = *bound;
  } else {
    o.bound_err = bound.error();
  }
  // Comes before the check for applied settings, so such a core is retired even when its settings
  // are no longer the applied ones.
  if (IsLocalProxyNode(o.bound_err)) return o;
  if (ops_.applied(dir, config->proxy_url, config->proxy_revision)) return {};
  if (core_.ContainerConfigured() && !o.bound_err && !o.bound.empty() &&
      !ops_.interface_available(o.bound) && !core_.VMRunning()) {
    o.restart = CoreRunningWithin(ops_, ctx, dir);
  }
  current();
  return o;
}

// The steps run in order of precedence and most of them end the call. State read by Observe is
// checked again here, since the environment may have moved on in between.
void ProxyWatch::Apply(const InterfaceObservation& o) {
  // 1–2. A stale observation does nothing: a job ran in between, or the
  // configuration changed.
  if (o.Zero()) return;
  {
    std::lock_guard lock(core_.Mu());
    if (!core_.RunningJobLocked().empty() || core_.LastJobIDLocked() != o.job_id) return;
  }
  base::Result<netconfig::Config> config = netconfig::Load(core_.ConfigPath());
  if (!config || config->Fingerprint() != o.fingerprint) return;
  const std::string dir = core_.ConfigDir();

  // 3. A core that sends a proxy to this machine is retired.
  if (IsLocalProxyNode(o.bound_err)) {
    (void)state_.CloseProxyGate(proxy::ErrLocalProxyNode().message());
    // On failure the loss flag is not set here, so a later observation of the same binding tries
    // the stop again.
    base::Error err = ops_.retire_local_core(dir);
    if (err) {
      core_.AppendEvent("error", "proxy", "停止旧代理核心失败：" + err.message());
      return;
    }
    std::lock_guard lock(core_.Mu());
    state_.SetProxyNetworkLostLocked(true);
    // Marks a loss that is not the interface's, so its availability alone cannot end it in step 5.
    interface_lost_ = false;
    interface_error_.clear();
    return;
  }

  // 4.
  if (ops_.applied(dir, config->proxy_url, config->proxy_revision)) return;

  // 5. The lost interface is back while the environment is down.
  if (o.interface_back) {
    if (core_.VMRunning()) return;
    std::lock_guard lock(core_.Mu());
    if (state_.ProxyNetworkLostLocked() && interface_lost_) {
      state_.SetProxyNetworkLostLocked(false);
      state_.SetProxyNetworkRetryLocked({});
      // Clears only the text this watch wrote itself; an error set by another monitor stays
      // visible.
      if (state_.MonitorErrorLocked() == interface_error_) state_.SetMonitorErrorLocked("");
      interface_lost_ = false;
      interface_error_.clear();
    }
    return;
  }

  // 6. No physical interface at all: its own text closes the network.
  if (o.current_err) {
    const std::string text = o.current_err.message();
    (void)state_.CloseProxyGate(text);
    std::lock_guard lock(core_.Mu());
    state_.SetMonitorErrorLocked(text);
    state_.SetProxyNetworkLostLocked(true);
    interface_lost_ = true;
    interface_error_ = text;
    return;
  }

  // 7–9.
  bool lost = false;
  Clock::time_point retry{};
  {
    std::lock_guard lock(core_.Mu());
    lost = state_.ProxyNetworkLostLocked();
    retry = state_.ProxyNetworkRetryLocked();
  }
  // A binding that cannot be read stops the repair, except when it is missing during a loss, as
  // after step 3 removed the runtime file. Then there is nothing to compare and a rebind is due.
  if (o.bound_err && !(lost && base::Is(o.bound_err, base::ErrNotExist()))) return;
  const Clock::time_point now = Now();
  // A fresh mismatch acts at once, while a known loss waits for its retry time. With a retry due
  // at 15 s, a pass at 10 s does nothing and one at 15 s goes on, even if the binding matches by
  // then.
  if (!((!o.matches && !lost) || (lost && !(now < retry)))) return;

  // 10. A running environment: closed, then bound anew.
  if (core_.VMRunning()) {
    // The route text is left for one case: the interface is the same and no loss was known, but
    // the recorded binding does not match.
    const char* reason = o.current != o.bound || lost ? kInterfaceChanged : kRouteInterfaceChanged;
    // If the gate cannot be closed, nothing is recorded and no job starts, so the core is not
    // restarted behind an open gate.
    if (state_.CloseProxyGate(reason)) return;
    {
      std::lock_guard lock(core_.Mu());
      state_.SetProxyNetworkLostLocked(true);
      state_.SetProxyNetworkRetryLocked(now + kRebindRetry);
      interface_lost_ = false;
      interface_error_.clear();
    }
    SubmitRebind();
    return;
  }

  // 11. Environment down, the core on a vanished interface.
  if (o.restart) {
    {
      std::lock_guard lock(core_.Mu());
      state_.SetProxyNetworkLostLocked(true);
      state_.SetProxyNetworkRetryLocked(now + kRebindRetry);
      // Lets step 5 end the loss if the old interface returns before a rebind settles it.
      interface_lost_ = true;
    }
    core_.AppendEvent("warn", "proxy", "代理核心绑定的出口网卡已失效，正在自动重新绑定");
    SubmitRebind();
  }
}

// A refused job is only logged. The callers have already set the loss and the retry time, so a
// later pass tries again. The job keeps a pointer to this object, which must outlive it.
void ProxyWatch::SubmitRebind() {
  if (base::Error err = core_.SubmitJob("proxy-network", [this] { return Rebind(); })) {
    core_.Log("warn", "proxy", "proxy-network job not started: " + err.message());
  }
}

// Loads the configuration anew, because it may have changed since the job was submitted. A failure
// at any stage ends in the same handling below.
base::Error ProxyWatch::Rebind() {
  core_.SetJobMessage("正在识别物理网卡并重新绑定代理…");
  base::Error err;
  if (base::Result<netconfig::Config> config = netconfig::Load(core_.ConfigPath()); !config) {
    err = config.error();
  } else if (base::Error applied =
                 ops_.applied(core_.ConfigDir(), config->proxy_url, config->proxy_revision)) {
    err = applied;
  } else {
    err = ops_.rebind(core_.JobContext(), core_.ConfigDir(), config->proxy_url,
                      config->proxy_revision);
  }
  std::lock_guard lock(core_.Mu());
  // Cleared on failure as well: from here on the loss belongs to the rebind, and the interface
  // merely being available must not end it.
  interface_lost_ = false;
  interface_error_.clear();
  if (err) {
    state_.SetProxyNetworkLostLocked(true);
    state_.SetProxyNetworkRetryLocked(Now() + kRebindRetry);
    // A canceled job still counts as a loss with a retry, but leaves the shown error as it was.
    if (!base::Is(err, base::ErrCanceled())) {
      state_.SetMonitorErrorLocked(eventlog::RedactWithPublicNames(
          usererror::Display("恢复代理连接", err, "连接恢复后会自动重试，也可手动重新检测。")
              .message(),
          {}));
    }
  } else {
    // Success ends the loss whatever caused it, and clears the monitor error without comparing its
    // text.
    state_.SetProxyNetworkLostLocked(false);
    state_.SetProxyNetworkRetryLocked({});
    state_.SetMonitorErrorLocked("");
  }
  return err;
}

}  // namespace tolv::network
