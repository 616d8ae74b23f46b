// Bytes in one contiguous buffer: appended at the tail, consumed at the
// head. Consuming moves nothing; the bytes left move to the front only when
// the tail needs room and they take at most half the buffer, and the
// buffer doubles otherwise, so a stream that is appended and consumed piece
// by piece costs a constant amount per byte even while it holds nearly all
// of its buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace tolv::base {

class ByteQueue {
 public:
  size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  // Room for n more bytes at the tail. The storage is not zeroed, so room
  // asked for but never written costs no memory.
  char* Reserve(size_t n) {
    if (cap_ - tail_ < n) {
      if (size() + n <= cap_ / 2) {
        // What is left and what comes fill at most half: moving it frees
        // at least as much as it moves.
        std::memmove(buf_.get(), buf_.get() + head_, size());
      } else {
        size_t cap = std::max(size() + n, cap_ * 2);
        std::unique_ptr<char[]> bigger(new char[cap]);
        if (size() > 0) std::memcpy(bigger.get(), buf_.get() + head_, size());
        buf_ = std::move(bigger);
        cap_ = cap;
      }
      tail_ -= head_;
      head_ = 0;
    }
    return buf_.get() + tail_;
  }
  void Commit(size_t n) { tail_ += n; }
  void Append(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(Reserve(s.size()), s.data(), s.size());
    Commit(s.size());
  }
  const char* data() const { return buf_.get() + head_; }
  std::string_view view() const { return {data(), size()}; }
  void Consume(size_t n) {
    head_ += std::min(n, size());
    if (head_ == tail_) head_ = tail_ = 0;
  }
  size_t Take(char* dst, size_t n) {
    n = std::min(n, size());
    if (n > 0) std::memcpy(dst, data(), n);
    Consume(n);
    return n;
  }
  void clear() { head_ = tail_ = 0; }
  void Release() {
    buf_.reset();
    cap_ = head_ = tail_ = 0;
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace tolv::base
