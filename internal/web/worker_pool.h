// A pool of threads for blocking work: a task runs on an idle thread when
// there is one, else on a thread started for it. Threads that stay idle for
// a while end, so the pool follows the load both ways.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace tolv::web {

class WorkerPool {
 public:
  using Task = std::function<void()>;
  // Starts a thread running f (std::thread by default). It reports failure
  // by throwing, as std::thread does (std::system_error).
  using ThreadFactory = std::function<std::thread(std::function<void()> f)>;

  // At most max_idle threads wait for work at a time: one that finishes a
  // task with that many already waiting ends at once, so a burst of
  // requests leaves no crowd of idle threads behind.
  explicit WorkerPool(std::chrono::nanoseconds keep_idle, ThreadFactory factory = nullptr,
                      size_t max_idle = 16);
  // Waits for the running tasks and joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a pool thread. Fails (and drops the task) only when no
  // thread was idle and a new one could not be started.
  base::Error Submit(Task task);

  // Threads alive now, idle or busy.
  size_t threads() const;
  // Threads waiting for work now.
  size_t idle() const;
  // Joins the threads that ended because they were idle too long.
  void Reap();

 private:
  void Run(uint64_t id, Task first);

  const std::chrono::nanoseconds keep_idle_;
  ThreadFactory factory_;
  const size_t max_idle_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable work_;
  std::condition_variable gone_;
  std::deque<Task> tasks_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<std::thread> ended_;  // left by threads that ended; joined by Reap
  size_t idle_ = 0;
  uint64_t next_id_ = 0;
  bool stop_ = false;
};

}  // namespace tolv::web
