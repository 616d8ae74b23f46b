#include "internal/foundation/base/sync.h"

#include <cstdlib>

namespace tolv::base {

bool Signal::notify() {
  {
    std::lock_guard lock(mu_);
    if (set_) return false;
    set_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Signal::notified() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Signal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

void WaitGroup::add(int64_t n) {
  // The notice goes out under the lock: a waiter that sees zero may
  // destroy the group as soon as it holds the lock again, so nothing of
  // the group may be touched after the lock is released.
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) std::abort();  // more done() than add(): a programming error
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

}  // namespace tolv::base
