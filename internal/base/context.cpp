/*
 * Builds contexts as a chain of shared states, each pointing at its nearest cancellable one, the
 * canceler, whose lock guards the end, the errors and the callbacks. Cancelling marks a state
 * once, wakes its waiters, then runs its callbacks, which is also how children are cancelled.
 * Deadlines reach the same Cancel from one timer thread. A state's lock may be held while the
 * timer queue's lock is taken, so the queue runs its functions with its own lock released.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace tolv::base {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

namespace {

// One process-wide thread fires context deadlines.
class TimerQueue {
 public:
  static TimerQueue& instance() {
    static TimerQueue q;
    return q;
  }

  // The thread starts with the first deadline. Ids start at 1, which leaves 0 in
  // ContextState::timer to mean no timer.
  uint64_t schedule(Clock::time_point at, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    uint64_t id = ++next_;
    due_.emplace(at, id);
    fns_.emplace(id, std::move(fn));
    cv_.notify_all();
    return id;
  }

  void cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    fns_.erase(id);  // the entry in due_ is skipped when it comes up
  }

  ~TimerQueue() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = due_.begin();
      if (Clock::now() < it->first) {
        // A wake leads back to the top, where the earliest entry is read again: while waiting for
        // one due in 10 s, a new one due in 2 s takes its place.
        cv_.wait_until(lock, it->first);
        continue;
      }
      uint64_t id = it->second;
      due_.erase(it);
      auto f = fns_.find(id);
      if (f == fns_.end()) continue;
      auto fn = std::move(f->second);
      fns_.erase(f);
      // The function runs unlocked because Cancel calls back into cancel(), which takes this lock.
      // While it runs, later deadlines wait.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, uint64_t> due_;
  std::map<uint64_t, std::function<void()>> fns_;
  uint64_t next_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

namespace detail {

struct ContextState {
  std::shared_ptr<ContextState> parent;
  // The nearest cancellable context (this one, or an ancestor); null for a
  // chain that can never be cancelled.
  ContextState* canceler = nullptr;
  std::shared_ptr<ContextState> canceler_owner;  // keeps canceler alive for value contexts

  bool has_value = false;
  const void* key = nullptr;
  std::any value;

  // Cancellation state, used when canceler == this.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<Clock::time_point> deadline;
  // Rising ids are the keys, so callbacks run in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_callback = 0;
  uint64_t parent_registration = 0;  // our callback in the parent's canceler
  uint64_t timer = 0;
};

}  // namespace detail

using detail::ContextState;

namespace {

// The first call wins: later ones return at done, so err and cause stay as first set. An empty
// cause becomes err.
void Cancel(const std::shared_ptr<ContextState>& s, const Error& err, const Error& cause) {
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t timer;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    s->cause = cause ? cause : err;
    // Taken out under the lock but run after it is released, since a child's callback locks this
    // same state to read its errors.
    callbacks.swap(s->callbacks);
    timer = s->timer;
  }
  s->cv.notify_all();
  if (timer) TimerQueue::instance().cancel(timer);
  // Leave the parent's list so that long-lived parents do not collect the
  // registrations of finished children.
  if (s->parent && s->parent->canceler && s->parent_registration) {
    ContextState* p = s->parent->canceler;
    std::lock_guard lock(p->mu);
    // When the parent itself is cancelling, its list was already swapped out and this erases
    // nothing.
    p->callbacks.erase(s->parent_registration);
  }
  for (auto& [id, fn] : callbacks) fn();
}

std::shared_ptr<ContextState> NewCancellable(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state();
  s->canceler = s.get();
  if (s->parent && s->parent->canceler) {
    ContextState* p = s->parent->canceler;
    s->deadline = p->deadline;
    // Weak, so that the parent's list does not keep a child alive that nobody holds any more.
    std::weak_ptr<ContextState> weak = s;
    bool parent_done = false;
    Error perr, pcause;
    {
      // Checking done and registering share one lock; a cancel between the two would otherwise
      // never reach the child.
      std::lock_guard lock(p->mu);
      if (p->done) {
        parent_done = true;
        perr = p->err;
        pcause = p->cause;
      } else {
        uint64_t id = ++p->next_callback;
        // The plain pointer p holds here: once weak.lock() succeeds, the child keeps its parent
        // chain alive, and p is on it.
        p->callbacks.emplace(id, [weak, p] {
          if (auto child = weak.lock()) {
            Error e, c;
            {
              std::lock_guard l(p->mu);
              e = p->err;
              c = p->cause;
            }
            Cancel(child, e, c);
          }
        });
        s->parent_registration = id;
      }
    }
    if (parent_done) {
      // No lock is needed yet, as no other thread has seen s.
      s->done = true;
      s->err = perr;
      s->cause = pcause;
    }
  }
  return s;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>();
  return Context(root);
}

Context::Context() : Context(Background()) {}

bool Context::done() const {
  ContextState* c = state_->canceler;
  if (!c) return false;
  std::lock_guard lock(c->mu);
  return c->done;
}

Error Context::err() const {
  ContextState* c = state_->canceler;
  if (!c) return {};
  std::lock_guard lock(c->mu);
  return c->err;
}

Error Context::cause() const {
  ContextState* c = state_->canceler;
  if (!c) return {};
  std::lock_guard lock(c->mu);
  return c->cause;
}

std::optional<Clock::time_point> Context::deadline() const {
  ContextState* c = state_->canceler;
  if (!c) return std::nullopt;
  std::lock_guard lock(c->mu);
  return c->deadline;
}

void Context::wait() const {
  ContextState* c = state_->canceler;
  if (!c) {
    // Never ends; a caller waiting on the background context waits forever.
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable cv;
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return c->done; });
}

// True when the context ended within d, false when d ran out first.
bool Context::wait_for(std::chrono::nanoseconds d) const {
  ContextState* c = state_->canceler;
  if (!c) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(c->mu);
  return c->cv.wait_for(lock, d, [&] { return c->done; });
}

// Walks from this context to the root, so the nearest value wins. Keys match by address, and the
// result points into the chain.
const std::any* Context::value(const void* key) const {
  for (const ContextState* s = state_.get(); s; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

struct ContextAccess {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
};

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = NewCancellable(parent);
  // Holding the cancel function does not keep the context alive; once its state is gone, the call
  // does nothing.
  std::weak_ptr<ContextState> weak = s;
  CancelCauseFunc cancel = [weak](Error cause) {
    if (auto st = weak.lock()) Cancel(st, ErrCanceled(), cause);
  };
  return {ContextAccess::Make(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel] { cancel(Error()); }};
}

namespace {
std::pair<Context, CancelFunc> DeadlineContext(const Context& parent, Clock::time_point at,
                                               Error cause) {
  auto s = NewCancellable(parent);
  std::weak_ptr<ContextState> weak = s;
  bool expired = false;
  {
    std::lock_guard lock(s->mu);
    // A deadline no earlier than the inherited one needs no timer: with 2 s left on the parent, a
    // child asking for 5 s ends through the parent's callback.
    if (!s->done && (!s->deadline || at < *s->deadline)) {
      s->deadline = at;
      if (Clock::now() >= at) {
        // Only noted here, because Cancel takes s->mu, which is still held.
        expired = true;
      } else {
        // Scheduling under s->mu makes a timer that fires at once wait in Cancel until its id is
        // stored.
        s->timer = TimerQueue::instance().schedule(at, [weak, cause] {
          if (auto st = weak.lock()) Cancel(st, ErrDeadlineExceeded(), cause);
        });
      }
    }
  }
  if (expired) Cancel(s, ErrDeadlineExceeded(), cause);
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) Cancel(st, ErrCanceled(), Error());
  };
  return {ContextAccess::Make(std::move(s)), std::move(cancel)};
}
}  // namespace

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return DeadlineContext(parent, deadline, Error());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return DeadlineContext(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(d),
                         Error());
}

std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, std::chrono::nanoseconds d,
                                                Error cause) {
  return DeadlineContext(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(d),
                         std::move(cause));
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state();
  // A value context has no end of its own: it shares the parent's canceler, which is null over the
  // background context.
  s->canceler = parent.state()->canceler;
  s->canceler_owner = parent.state();
  s->has_value = true;
  s->key = key;
  s->value = std::move(value);
  return ContextAccess::Make(std::move(s));
}

// Runs f when ctx ends, on the thread that cancels it, or right here if it has already ended. The
// returned function gives true when it removed f in time and false once f has been taken to run.
// On a context that cannot end, f is dropped.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> f) {
  ContextState* c = ctx.state()->canceler;
  if (!c) return [] { return true; };
  uint64_t id;
  {
    std::unique_lock lock(c->mu);
    if (c->done) {
      // Released first, since f may ask ctx for its state, which takes this lock.
      lock.unlock();
      f();
      return [] { return false; };
    }
    id = ++c->next_callback;
    c->callbacks.emplace(id, std::move(f));
  }
  // Keep the state alive as long as the stop function exists.
  std::shared_ptr<ContextState> keep = ctx.state();
  return [keep, c, id] {
    std::lock_guard lock(c->mu);
    return c->callbacks.erase(id) > 0;
  };
}

// True after the full time, false when ctx ended first.
bool SleepFor(const Context& ctx, std::chrono::nanoseconds d) { return !ctx.wait_for(d); }

}  // namespace tolv::base
