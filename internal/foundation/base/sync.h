// Small synchronisation primitives: a one-shot Signal and a WaitGroup.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tolv::base {

// A one-shot event: once notified it stays notified, and every waiter wakes.
class Signal {
 public:
  // Returns true for the call that set the signal, false when it already was.
  bool notify();
  bool notified() const;
  void wait() const;
  // True when notified within the time.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }
  template <class Clock, class Duration>
  bool wait_until(std::chrono::time_point<Clock, Duration> t) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, t, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Counts outstanding tasks; wait() returns when the count is back to zero.
class WaitGroup {
 public:
  void add(int64_t n = 1);
  void done() { add(-1); }
  void wait() const;
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ == 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace tolv::base
