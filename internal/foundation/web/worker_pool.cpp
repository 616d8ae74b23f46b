#include "internal/foundation/web/worker_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace tolv::web {

namespace {
// How long the starter waits between threads once the pool is past its
// paced size: at least kPaceAbove threads, kPacePerCore per core. A
// service with a few hundred busy keep-alive connections gets a thread for
// each at once; a crowd of thousands of short requests is worked through
// by those.
constexpr auto kPacedStart = std::chrono::milliseconds(2);
constexpr size_t kPaceAbove = 512;
constexpr size_t kPacePerCore = 32;
}  // namespace

WorkerPool::WorkerPool(std::chrono::nanoseconds keep_idle, ThreadFactory factory,
                       size_t max_idle)
    : keep_idle_(keep_idle),
      factory_(std::move(factory)),
      max_idle_(max_idle),
      pace_above_(std::max<size_t>(kPaceAbove,
                                   kPacePerCore * std::max(1u, std::thread::hardware_concurrency()))) {
  if (!factory_) {
    factory_ = [](std::function<void()> f) { return std::thread(std::move(f)); };
  }
  starter_thread_ = std::thread([this] { Starter(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    starter_.notify_all();
  }
  // The starter gives every queued task a thread (or refuses it) first.
  starter_thread_.join();
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mu_);
    work_.notify_all();
    gone_.wait(lock, [&] { return threads_.empty(); });
    all.swap(ended_);
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Submit(Task task, Refused refused) {
  bool wake_idle = false, wake_starter = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(Item{std::move(task), std::move(refused)});
    backlog_.store(tasks_.size(), std::memory_order_relaxed);
    wake_idle = idle_ > 0;
    wake_starter = tasks_.size() > idle_ + starting_;
  }
  // Woken once the lock is free, a thread does not wake only to wait for it.
  if (wake_idle) work_.notify_one();
  if (wake_starter) starter_.notify_one();
}

void WorkerPool::Starter() {
  std::unique_lock lock(mu_);
  for (;;) {
    starter_.wait(lock, [&] {
      return stop_ || !ended_.empty() || tasks_.size() > idle_ + starting_;
    });
    if (!ended_.empty()) {
      std::vector<std::thread> ended;
      ended.swap(ended_);
      lock.unlock();
      for (auto& t : ended) {
        if (t.joinable()) t.join();
      }
      lock.lock();
      continue;
    }
    if (tasks_.size() > idle_ + starting_) {
      const uint64_t id = ++next_id_;
      ++starting_;
      // Started without the lock, so that Submit never waits for it; the
      // new thread waits until its handle is filed.
      lock.unlock();
      base::Error failure;
      std::thread t;
      try {
        t = factory_([this, id] { Run(id); });
      } catch (const std::exception& e) {
        failure = base::Error::New(std::string("cannot start a thread: ") + e.what());
      }
      lock.lock();
      if (!failure) {
        threads_.emplace(id, std::move(t));
        live_.store(threads_.size(), std::memory_order_relaxed);
        filed_.notify_all();
        // Past a few hundred threads, more come only as fast as work
        // keeps waiting: a burst of short tasks is worked through by the
        // threads there are instead of one new thread each, whose start
        // and end would cost every thread of the process.
        if (threads_.size() >= pace_above_) {
          starter_.wait_for(lock, kPacedStart, [&] {
            return stop_ || tasks_.size() <= idle_ + starting_;
          });
        }
        continue;
      }
      --starting_;
      // The newest task waits longest for a thread to end; it is dropped.
      Item dropped = std::move(tasks_.back());
      tasks_.pop_back();
      backlog_.store(tasks_.size(), std::memory_order_relaxed);
      lock.unlock();
      if (dropped.refused) {
        try {
          dropped.refused(failure);
        } catch (...) {
        }
      }
      dropped = Item{};
      lock.lock();
      continue;
    }
    if (stop_) return;
  }
}

void WorkerPool::Run(uint64_t id) {
  std::unique_lock lock(mu_);
  filed_.wait(lock, [&] { return threads_.count(id) != 0; });
  --starting_;
  for (;;) {
    if (tasks_.empty() && idle_ < max_idle_ && !stop_) {
      ++idle_;
      (void)work_.wait_for(lock, keep_idle_, [&] { return stop_ || !tasks_.empty(); });
      --idle_;
    }
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front().task);
      tasks_.pop_front();
      backlog_.store(tasks_.size(), std::memory_order_relaxed);
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task reports its own failures; one that throws anyway must not
        // take the process down.
      }
      task = nullptr;
      lock.lock();
      continue;
    }
    // Idle too long, or the pool is closing: this thread ends. Its handle
    // moves to ended_ for the starter to join.
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      ended_.push_back(std::move(it->second));
      threads_.erase(it);
      live_.store(threads_.size(), std::memory_order_relaxed);
    }
    starter_.notify_one();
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

WorkerPool& SharedWorkerPool() {
  // Leaked on purpose: its threads may be busy at exit.
  static WorkerPool* pool = new WorkerPool(std::chrono::seconds(30), nullptr, 64);
  return *pool;
}

}  // namespace tolv::web
