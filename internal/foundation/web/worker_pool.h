// A pool of threads for blocking work: a task runs on an idle thread when
// there is one, else on a thread started for it. Threads that stay idle for
// a while end, so the pool follows the load both ways; past a few hundred
// threads, new ones start at a measured pace. Threads are started
// and joined by the pool's own starter thread, never by the caller of
// Submit: a caller that serves other work (an event loop) is not held up by
// thread creation or teardown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::web {

class WorkerPool {
 public:
  using Task = std::function<void()>;
  // Called instead of a task that could not get a thread, on the starter
  // thread, with the reason.
  using Refused = std::function<void(const base::Error&)>;
  // Starts a thread running f (std::thread by default). It reports failure
  // by throwing, as std::thread does (std::system_error).
  using ThreadFactory = std::function<std::thread(std::function<void()> f)>;

  // At most max_idle threads wait for work at a time: one that finishes a
  // task with that many already waiting ends at once, so a burst of
  // requests leaves no crowd of idle threads behind.
  explicit WorkerPool(std::chrono::nanoseconds keep_idle, ThreadFactory factory = nullptr,
                      size_t max_idle = 16);
  // Waits for the running and queued tasks and joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task for a pool thread and returns at once. When no thread is
  // idle the starter thread starts one; when that fails, the newest task
  // still waiting is dropped and its refused function (if any) is called.
  void Submit(Task task, Refused refused = nullptr);

  // Threads alive now, idle or busy.
  size_t threads() const;
  // Threads waiting for work now.
  size_t idle() const;
  // Tasks waiting for a thread now (read without the pool's lock, as is
  // saturated(): the figure may be a moment old).
  size_t backlog() const { return backlog_.load(std::memory_order_relaxed); }
  // Tasks wait while the pool is past the size up to which threads start
  // at once: a task that could end early (a connection kept for its next
  // request) had better let them go first.
  bool saturated() const {
    return backlog() > 0 && live_.load(std::memory_order_relaxed) >= pace_above_;
  }
  // Joins the threads that ended because they were idle too long (the
  // starter thread does it too, as they end).
  void Reap();

 private:
  struct Item {
    Task task;
    Refused refused;
  };
  void Run(uint64_t id);
  void Starter();

  const std::chrono::nanoseconds keep_idle_;
  ThreadFactory factory_;
  const size_t max_idle_;
  // Threads past which new ones start paced (see Starter).
  const size_t pace_above_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable work_;     // a task was queued, or the pool stops
  std::condition_variable starter_;  // the starter has something to do
  std::condition_variable gone_;     // a thread ended
  std::condition_variable filed_;    // a started thread's handle was filed
  std::deque<Item> tasks_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<std::thread> ended_;  // left by threads that ended; joined by the starter or Reap
  std::atomic<size_t> backlog_{0};  // tasks_.size(), for backlog()
  std::atomic<size_t> live_{0};     // threads_.size(), for saturated()
  size_t idle_ = 0;
  size_t starting_ = 0;  // threads being started that have not taken a task yet
  uint64_t next_id_ = 0;
  bool stop_ = false;
  std::thread starter_thread_;
};

// A pool of the whole process for tasks that may run as long as it does
// and that nothing joins (the forwarding of a connection, one direction of
// a relay): a task gets an idle thread at once instead of waiting for a new
// one to start. It is never destroyed, so a task still running at exit
// holds nothing up.
WorkerPool& SharedWorkerPool();

}  // namespace tolv::web
