// Background tasks of one owner, and the one-value queue such a task hands
// its outcome back through.
//
// A TaskGroup belongs to an owner (a service, a command). Each task runs on a
// thread of its own and sees the group's Context; the owner closes the group
// when it closes, which ends that Context and joins every task, so no task
// outlives its owner. A group may be given a limit: while that many of its
// tasks run, Go refuses another with ErrTaskGroupFull, so a peer that asks
// for work faster than it is done cannot make the owner start threads
// without bound. Finished tasks are joined by the next Go, so a long-lived
// group never holds more threads than it runs.
//
// A OneSlot holds at most one value. Putting never blocks: a task whose
// caller stopped waiting still puts its outcome and ends, and the value is
// dropped with the last handle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::base {

// "too many tasks are running": Go of a group at its limit.
const Error& ErrTaskGroupFull();

class TaskGroup {
 public:
  // limit 0: no limit.
  explicit TaskGroup(const Context& parent = Context::Background(), size_t limit = 0);
  // Closes the group.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Seen by every task; it ends when Close begins (or when the parent ends).
  const Context& context() const { return ctx_; }

  // Runs f on a new thread of the group. Once the group is closed, while
  // as many tasks run as its limit allows (ErrTaskGroupFull), or when no
  // thread can be made, f does not run and the error says why. An
  // exception thrown by f ends its task and goes no further.
  Error Go(std::function<void()> f);

  // Tasks that have not finished yet.
  size_t Running();

  // Ends the group's context, refuses new tasks and joins every task. Calls
  // after the first return at once. Never call it from one of the tasks.
  void Close();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  Context ctx_;
  CancelFunc cancel_;
  const size_t limit_;
  std::mutex mu_;  // guards closed_ and tasks_; no other lock is taken under it
  bool closed_ = false;
  std::vector<Task> tasks_;
};

template <class T>
class OneSlot {
 public:
  OneSlot() : s_(std::make_shared<State>()) {}

  // Stores v unless the slot already took a value; never blocks. True when
  // v was stored.
  bool Put(T v) const {
    {
      std::lock_guard lock(s_->mu);
      if (s_->taken) return false;
      s_->taken = true;
      s_->value.emplace(std::move(v));
    }
    s_->cv.notify_all();
    return true;
  }

  // The value, once it is there; nothing when ctx ends first (a value that
  // is already there is given even then). The value stays in the slot.
  std::optional<T> Wait(const Context& ctx) const {
    std::shared_ptr<State> s = s_;
    auto wake = std::make_shared<std::atomic<bool>>(false);
    std::function<bool()> stop = AfterFunc(ctx, [s, wake] {
      {
        std::lock_guard lock(s->mu);
        wake->store(true);
      }
      s->cv.notify_all();
    });
    std::optional<T> out;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->value.has_value() || wake->load(); });
      out = s->value;
    }
    stop();
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool taken = false;
    std::optional<T> value;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tolv::base
