// Context: cancellation, deadlines and request-scoped values across API
// boundaries, in the manner callers of the service expect.
//
// A Context is a cheap handle. Cancelling a context cancels every context
// derived from it; a derived context ends no later than its parent's deadline.
// Callbacks registered with AfterFunc run once, on the thread that cancels
// (or on the deadline timer thread), after all locks are released: keep them
// short and never block in them.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/foundation/base/error.h"

namespace tolv::base {

using Clock = std::chrono::system_clock;

// The error of a context cancelled without a cause.
const Error& ErrCanceled();  // "context canceled"
// The error of a context whose deadline passed.
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  Context();  // same as Background()

  // True once cancelled or past its deadline.
  bool done() const;
  // ErrCanceled() or ErrDeadlineExceeded() once done; empty before.
  Error err() const;
  // The cause given to the cancel function; err() when none was given.
  Error cause() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until done.
  void wait() const;
  // True when the context ends within the time.
  bool wait_for(std::chrono::nanoseconds d) const;

  // The value stored under key by WithValue in this context or an ancestor.
  const std::any* value(const void* key) const;

  const std::shared_ptr<detail::ContextState>& state() const { return state_; }

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
  friend struct ContextAccess;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);
// Like WithTimeout; when the time runs out the context's cause is `cause`.
std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, std::chrono::nanoseconds d,
                                                Error cause);
Context WithValue(const Context& parent, const void* key, std::any value);

// Runs f once when ctx ends (at once, on this thread, if it already has).
// The returned function unregisters f; it returns true when it stopped f from
// running.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> f);

// Like AfterFunc, for a callback that uses what its owner frees once the
// returned function has returned (a connection it closes, an object whose
// waiters it wakes): that function returns only when f has finished or will
// never run. It returns false once the context has ended. f must not wait
// for the thread that calls it, nor for a lock that thread holds then.
std::function<bool()> AfterFuncJoined(const Context& ctx, std::function<void()> f);

// Sleeps for d or until ctx ends; returns false when ctx ended first.
bool SleepFor(const Context& ctx, std::chrono::nanoseconds d);

// How often the deadline timer's thread has woken so far. Deadlines that are
// cancelled before they are due never wake it; tests and benchmarks read
// this to check that idle contexts cost no wake-ups.
uint64_t DeadlineTimerWakeups();

}  // namespace tolv::base
