/*
 * Runs tasks from one queue on a few threads and lets extra ones stand in while tasks wait for
 * blocking work. Spawn queues a task, Loop takes it and runs it without the lock, and BlockingWait
 * counts a waiting thread out so that a helper may start. Once running_ minus waiting_ exceeds
 * size_, an idle thread leaves Loop and is joined by a later Spawn or by Shutdown.
 */
#include "shell/src/app/runtime.h"

#include <algorithm>
#include <chrono>

namespace tolv::shell {

CommandRuntime::CommandRuntime(size_t task_threads)
    : blocking_(std::chrono::seconds(30)), size_(std::max<size_t>(task_threads, 1)) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < size_; ++i) StartThreadLocked();
}

CommandRuntime::~CommandRuntime() { Shutdown(); }

// Counts the thread before it runs, so later size checks under the same lock already include it.
void CommandRuntime::StartThreadLocked() {
  ++running_;
  threads_.emplace_back([this] { Loop(); });
}

bool CommandRuntime::IsTaskThreadLocked() const {
  auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [&](const std::thread& t) { return t.get_id() == self; });
}

bool CommandRuntime::Spawn(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // Helpers that ended are joined here, so their number stays bounded.
    for (auto id : ended_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it == threads_.end()) continue;
      ended.push_back(std::move(*it));
      threads_.erase(it);
    }
    ended_.clear();
    tasks_.push_back(std::move(task));
    // Every counted thread is busy while some wait for blocking work: a
    // helper takes the place of a waiting one.
    if (idle_ == 0 && waiting_ > 0 && running_ - waiting_ < size_) StartThreadLocked();
  }
  wake_.notify_one();
  for (std::thread& t : ended) t.join();
  return true;
}

void CommandRuntime::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return closed_ || !tasks_.empty() || running_ - waiting_ > size_; });
    --idle_;
    // Queued tasks go first, even after closing. With size_ 2, running_ 3 and waiting_ back to 0,
    // 3 > 2 lets one idle thread leave.
    if (tasks_.empty() && (closed_ || running_ - waiting_ > size_)) {
      // Closed, or a helper no longer needed once the waiting tasks returned.
      --running_;
      if (!closed_) ended_.push_back(std::this_thread::get_id());
      return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // The task's owner answers for it; nothing escapes the pool thread.
    }
    // Destroys the captures while the lock is free, since their destructors may call back into the
    // runtime.
    task = nullptr;
    lock.lock();
  }
}

CommandRuntime::BlockingWait::BlockingWait(CommandRuntime& rt) : rt_(rt) {
  std::lock_guard lock(rt_.mu_);
  // Kept for the destructor, because Shutdown may empty threads_ during the wait.
  counted_ = rt_.IsTaskThreadLocked();
  if (!counted_) return;
  ++rt_.waiting_;
  if (!rt_.tasks_.empty() && rt_.idle_ == 0 && !rt_.closed_ &&
      rt_.running_ - rt_.waiting_ < rt_.size_) {
    rt_.StartThreadLocked();
  }
}

CommandRuntime::BlockingWait::~BlockingWait() {
  if (!counted_) return;
  {
    std::lock_guard lock(rt_.mu_);
    --rt_.waiting_;
  }
  rt_.wake_.notify_all();
}

size_t CommandRuntime::task_threads() const {
  std::lock_guard lock(mu_);
  return running_;
}

void CommandRuntime::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // A second call, such as the destructor's, finds the list empty and joins nothing.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tolv::shell
