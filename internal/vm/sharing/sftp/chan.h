// A bounded queue between threads with close semantics: Send waits while the
// queue is full (with capacity 0 it waits until a receiver has taken the
// item), Recv waits for an item and reports the end once the queue is closed
// and empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tolv::vm::sharing::sftp {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // False when the queue was closed (the item is dropped).
  bool Send(T item) {
    uint64_t mine = 0;
    {
      std::unique_lock lock(mu_);
      size_t room = capacity_ == 0 ? 1 : capacity_;
      send_cv_.wait(lock, [&] { return closed_ || items_.size() < room; });
      if (closed_) return false;
      items_.push_back(std::move(item));
      mine = ++pushed_;
    }
    // Woken outside the lock, a receiver does not block on it at once.
    recv_cv_.notify_one();
    if (capacity_ == 0) {
      // A handover: wait until a receiver took this item.
      std::unique_lock lock(mu_);
      send_cv_.wait(lock, [&] { return popped_ >= mine; });
    }
    return true;
  }

  std::optional<T> Recv() {
    std::optional<T> item;
    bool more = false;
    {
      std::unique_lock lock(mu_);
      recv_cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      ++popped_;
      more = !items_.empty();
    }
    // Senders wait for room or for the handover of their item; with more
    // items left another receiver may go on too.
    send_cv_.notify_all();
    if (more) recv_cv_.notify_one();
    return item;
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
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable recv_cv_;  // items to take, or closed
  std::condition_variable send_cv_;  // room, or an item taken
  std::deque<T> items_;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  bool closed_ = false;
};

}  // namespace tolv::vm::sharing::sftp
