// Display view demands: the viewers of one guest display are counted, and
// a visibility callback is told only when the wanted state changes. The
// last viewer's leaving hides the display 500 ms later, so that a reconnect
// or a quick switch between views neither hides nor shows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/task_group.h"

namespace tolv::desktop::display {

// The pause between the last viewer leaving and the hide.
inline constexpr auto kHideDelay = std::chrono::milliseconds(500);

// Shows (true) or hides (false) a display; the error of a failed change.
using Visibility = std::function<base::Error(bool shown)>;

// Runs delayed work. Schedule returns the function that stops the work
// when it has not started yet (calling it later does nothing).
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual std::function<void()> Schedule(std::chrono::nanoseconds delay,
                                         std::function<void()> work) = 0;
};

// The service's scheduler: the wait is a deadline of the lifetime context
// (no thread waits for it, and nothing wakes while none is pending); due
// work runs on a task of its own group, closed with Close or when the
// lifetime ends.
class LifetimeScheduler final : public Scheduler {
 public:
  explicit LifetimeScheduler(const base::Context& life);
  ~LifetimeScheduler() override;
  std::function<void()> Schedule(std::chrono::nanoseconds delay,
                                 std::function<void()> work) override;
  // Stops pending work and joins the work that runs.
  void Close();

 private:
  // Shared with the deadlines' callbacks, which may still be handing work
  // over on the timer thread while the scheduler goes.
  std::shared_ptr<base::TaskGroup> group_;
};

// The release of one view: its body runs at most once, from any thread.
class ViewRelease {
 public:
  ViewRelease() = default;
  explicit ViewRelease(std::function<void()> body);
  void operator()() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class ViewDemand {
 public:
  explicit ViewDemand(std::shared_ptr<Scheduler> scheduler);
  ViewDemand(const ViewDemand&) = delete;
  ViewDemand& operator=(const ViewDemand&) = delete;

  // Adds one viewer and makes the display shown. On success the caller
  // calls the release once its view ends; on failure the viewer is already
  // taken back (and a delayed hide armed).
  base::Result<ViewRelease> Acquire(const Visibility& visibility);
  // When nobody views the display, hides it after kHideDelay.
  void Background(const Visibility& visibility);
  // Brings the display to the state that the viewer count asks for.
  base::Error Apply(const Visibility& visibility);
  // Forgets the known state: the next Apply calls the callback whatever it
  // believes.
  void Reset();

  int Viewers();

 private:
  void Leave(const Visibility& visibility);

  std::shared_ptr<Scheduler> scheduler_;
  // Lock order: op_ before mu_. mu_ is held only for short updates and
  // never while a callback runs.
  std::mutex op_;  // serialises the callbacks; guards known_ and shown_
  std::mutex mu_;  // guards viewers_ and idle_
  int viewers_ = 0;
  std::function<void()> idle_;  // stops the pending delayed hide
  bool known_ = false;
  bool shown_ = false;
};

}  // namespace tolv::desktop::display
