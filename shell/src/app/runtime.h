// The shell's asynchronous runtime: a small pool that runs one task per
// native command, and an elastic pool for blocking work, so a long action
// (a dialog, a transfer of up to half an hour) never holds a task thread
// that other commands need.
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

#include "internal/base/error.h"
#include "internal/web/worker_pool.h"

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
    base::Error err = blocking_.Submit([promise, fn = std::move(fn)] {
      try {
        promise->set_value(fn());
      } catch (...) {
        promise->set_value(base::Fail(std::string(kTaskFailed)));
      }
    });
    if (err) return base::Fail(std::string(kTaskFailed));
    return done.get();
  }

  // Stops taking tasks, runs those queued and joins the task threads.
  void Shutdown();

 private:
  void Loop();

  web::WorkerPool blocking_;
  std::mutex mu_;  // guards tasks_ and closed_
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tolv::shell
