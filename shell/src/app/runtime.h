// The shell's asynchronous runtime: a small pool that runs one task per
// native command, and an elastic pool for blocking work, so a long action
// (a dialog, a transfer of up to half an hour) never holds a task thread
// that other commands need. A task that waits for blocking work lends its
// place on the small pool to a helper thread for the time of the wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/web/worker_pool.h"

namespace tolv::shell {

// The answer of work that ended with an exception, or could not be started.
inline constexpr std::string_view kTaskFailed = "后台任务执行异常，请重试。";

class CommandRuntime {
 public:
  explicit CommandRuntime(size_t task_threads = 4);
  // Runs the queued tasks, then joins every thread of both pools.
  ~CommandRuntime();
  CommandRuntime(const CommandRuntime&) = delete;
  CommandRuntime& operator=(const CommandRuntime&) = delete;

  // Queues task on the task pool. An exception escaping it ends that task
  // only. After Shutdown began the task is dropped (false).
  bool Spawn(std::function<void()> task);

  // Runs fn on the blocking pool and waits for its result. An exception
  // escaping fn, or a pool that cannot start a thread for it, gives
  // kTaskFailed.
  template <class T>
  base::Result<T> Blocking(std::function<base::Result<T>()> fn) {
    auto promise = std::make_shared<std::promise<base::Result<T>>>();
    std::future<base::Result<T>> done = promise->get_future();
    blocking_.Submit(
        [promise, fn = std::move(fn)] {
          try {
            promise->set_value(fn());
          } catch (...) {
            promise->set_value(base::Fail(std::string(kTaskFailed)));
          }
        },
        // A pool that cannot start a thread drops the task and says so here.
        [promise](const base::Error&) { promise->set_value(base::Fail(std::string(kTaskFailed))); });
    BlockingWait wait(*this);
    return done.get();
  }

  // Stops taking tasks, runs those queued and joins the task threads.
  void Shutdown();

  // Task threads alive now (for tests).
  size_t task_threads() const;

 private:
  // While a task thread waits for blocking work it does not count against
  // the pool's size, and a helper thread is started when work is queued.
  class BlockingWait {
   public:
    explicit BlockingWait(CommandRuntime& rt);
    ~BlockingWait();
    BlockingWait(const BlockingWait&) = delete;
    BlockingWait& operator=(const BlockingWait&) = delete;

   private:
    CommandRuntime& rt_;
    bool counted_;
  };

  void Loop();
  void StartThreadLocked();
  bool IsTaskThreadLocked() const;

  web::WorkerPool blocking_;
  const size_t size_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  size_t running_ = 0;  // task threads alive
  size_t waiting_ = 0;  // of which waiting for blocking work
  size_t idle_ = 0;     // of which waiting for a task
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // helpers that returned, not yet joined
};

}  // namespace tolv::shell
