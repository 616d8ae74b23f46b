#include "shell/src/app/runtime.h"

#include <chrono>

namespace tolv::shell {

CommandRuntime::CommandRuntime(size_t task_threads) : blocking_(std::chrono::seconds(30)) {
  if (task_threads == 0) task_threads = 1;
  threads_.reserve(task_threads);
  for (size_t i = 0; i < task_threads; ++i) threads_.emplace_back([this] { Loop(); });
}

CommandRuntime::~CommandRuntime() { Shutdown(); }

bool CommandRuntime::Spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void CommandRuntime::Loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // The task's owner answers for it; nothing escapes the pool thread.
    }
  }
}

void CommandRuntime::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (closed_ && threads_.empty()) return;
    closed_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

}  // namespace tolv::shell
