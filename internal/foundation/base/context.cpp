#include "internal/foundation/base/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tolv::base {

const Error& ErrCanceled() { return Sentinel<ErrCanceled>("context canceled"); }

const Error& ErrDeadlineExceeded() {
  return Sentinel<ErrDeadlineExceeded>("context deadline exceeded");
}

namespace {

// One process-wide thread fires context deadlines.
//
// The thread sleeps in poll() on a timerfd armed for the earliest pending
// deadline. Scheduling and cancelling re-arm that timer from the caller's
// thread, which never wakes the sleeper: the thread wakes only when a live
// deadline is due (or to stop). A cancelled deadline leaves the queue at
// once, so a context that ends before its deadline costs the thread nothing.
// Without a timerfd (descriptors exhausted) the thread falls back to a
// condition variable, which may wake once for a deadline cancelled while it
// was the earliest.
// False once the queue is destroyed at exit, when contexts that are destroyed
// later must not reach it.
std::atomic<bool> timer_queue_alive{false};

class TimerQueue {
 public:
  static TimerQueue& instance() {
    static TimerQueue q;
    return q;
  }
  TimerQueue() { timer_queue_alive = true; }

  uint64_t schedule(Clock::time_point at, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (!started_) start();
    uint64_t id = ++next_;
    auto it = due_.emplace(at, id);
    entries_.emplace(id, Entry{it, std::move(fn)});
    if (it == due_.begin()) rearm();
    return id;
  }

  void cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    auto e = entries_.find(id);
    if (e == entries_.end()) return;
    bool was_first = e->second.due == due_.begin();
    due_.erase(e->second.due);
    entries_.erase(e);
    // With a timerfd the timer follows the new earliest deadline (or is
    // disarmed) without waking the thread. The fallback thread keeps its
    // old wake-up time and finds nothing due then.
    if (was_first && timer_fd_ >= 0) rearm();
  }

  uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

  ~TimerQueue() {
    timer_queue_alive = false;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      if (stop_fd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
      }
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (timer_fd_ >= 0) ::close(timer_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

 private:
  struct Entry {
    std::multimap<Clock::time_point, uint64_t>::iterator due;
    std::function<void()> fn;
  };

  // With mu_ held.
  void start() {
    started_ = true;
    timer_fd_ = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer_fd_ >= 0) {
      stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (stop_fd_ < 0) {
        ::close(timer_fd_);
        timer_fd_ = -1;
      }
    }
    thread_ = std::thread([this] {
      if (timer_fd_ >= 0) {
        runPoll();
      } else {
        runWait();
      }
    });
  }

  // Arms the timerfd for the earliest deadline, or disarms it; with mu_ held.
  // The fallback thread is told instead (which wakes it).
  void rearm() {
    if (timer_fd_ < 0) {
      cv_.notify_all();
      return;
    }
    struct itimerspec spec {};
    if (!due_.empty()) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    due_.begin()->first.time_since_epoch())
                    .count();
      // Zero would disarm; a deadline at or before the epoch is long due.
      if (ns <= 0) ns = 1;
      spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  // Takes the callbacks of every deadline that is due; with mu_ held.
  std::vector<std::function<void()>> takeDue() {
    std::vector<std::function<void()>> fns;
    const Clock::time_point now = Clock::now();
    while (!due_.empty() && due_.begin()->first <= now) {
      uint64_t id = due_.begin()->second;
      due_.erase(due_.begin());
      auto e = entries_.find(id);
      if (e != entries_.end()) {
        fns.push_back(std::move(e->second.fn));
        entries_.erase(e);
      }
    }
    return fns;
  }

  void runPoll() {
    for (;;) {
      struct pollfd fds[2] = {{timer_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      wakeups_.fetch_add(1, std::memory_order_relaxed);
      std::vector<std::function<void()>> fns;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        uint64_t expirations;
        [[maybe_unused]] ssize_t r = ::read(timer_fd_, &expirations, sizeof expirations);
        fns = takeDue();
        rearm();
      }
      for (auto& fn : fns) fn();
    }
  }

  void runWait() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.wait(lock);
      } else {
        // A copy: cancel() may erase the entry while this thread waits.
        const Clock::time_point at = due_.begin()->first;
        cv_.wait_until(lock, at);
      }
      wakeups_.fetch_add(1, std::memory_order_relaxed);
      if (stop_) return;
      auto fns = takeDue();
      lock.unlock();
      for (auto& fn : fns) fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;  // the fallback's only
  std::multimap<Clock::time_point, uint64_t> due_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 0;
  bool stop_ = false;
  bool started_ = false;
  int timer_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<uint64_t> wakeups_{0};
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
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_callback = 0;
  uint64_t parent_registration = 0;  // our callback in the parent's canceler
  uint64_t timer = 0;

  ~ContextState();
};

}  // namespace detail

using detail::ContextState;

// A context dropped before its deadline without being cancelled takes its
// deadline out of the queue too.
ContextState::~ContextState() {
  if (timer != 0 && !done && timer_queue_alive) TimerQueue::instance().cancel(timer);
}

namespace {

void Cancel(const std::shared_ptr<ContextState>& s, const Error& err, const Error& cause) {
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t timer;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    s->cause = cause ? cause : err;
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
    std::weak_ptr<ContextState> weak = s;
    bool parent_done = false;
    Error perr, pcause;
    {
      std::lock_guard lock(p->mu);
      if (p->done) {
        parent_done = true;
        perr = p->err;
        pcause = p->cause;
      } else {
        uint64_t id = ++p->next_callback;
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

bool Context::wait_for(std::chrono::nanoseconds d) const {
  ContextState* c = state_->canceler;
  if (!c) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(c->mu);
  return c->cv.wait_for(lock, d, [&] { return c->done; });
}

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
    if (!s->done && (!s->deadline || at < *s->deadline)) {
      s->deadline = at;
      if (Clock::now() >= at) {
        expired = true;
      } else {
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
  s->canceler = parent.state()->canceler;
  s->canceler_owner = parent.state();
  s->has_value = true;
  s->key = key;
  s->value = std::move(value);
  return ContextAccess::Make(std::move(s));
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> f) {
  ContextState* c = ctx.state()->canceler;
  if (!c) return [] { return true; };
  uint64_t id;
  {
    std::unique_lock lock(c->mu);
    if (c->done) {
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

std::function<bool()> AfterFuncJoined(const Context& ctx, std::function<void()> f) {
  // f runs under the gate's lock; the stop takes it, so it waits for a run
  // under way, and a cancel pass that has taken f but not yet reached it
  // finds the gate dropped and skips it (no wait on such a pass, which may
  // be this very thread's).
  // A stop called from within f itself (f closing what calls it) must not
  // wait for f: the gate remembers which thread runs it.
  struct Gate {
    std::mutex mu;
    bool dropped = false;
    std::atomic<std::thread::id> runner{};
  };
  auto gate = std::make_shared<Gate>();
  std::function<bool()> stop = AfterFunc(ctx, [gate, f = std::move(f)] {
    std::lock_guard lock(gate->mu);
    if (gate->dropped) return;
    gate->runner.store(std::this_thread::get_id());
    f();
    gate->runner.store(std::thread::id{});
  });
  return [gate, stop = std::move(stop)] {
    if (stop()) return true;
    if (gate->runner.load() == std::this_thread::get_id()) return false;
    std::lock_guard lock(gate->mu);
    gate->dropped = true;
    return false;
  };
}

bool SleepFor(const Context& ctx, std::chrono::nanoseconds d) { return !ctx.wait_for(d); }

uint64_t DeadlineTimerWakeups() { return TimerQueue::instance().wakeups(); }

}  // namespace tolv::base
