#include "internal/network/proxy/binding_watch.h"

#include <sys/stat.h>

#include <thread>

#include "internal/foundation/eventlog/redact.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/network/proxy/apply.h"
#include "internal/network/proxy/health.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/network/proxy/applied.h"
#include "internal/network/proxy/binding.h"
#include "internal/network/proxy/change_jobs.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/proxy/ops.h"

namespace tolv::network::proxy {

namespace {

constexpr auto kPassLife = std::chrono::seconds(3);
constexpr auto kVerifyLimit = std::chrono::seconds(30);
constexpr auto kRunningLimit = std::chrono::seconds(2);
constexpr std::string_view kRestartLine = "检测到代理核心出口网卡已变化，正在自动重新绑定";

}  // namespace

base::Result<std::string> CheckProxyInterfaceBindingName(const base::Context& ctx,
                                                         const std::string& config_dir) {
  base::Result<std::string> bound = BoundInterface(RuntimePath(config_dir));
  if (!bound) return bound;
  base::Result<std::string> current = Ops().physical_interface(ctx);
  if (!current) return current;
  if (BindingMatches(RuntimePath(config_dir), *current)) return bound;
  return base::Fail(base::Error(std::make_shared<StaleInterfaceError>(*bound, *current)));
}

std::string ProxyBindingCheck::Key() {
  base::Result<guest::environment::Config> config = netconfig::Load(s_.ConfigPath());
  if (!config) return {};
  struct stat st {};
  if (::stat(RuntimePath(s_.ConfigDir()).c_str(), &st) != 0) return {};
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return config->Fingerprint() + "|" + std::to_string(mtime) + "|" + std::to_string(st.st_size);
}

void ProxyBindingCheck::Invalidate() {
  std::lock_guard lock(mu_);
  ++generation_;
  key_.clear();
  bound_.clear();
  passed_ = {};
}

base::Result<std::string> ProxyBindingCheck::Verify(const base::Context& ctx) {
  const std::string dir = s_.ConfigDir();
  // 1. Anything to verify?
  base::Result<guest::environment::Config> config = netconfig::Load(s_.ConfigPath());
  if (!config) return std::string();
  if (AppliedCached(reader_, dir, config->proxy_url, config->proxy_revision)) return std::string();
  struct stat st {};
  if (::stat(RuntimePath(dir).c_str(), &st) != 0) return std::string();
  base::Result<std::shared_ptr<const Store>> store = reader_.Load(dir);
  if (!store) return std::string();
  {
    auto [limited, cancel] = base::WithTimeout(ctx, kRunningLimit);
    const bool running = Ops().running(limited, dir, **store);
    cancel();
    if (!running) return std::string();
  }
  // 2.
  base::Result<std::string> bound = CheckProxyInterfaceBindingName(ctx, dir);
  if (bound) return bound;
  // 3.
  if (!base::As<StaleInterfaceError>(bound.error()) || s_.VMRunning()) return bound;
  // 4.
  std::unique_lock<std::mutex> op = s_.TryOperationLock();
  if (!op.owns_lock()) return bound;
  if (s_.VMRunning()) return bound;
  if (CheckProxyInterfaceBindingName(ctx, dir)) return std::string();
  base::Result<guest::environment::Config> again = netconfig::Load(s_.ConfigPath());
  if (!again || AppliedCached(reader_, dir, again->proxy_url, again->proxy_revision)) return bound;
  base::Result<std::shared_ptr<const Store>> fresh = reader_.Load(dir);
  if (!fresh) return bound;
  s_.Log("warn", "proxy", kRestartLine);
  Invalidate();
  if (base::Error e = Ops().start(ctx, dir, **fresh)) return base::Fail(e);
  s_.ClearProxyNetworkLoss();
  return std::string();
}

base::Error ProxyBindingCheck::EnsureBeforeUse(const base::Context& ctx) {
  // 1.
  const std::string key = Key();
  std::shared_ptr<Call> call;
  auto waiter = std::make_shared<base::Signal>();
  {
    // 2.
    std::lock_guard lock(mu_);
    if (!key.empty() && key == key_ && std::chrono::steady_clock::now() - passed_ < kPassLife &&
        InterfaceAvailable(bound_))
      return {};
    // 3.
    if (!call_) {
      base::Result<Service::Activity> activity = s_.BeginActivity();
      if (!activity) return activity.error();
      call_ = std::make_shared<Call>();
      std::thread(
          [self = shared_from_this(), call = call_, activity = *activity, key, gen = generation_] {
            auto [limited, cancel] = base::WithTimeout(activity.ctx, kVerifyLimit);
            base::Result<std::string> bound = self->Verify(limited);
            cancel();
            const std::string now_key = self->Key();
            std::vector<std::shared_ptr<base::Signal>> waiters;
            {
              std::lock_guard lock(self->mu_);
              call->err = bound ? base::Error{} : bound.error();
              call->done = true;
              waiters.swap(call->waiters);
              if (self->call_ == call) self->call_.reset();
              if (bound && !bound->empty() && now_key == key && self->generation_ == gen) {
                self->key_ = key;
                self->bound_ = *bound;
                self->passed_ = std::chrono::steady_clock::now();
              }
            }
            for (const auto& w : waiters) w->notify();
            activity.end();
          })
          .detach();  // owned by the service activity, which the service waits for
    }
    call = call_;
    call->waiters.push_back(waiter);
  }
  // 4.
  std::function<bool()> stop = base::AfterFunc(ctx, [waiter] { waiter->notify(); });
  waiter->wait();
  (void)stop();
  std::lock_guard lock(mu_);
  if (call->done) return call->err;
  return ctx.err();
}

}  // namespace tolv::network::proxy

namespace tolv::network::proxy {

namespace {
constexpr auto kRebindRetry = std::chrono::seconds(15);
constexpr std::string_view kRestartingLine = "代理核心绑定的出口网卡已失效，正在自动重新绑定";
constexpr std::string_view kRebindMessage = "正在识别物理网卡并重新绑定代理…";
}  // namespace

InterfaceObservation InterfaceWatch::Observe(const base::Context& ctx) {
  InterfaceObservation o;
  // 1.
  const jobs::Job job = s_.JobSnapshot();
  if (job.running) return {};
  // 2. A container environment is not built on this platform's service.
  const bool down = !s_.VMRunning();
  // 3.
  base::Result<guest::environment::Config> config = netconfig::Load(s_.ConfigPath());
  if (!config || config->IsManagedHost()) return {};
  const std::string dir = s_.ConfigDir();
  const std::string path = RuntimePath(dir);
  auto fill_current = [&] {
    base::Result<std::string> current = Ops().physical_interface(ctx);
    if (current) {
      o.current = *current;
    } else {
      o.current_err = current.error();
    }
    o.matches = !o.current_err && !o.bound_err && o.current == o.bound &&
                BindingMatches(path, o.current);
  };
  if (down) {
    // 4.
    base::Result<std::string> bound = BoundInterface(path);
    if (!bound || bound->empty()) return {};
    if (AppliedCached(reader_, dir, config->proxy_url, config->proxy_revision)) return {};
    if (InterfaceAvailable(*bound)) {
      bool back = false;
      s_.UpdateProxyLoss([&](Service::ProxyLoss& l) { back = l.network_lost && l.interface_lost; });
      if (!back) return {};
      o.fingerprint = config->Fingerprint();
      o.job_id = job.id;
      o.bound = *bound;
      o.interface_back = true;
      return o;
    }
    base::Result<std::shared_ptr<const Store>> store = reader_.Load(dir);
    if (!store) return {};
    auto [limited, cancel] = base::WithTimeout(ctx, kRunningLimit);
    const bool running = Ops().running(limited, dir, **store);
    cancel();
    if (!running) return {};
    o.fingerprint = config->Fingerprint();
    o.job_id = job.id;
    o.bound = *bound;
    o.restart = true;
    fill_current();
    return o;
  }
  // 5.
  o.fingerprint = config->Fingerprint();
  o.job_id = job.id;
  base::Result<std::string> bound = BoundInterface(path);
  if (bound) {
    o.bound = *bound;
  } else {
    o.bound_err = bound.error();
  }
  if (o.bound_err && base::Is(o.bound_err, ErrLocalProxyNode())) return o;
  if (AppliedCached(reader_, dir, config->proxy_url, config->proxy_revision)) return {};
  fill_current();
  return o;
}

void InterfaceWatch::Apply(const InterfaceObservation& o, std::chrono::system_clock::time_point now) {
  // 1.
  if (o.fingerprint.empty()) return;
  const jobs::Job job = s_.JobSnapshot();
  if (job.running || job.id != o.job_id) return;
  // 2.
  base::Result<guest::environment::Config> config = netconfig::Load(s_.ConfigPath());
  if (!config || config->Fingerprint() != o.fingerprint) return;
  const std::string dir = s_.ConfigDir();
  // 3.
  if (o.bound_err && base::Is(o.bound_err, ErrLocalProxyNode())) {
    if (base::Error e = RetireLocalProxyCore(s_, [this] {
          s_.UpdateProxyLoss([](Service::ProxyLoss& l) {
            l.network_lost = true;
            l.interface_lost = false;
            l.interface_error.clear();
          });
        }))
      s_.Log("error", "proxy", "停止旧代理核心失败：" + e.message());
    return;
  }
  // 4.
  if (AppliedCached(reader_, dir, config->proxy_url, config->proxy_revision)) return;
  // 5.
  if (o.interface_back) {
    if (s_.VMRunning()) return;
    s_.UpdateProxyLoss([](Service::ProxyLoss& l) {
      if (!l.network_lost || !l.interface_lost) return;
      l.network_lost = false;
      l.retry = {};
      if (l.monitor_error == l.interface_error) l.monitor_error.clear();
      l.interface_lost = false;
      l.interface_error.clear();
    });
    return;
  }
  // 6.
  if (o.current_err) {
    const std::string text = o.current_err.message();
    check_->Invalidate();
    (void)CloseProxyGate(s_, text);
    s_.UpdateProxyLoss([&](Service::ProxyLoss& l) {
      l.monitor_error = text;
      l.network_lost = true;
      l.interface_lost = true;
      l.interface_error = text;
    });
    return;
  }
  // 7.
  bool lost = false;
  std::chrono::system_clock::time_point retry{};
  s_.UpdateProxyLoss([&](Service::ProxyLoss& l) {
    lost = l.network_lost;
    retry = l.retry;
  });
  // 8.
  if (o.bound_err && !(lost && base::Is(o.bound_err, base::ErrNotExist()))) return;
  // 9.
  if (!((!o.matches && !lost) || (lost && !(now < retry)))) return;
  auto submit = [this] {
    // The job record keeps the rebind's own text (the job manager shows
    // only a user failure's).
    (void)s_.SubmitJob("proxy-network", [this]() -> base::Error {
      return JobFailure(Rebind(std::chrono::system_clock::now()));
    });
  };
  // 10.
  if (s_.VMRunning()) {
    check_->Invalidate();
    const std::string_view reason =
        (o.current != o.bound || lost) ? kUplinkChanged : kRouteInterfaceChanged;
    if (CloseProxyGate(s_, reason)) return;
    s_.UpdateProxyLoss([&](Service::ProxyLoss& l) {
      l.network_lost = true;
      l.retry = now + kRebindRetry;
      l.interface_lost = false;
      l.interface_error.clear();
    });
    submit();
    return;
  }
  // 11.
  if (o.restart) {
    check_->Invalidate();
    s_.UpdateProxyLoss([&](Service::ProxyLoss& l) {
      l.network_lost = true;
      l.retry = now + kRebindRetry;
      l.interface_lost = true;
    });
    s_.Log("warn", "proxy", kRestartingLine);
    submit();
  }
}

base::Error InterfaceWatch::Rebind(std::chrono::system_clock::time_point now) {
  check_->Invalidate();
  s_.SetMessage(kRebindMessage);
  base::Error err;
  base::Result<guest::environment::Config> config = netconfig::Load(s_.ConfigPath());
  if (!config) {
    err = config.error();
  } else if (base::Result<Store> store =
                 Applied(s_.ConfigDir(), config->proxy_url, config->proxy_revision);
             !store) {
    err = store.error();
  } else {
    err = ApplyProxy(s_, std::nullopt, false, *store, *config);
  }
  check_->Invalidate();
  const bool cancelled = base::Is(err, base::ErrCanceled());
  const std::string shown =
      err && !cancelled
          ? eventlog::RedactWithPublicNames(usererror::Display("恢复代理连接", err,
                                                  "连接恢复后会自动重试，也可手动重新检测。")
                                                  .message(),
                                          {})
          : std::string();
  s_.UpdateProxyLoss([&](Service::ProxyLoss& l) {
    l.interface_lost = false;
    l.interface_error.clear();
    if (err) {
      l.network_lost = true;
      l.retry = now + kRebindRetry;
      if (!cancelled) l.monitor_error = shown;
    } else {
      l.network_lost = false;
      l.retry = {};
      l.monitor_error.clear();
    }
  });
  return err;
}

}  // namespace tolv::network::proxy
