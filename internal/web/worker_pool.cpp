#include "internal/web/worker_pool.h"

#include <exception>
#include <system_error>
#include <utility>

namespace tolv::web {

WorkerPool::WorkerPool(std::chrono::nanoseconds keep_idle, ThreadFactory factory,
                       size_t max_idle)
    : keep_idle_(keep_idle), factory_(std::move(factory)), max_idle_(max_idle) {
  if (!factory_) {
    factory_ = [](std::function<void()> f) { return std::thread(std::move(f)); };
  }
}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mu_);
    stop_ = true;
    work_.notify_all();
    gone_.wait(lock, [&] { return threads_.empty(); });
    all.swap(ended_);
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

base::Error WorkerPool::Submit(Task task) {
  std::vector<std::thread> ended;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
    if (idle_ > tasks_.size()) {
      tasks_.push_back(std::move(task));
      work_.notify_one();
      task = nullptr;
    } else {
      id = ++next_id_;
    }
  }
  for (auto& t : ended) {
    if (t.joinable()) t.join();
  }
  if (!task) return {};
  // The new thread starts with the task in hand, so a thread going idle in
  // between cannot take it twice. Its handle is filed before it can end:
  // it takes mu_ on the way out.
  std::unique_lock lock(mu_);
  try {
    std::thread t =
        factory_([this, id, task = std::move(task)]() mutable { Run(id, std::move(task)); });
    threads_.emplace(id, std::move(t));
  } catch (const std::system_error& e) {
    return base::Error::New(std::string("cannot start a thread: ") + e.what());
  } catch (const std::exception& e) {
    return base::Error::New(std::string("cannot start a thread: ") + e.what());
  }
  return {};
}

void WorkerPool::Run(uint64_t id, Task first) {
  Task task = std::move(first);
  for (;;) {
    try {
      task();
    } catch (...) {
      // A task reports its own failures; one that throws anyway must not
      // take the process down.
    }
    task = nullptr;
    std::unique_lock lock(mu_);
    bool got = !tasks_.empty();
    if (!got && idle_ < max_idle_) {
      ++idle_;
      got = work_.wait_for(lock, keep_idle_, [&] { return stop_ || !tasks_.empty(); });
      --idle_;
    }
    if (got && !tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
      continue;
    }
    // Idle too long, or the pool is closing: this thread ends. Its handle
    // moves to ended_ for another thread to join.
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      ended_.push_back(std::move(it->second));
      threads_.erase(it);
    }
    gone_.notify_all();
    return;
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t WorkerPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void WorkerPool::Reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tolv::web
