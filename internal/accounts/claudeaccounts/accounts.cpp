#include "internal/accounts/claudeaccounts/accounts.h"

#include "internal/foundation/base/text.h"
#include "internal/accounts/claudeaccounts/guest_reports.h"
#include "internal/foundation/eventlog/store.h"

namespace tolv::accounts::claudeaccounts {

// ---- Flight ------------------------------------------------------------------------

void Flight::Finish(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

int Flight::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

bool Flight::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::optional<base::Error> Flight::Wait(const base::Context& ctx) const {
  // The context's end wakes the waiter through the same condition.
  auto stop = base::AfterFuncJoined(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++waiters_;
  cv_.wait(lock, [&] { return done_ || ctx.done(); });
  --waiters_;
  std::optional<base::Error> out;
  if (done_) out = err_;
  lock.unlock();
  stop();
  return out;
}

// ---- Accounts ----------------------------------------------------------------------

int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The tasks run on the contexts of their activities, which end with the
// service's lifetime; the group itself only joins them.
Accounts::Accounts(Core core) : core_(std::move(core)) {}

Accounts::~Accounts() { Close(); }

void Accounts::Close() { tasks_.Close(); }

void Accounts::SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

Clock::time_point Accounts::Now() const { return now_ ? now_() : Clock::now(); }

base::Error Accounts::Save(ClaudeAccountList& list) const {
  return SaveClaudeAccounts(core_.profile, list, core_.bump_desktop_catalog_revision);
}

bool Accounts::HasDefaultDesktop() {
  std::lock_guard lock(m_.mu);
  auto list = Load();
  return !list || HasDesktop(*list, "default");
}

StateFlags Accounts::Flags() const { return core_.flags ? core_.flags() : StateFlags{}; }

std::optional<base::Context> Accounts::Access() const {
  if (!core_.access) return base::Context::Background();
  return core_.access();
}

std::pair<base::Context, std::function<void()>> Accounts::Bounded(
    const base::Context& ctx, std::chrono::nanoseconds limit, const base::Context& epoch) const {
  auto [limited, cancel_limit] = base::WithTimeout(ctx, limit);
  auto [c, cancel] = base::WithCancel(limited);
  auto stop = base::AfterFunc(epoch, cancel);
  return {c, [stop, cancel, cancel_limit] {
            stop();
            cancel();
            cancel_limit();
          }};
}

std::vector<TerminalSummary> Accounts::Terminals() const {
  return core_.terminals ? core_.terminals() : std::vector<TerminalSummary>{};
}

bool Accounts::VMRunning() const { return core_.vm_running && core_.vm_running(); }
bool Accounts::Container() const { return core_.container_configured && core_.container_configured(); }

base::Result<std::string> Accounts::RunGuest(const base::Context& ctx, const std::string& command,
                                             const ClaudeAccount* account) {
  std::string line;
  if (account && !account->proxy_node_id.empty()) {
    if (!core_.route_selected)
      return base::Fail(NewAccountRouteError(std::string(ErrAccountNetworkFailed().message())));
    auto routed = core_.route_selected(ctx, command, *account);
    if (!routed) return base::Fail(routed.error());
    line = std::move(*routed);
  } else {
    line = core_.wrap_as_work_user ? core_.wrap_as_work_user(command) : command;
  }
  if (!core_.guest) return base::Fail("environment is not running");
  return core_.guest(ctx, line);
}

base::Result<std::string> Accounts::UnitState(std::string_view instance,
                                              std::chrono::nanoseconds limit,
                                              const base::Context& parent) {
  auto [c, cancel] = base::WithTimeout(parent, limit);
  auto out = RunGuest(c,
                      "systemctl show --property=ActiveState --value desktop-" +
                          std::string(instance) + ".service",
                      nullptr);
  cancel();
  if (!out) return base::Fail(out.error());
  return std::string(base::TrimSpace(*out));
}

base::Error Accounts::Background(const base::Context& epoch,
                                 std::function<void(const base::Context&)> f) {
  Activity activity;
  if (core_.begin_activity) {
    auto a = core_.begin_activity(epoch);
    if (!a) return a.error();
    activity = std::move(*a);
  } else {
    activity.ctx = epoch;
    activity.end = [] {};
  }
  auto shared = std::make_shared<Activity>(std::move(activity));
  base::Error err = tasks_.Go([shared, f = std::move(f)] {
    f(shared->ctx);
    shared->end();
  });
  if (err) shared->end();
  return err;
}

}  // namespace tolv::accounts::claudeaccounts
