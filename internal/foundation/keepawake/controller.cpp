/*
 * Turns activity samples into decisions to hold or release a power request, and separately picks
 * program status reports out of terminal output. The controller owns at most one run; the run's
 * thread loops over samples handed to it by a sampler thread, asks the policy, and starts or joins
 * a holder thread. Decision and power state sit behind the run's own mutex, so views can read them
 * while the loop works. The status parser shares nothing with this and takes no lock, so calls on
 * one object must not overlap.
 */
#include "internal/foundation/keepawake/controller.h"

#include <condition_variable>
#include <deque>
#include <optional>

#include "internal/foundation/base/text.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::keepawake {

agentAwakeSample sampleAgentAwake(const base::Context&) {
  agentAwakeSample s;
  s.resetReason = "idle";
  return s;
}

Decision agentAwakeRun::decision() const {
  std::lock_guard lock(mu_);
  return decision_;
}

State agentAwakeRun::power() const {
  std::lock_guard lock(mu_);
  return power_;
}

void agentAwakeRun::watch(const base::Context& ctx, const SampleFunc& sample,
                          const HolderFunc& holder, std::chrono::nanoseconds tick) {
  // The hand-over from the sampler: one sample at a time, taken by the loop.
  std::mutex qmu;
  std::condition_variable qcv;
  std::optional<agentAwakeSample> pending;
  bool stop = false;
  auto wake = [&] {
    std::lock_guard lock(qmu);
    stop = true;
    qcv.notify_all();
  };
  auto [stop_ctx, stop_cancel] = base::WithCancel(ctx);
  // A condition variable cannot wait on a context, so this thread turns cancellation into a
  // notification.
  std::thread waker([&, c = stop_ctx] {
    c.wait();
    wake();
  });
  std::thread sampler([&, c = stop_ctx] {
    for (;;) {
      auto [sctx, scancel] = base::WithTimeout(c, std::chrono::seconds(6));
      agentAwakeSample s = sample(sctx);
      scancel();
      {
        std::unique_lock lock(qmu);
        // Blocks until the loop has taken the previous sample, so none is overwritten; stop also
        // ends the wait, or the final join would hang.
        qcv.wait(lock, [&] { return !pending || stop; });
        if (stop) return;
        pending = std::move(s);
        qcv.notify_all();
      }
      if (c.wait_for(tick)) return;
    }
  });

  AgentPolicy policy;
  std::optional<Time> timer;
  base::CancelFunc holder_cancel;
  std::thread holder_task;
  auto stop_holder = [&] {
    if (!holder_task.joinable()) return;
    holder_cancel();
    holder_task.join();
  };
  auto apply = [&](const Decision& d) {
    // The decision is published before the power request changes, so a
    // reader that sees the request released also sees the decision that
    // released it (no expiry left in the view).
    {
      std::lock_guard lock(mu_);
      decision_ = d;
    }
    // joinable() doubles as the "holder started" flag. A holder that returns by itself stays
    // joinable, so it is not started again until a release decision has joined it.
    if (d.Hold && !holder_task.joinable()) {
      auto [hctx, hcancel] = base::WithCancel(ctx);
      holder_cancel = hcancel;
      holder_task = std::thread([this, holder, hctx = hctx] {
        holder(hctx, [this](const State& s) {
          std::lock_guard lock(mu_);
          power_ = s;
        });
      });
    } else if (!d.Hold && holder_task.joinable()) {
      stop_holder();
    }
    // Each decision replaces the old expiry; a hold without one leaves the loop waiting for
    // samples alone.
    timer.reset();
    if (d.Hold && d.ExpiresAt != Time{}) timer = d.ExpiresAt;
  };

  for (;;) {
    std::optional<agentAwakeSample> got;
    bool fired = false;
    {
      std::unique_lock lock(qmu);
      auto ready = [&] { return pending.has_value() || stop; };
      if (timer) {
        // The policy's times are wall-clock times.
        auto left = *timer - Clock::now();
        // An expiry already past is clamped to a zero wait. The predicate is checked again at the
        // timeout, so a sample that arrives by then wins and fired stays false.
        if (!qcv.wait_for(lock, std::max<Clock::duration>(left, Clock::duration::zero()), ready))
          fired = true;
      } else {
        qcv.wait(lock, ready);
      }
      if (stop) break;
      if (pending) {
        got = std::move(pending);
        // Moving out of an optional leaves it engaged; without the reset the sampler would never
        // see the slot free.
        pending.reset();
        qcv.notify_all();
      }
    }
    const Time now = Clock::now();
    if (got) {
      // A reset reason takes precedence over err and the snapshot, and bypasses Decide: the hold
      // is released at once.
      if (!got->resetReason.empty()) {
        policy = AgentPolicy();
        apply(Decision{got->resetReason, Time{}, false});
        continue;
      }
      if (got->err) {
        // Marks the policy unknown: an invalid snapshot does exactly that.
        (void)policy.Observe(now, Snapshot{});
      } else {
        (void)policy.Observe(now, got->snapshot);
      }
      apply(policy.Decide(now));
    } else if (fired) {
      apply(policy.Decide(now));
    }
  }
  timer.reset();
  stop_holder();
  stop_cancel();
  // Both helper threads use locals of this function by reference, so they must end before it
  // returns.
  sampler.join();
  waker.join();
}

agentAwakeController::agentAwakeController(Options o) : o_(std::move(o)) {
  if (!o_.sample) o_.sample = sampleAgentAwake;
  if (!o_.holder)
    o_.holder = [](const base::Context& ctx, const std::function<void(const State&)>& report) {
      Run(ctx, report);
    };
  if (!o_.lifetime) o_.lifetime = [] { return base::Context::Background(); };
}

agentAwakeController::~agentAwakeController() { stopAgentAwake(false); }

base::Error agentAwakeController::loadAgentAwake() { return {}; }

// Neither starts nor stops a run; a changed Enabled acts at the next stopAgentAwake(true), though
// views show it immediately.
void agentAwakeController::SetPreferences(awakePreferences p) {
  std::lock_guard lock(mu_);
  prefs_ = std::move(p);
}

// The caller holds mu_ and has cleared run_. The thread keeps only a raw pointer, which stays
// valid because the run is joined before it is dropped.
void agentAwakeController::startAgentAwakeLocked() {
  auto run = std::make_shared<agentAwakeRun>();
  auto [ctx, cancel] = base::WithCancel(o_.lifetime());
  run->cancel = cancel;
  agentAwakeRun* raw = run.get();
  run->task = std::thread([raw, c = ctx, sample = o_.sample, holder = o_.holder, tick = o_.tick] {
    raw->watch(c, sample, holder, tick);
  });
  run_ = std::move(run);
}

void agentAwakeController::stopAgentAwake(bool restart) {
  // Held through the join, so views block until the run has ended, and a sample or holder callback
  // that called back into the controller would deadlock.
  std::lock_guard lock(mu_);
  if (run_) {
    run_->cancel();
    if (run_->task.joinable()) run_->task.join();
    run_.reset();
  }
  if (restart && prefs_.Enabled) startAgentAwakeLocked();
}

bool agentAwakeController::Running() {
  std::lock_guard lock(mu_);
  return run_ != nullptr;
}

agentAwakeView agentAwakeController::ViewLocked() {
  agentAwakeView v;
  v.enabled = prefs_.Enabled;
  v.pairedMode = prefs_.PairedMode.empty() ? "always" : prefs_.PairedMode;
  v.supported = false;
  v.paired = o_.paired ? o_.paired() : false;  // the pairing's lock is its own
  v.reason = "disabled";
  if (run_) {
    // Decision and power are read under separate locks and may come from different moments. Before
    // the first sample the reason is "unknown".
    Decision d = run_->decision();
    State p = run_->power();
    v.reason = d.Reason;
    if (d.ExpiresAt != Time{}) v.expiresAt = base::FormatRFC3339Nano(d.ExpiresAt);
    v.active = p.Active;
    v.error = p.Error;
  }
  return v;
}

agentAwakeView agentAwakeController::View() {
  std::lock_guard lock(mu_);
  return ViewLocked();
}

void agentAwakeController::agentAwakeSettings(web::ResponseWriter& w, web::Request& r) {
  std::lock_guard lock(mu_);
  if (r.method == "POST") {
    web::Error(w, "请在本机 Mac 工作台设置 Agent 防休眠", 403);
    return;
  }
  webjson::JSONReply(w, ViewLocked());
}

// ---- Terminal program status ----------------------------------------------------

namespace {
constexpr std::string_view kOpener = "\x1b]7501;";
constexpr size_t kMaxPayload = 160;
}  // namespace

void terminalProgramStatus::observe(std::string_view chunk, Time now) {
  std::string data = std::move(partial);
  partial.clear();
  data.append(chunk);
  size_t pos = 0;
  for (;;) {
    size_t start = data.find(kOpener, pos);
    if (start == std::string::npos) {
      // The longest tail that begins an opener.
      size_t keep = std::min<size_t>(kOpener.size() - 1, data.size() - pos);
      // Tries the longest tail first: for a chunk ending in "ab", ESC, "]75", lengths 6 and 5 fail
      // and 4 matches, so those four bytes wait for the next chunk.
      for (; keep > 0; --keep) {
        if (kOpener.starts_with(std::string_view(data).substr(data.size() - keep))) break;
      }
      partial = data.substr(data.size() - keep);
      return;
    }
    size_t body = start + kOpener.size();
    size_t term = data.find_first_of(std::string_view("\x07\x1b", 2), body);
    // An ESC as the last byte is undecided, since its backslash may open the next chunk.
    if (term == std::string::npos || (data[term] == '\x1b' && term + 1 == data.size())) {
      // Bounds what an unterminated report can make the object store.
      if (data.size() - body <= kMaxPayload) partial = data.substr(start);
      return;
    }
    std::string_view payload(data.data() + body, term - body);
    if (data[term] == '\x07') {
      if (payload.size() <= kMaxPayload) status(payload, now);
      pos = term + 1;
    } else if (data[term + 1] == '\\') {
      if (payload.size() <= kMaxPayload) status(payload, now);
      pos = term + 2;
    } else {
      pos = term + 1;
    }
  }
}

void terminalProgramStatus::status(std::string_view payload, Time now) {
  std::string app, kind, st;
  bool has_app = false;
  size_t pos = 0;
  while (pos <= payload.size()) {
    size_t end = payload.find(':', pos);
    if (end == std::string_view::npos) end = payload.size();
    std::string_view field = payload.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = field.find('=');
    std::string_view key = field.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : field.substr(eq + 1);
    // State changes only after the loop, so an id field anywhere discards the whole report.
    if (key == "id") return;
    if (key == "app") {
      app = value;
      has_app = true;
    } else if (key == "kind") {
      kind = value;
    } else if (key == "state") {
      st = value;
    }
  }
  if (st == "clear" && !has_app) {
    state.clear();
    return;
  }
  if (app != "codex") return;
  std::string next;
  if (st == "done" || st == "idle" || st == "error") {
    next = "idle";
  } else if (st == "working") {
    next = "running";
  } else if (st == "blocked") {
    // For example, "state=blocked" with "kind=permission" gives "approval", without a kind
    // "unknown", and with another kind "idle".
    next = kind == "permission" ? "approval" : kind.empty() ? "unknown" : "idle";
  } else {
    return;
  }
  // Repeated reports move lastReport but not since: "working" at 10 s and 15 s leaves since at 10
  // s.
  lastReport = now;
  if (next != state) {
    state = next;
    since = now;
  }
}

}  // namespace tolv::keepawake
