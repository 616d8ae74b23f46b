/*
 * Checks that the running proxy core is bound to the current physical network interface, and
 * restarts a wrongly bound core while the environment is down. Callers enter through
 * EnsureBeforeUse, which accepts a recent pass or joins the one verification in flight. That
 * verification runs on its own thread, stores its result under the mutex and wakes the waiters. A
 * pass is tied to the key of the two configuration files and to a generation number, so a change
 * during the run keeps it from being cached.
 */
#include "internal/proxy/binding_watch.h"

#include <sys/stat.h>

#include <thread>

#include "internal/netconfig/netconfig.h"
#include "internal/proxy/applied.h"
#include "internal/proxy/binding.h"
#include "internal/proxy/control_api.h"
#include "internal/proxy/ops.h"

namespace tolv::proxy {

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
  base::Result<environment::Config> config = netconfig::Load(s_.ConfigPath());
  if (!config) return {};
  struct stat st {};
  if (::stat(RuntimePath(s_.ConfigDir()).c_str(), &st) != 0) return {};
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return config->Fingerprint() + "|" + std::to_string(mtime) + "|" + std::to_string(st.st_size);
}

void ProxyBindingCheck::Invalidate() {
  std::lock_guard lock(mu_);
  // A running verification compares this with the number it started with before it stores a pass.
  ++generation_;
  key_.clear();
  bound_.clear();
  passed_ = {};
}

base::Result<std::string> ProxyBindingCheck::Verify(const base::Context& ctx) {
  const std::string dir = s_.ConfigDir();
  // 1. Anything to verify?
  base::Result<environment::Config> config = netconfig::Load(s_.ConfigPath());
  // The empty name from these early exits lets EnsureBeforeUse succeed but is not cached as a
  // pass.
  if (!config) return std::string();
  if (AppliedCached(reader_, dir, config->proxy_url, config->proxy_revision)) return std::string();
  struct stat st {};
  if (::stat(RuntimePath(dir).c_str(), &st) != 0) return std::string();
  base::Result<std::shared_ptr<const Store>> store = reader_.Load(dir);
  if (!store) return std::string();
  {
    auto [limited, cancel] = base::WithTimeout(ctx, kRunningLimit);
    const bool running = Running(limited, dir, **store);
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
  // Another operation is not waited for; the caller gets the stale error instead.
  if (!op.owns_lock()) return bound;
  // Things may have changed before the lock was obtained, so the environment, the binding, the
  // settings and the store are looked at again under it.
  if (s_.VMRunning()) return bound;
  if (CheckProxyInterfaceBindingName(ctx, dir)) return std::string();
  base::Result<environment::Config> again = netconfig::Load(s_.ConfigPath());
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
    // An empty key never matches, so unreadable files do not reuse a pass.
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
            // The limit hangs on the activity's context, not on the first caller's: a caller that
            // gives up does not cancel the check for the others.
            auto [limited, cancel] = base::WithTimeout(activity.ctx, kVerifyLimit);
            base::Result<std::string> bound = self->Verify(limited);
            cancel();
            const std::string now_key = self->Key();
            std::vector<std::shared_ptr<base::Signal>> waiters;
            {
              std::lock_guard lock(self->mu_);
              call->err = bound ? base::Error{} : bound.error();
              call->done = true;
              // Moved out so that the waiters are notified after the mutex is released; they need
              // it to read the result.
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
    // Registered under the mutex that also guards completion, so the notification cannot be
    // missed.
    call->waiters.push_back(waiter);
  }
  // 4.
  std::function<bool()> stop = base::AfterFunc(ctx, [waiter] { waiter->notify(); });
  waiter->wait();
  (void)stop();
  std::lock_guard lock(mu_);
  // A finished result wins even if the context has ended too. Otherwise only this caller leaves,
  // and the verification goes on.
  if (call->done) return call->err;
  return ctx.err();
}

}  // namespace tolv::proxy
