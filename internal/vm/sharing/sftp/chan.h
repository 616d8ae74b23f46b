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
    std::unique_lock lock(mu_);
    size_t room = capacity_ == 0 ? 1 : capacity_;
    cv_.wait(lock, [&] { return closed_ || items_.size() < room; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    uint64_t mine = ++pushed_;
    cv_.notify_all();
    if (capacity_ == 0) {
      // A handover: wait until a receiver took this item.
      cv_.wait(lock, [&] { return popped_ >= mine; });
    }
    return true;
  }

  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    cv_.notify_all();
    return item;
  }

  // Receivers drain what is queued and then see the end.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  bool closed_ = false;
};

}  // namespace tolv::vm::sharing::sftp
