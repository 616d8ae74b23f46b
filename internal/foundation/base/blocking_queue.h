// A bounded queue between threads with close semantics: Send waits while the
// queue is full (with capacity 0 it waits until a receiver has taken the
// item), Recv waits for an item and reports the end once the queue is closed
// and empty.
//
// A sleeping thread is woken only when one waits: a busy receiver finds the
// next item on its own. WaitReady and TakeAll let a receiver wait first and
// take everything queued later, under a lock of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tolv::base {

template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // False when the queue was closed (the item is dropped).
  bool Send(T item) {
    uint64_t mine = 0;
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      size_t room = capacity_ == 0 ? 1 : capacity_;
      WaitSend(lock, [&] { return closed_ || items_.size() < room; });
      if (closed_) return false;
      items_.push_back(std::move(item));
      mine = ++pushed_;
      wake = recv_waiting_ > 0;
    }
    // Woken outside the lock, a receiver does not block on it at once.
    if (wake) recv_cv_.notify_one();
    if (capacity_ == 0) {
      // A handover: wait until a receiver took this item.
      std::unique_lock lock(mu_);
      WaitSend(lock, [&] { return popped_ >= mine; });
    }
    return true;
  }

  enum class SendResult { kSent, kClosed, kTimedOut };

  // Like Send for a queue with capacity, but waits for room at most
  // timeout. On kClosed and kTimedOut the item is dropped.
  SendResult SendFor(T item, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      const size_t room = capacity_ == 0 ? 1 : capacity_;
      while (!closed_ && items_.size() >= room) {
        ++send_waiting_;
        const auto status = send_cv_.wait_until(lock, deadline);
        --send_waiting_;
        if (status == std::cv_status::timeout && !closed_ && items_.size() >= room) {
          return SendResult::kTimedOut;
        }
      }
      if (closed_) return SendResult::kClosed;
      items_.push_back(std::move(item));
      ++pushed_;
      wake = recv_waiting_ > 0;
    }
    if (wake) recv_cv_.notify_one();
    return SendResult::kSent;
  }

  // Queues the item only when there is room now (never for capacity 0);
  // false when the queue is full or closed (the item is dropped).
  bool TrySend(T item) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      ++pushed_;
      wake = recv_waiting_ > 0;
    }
    if (wake) recv_cv_.notify_one();
    return true;
  }

  std::optional<T> Recv() {
    std::optional<T> item;
    bool wake_sender = false, wake_receiver = false;
    {
      std::unique_lock lock(mu_);
      WaitRecv(lock);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      ++popped_;
      wake_sender = send_waiting_ > 0;
      wake_receiver = !items_.empty() && recv_waiting_ > 0;
    }
    // Senders wait for room or for the handover of their item; with more
    // items left another receiver may go on too.
    if (wake_sender) send_cv_.notify_all();
    if (wake_receiver) recv_cv_.notify_one();
    return item;
  }

  // Waits until an item is queued or the queue is closed; false once it is
  // closed and empty. Takes nothing.
  bool WaitReady() {
    std::unique_lock lock(mu_);
    WaitRecv(lock);
    return !items_.empty();
  }

  bool Empty() {
    std::lock_guard lock(mu_);
    return items_.empty();
  }

  // Moves every queued item to the end of out without waiting.
  void TakeAll(std::vector<T>& out) {
    bool wake_sender = false;
    {
      std::lock_guard lock(mu_);
      popped_ += items_.size();
      for (T& item : items_) out.push_back(std::move(item));
      items_.clear();
      wake_sender = send_waiting_ > 0;
    }
    if (wake_sender) send_cv_.notify_all();
  }

  // Receivers drain what is queued and then see the end.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }

 private:
  void WaitRecv(std::unique_lock<std::mutex>& lock) {
    while (!closed_ && items_.empty()) {
      ++recv_waiting_;
      recv_cv_.wait(lock);
      --recv_waiting_;
    }
  }

  template <class Pred>
  void WaitSend(std::unique_lock<std::mutex>& lock, Pred ready) {
    while (!ready()) {
      ++send_waiting_;
      send_cv_.wait(lock);
      --send_waiting_;
    }
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable recv_cv_;  // items to take, or closed
  std::condition_variable send_cv_;  // room, or an item taken
  std::deque<T> items_;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  int recv_waiting_ = 0;
  int send_waiting_ = 0;
  bool closed_ = false;
};

}  // namespace tolv::base
