// A mutex that stays broken once a holder unwinds through an exception.
//
// The shell keeps one such lock per state part. A guard released while an
// exception is propagating marks the lock broken for good: the state it
// protects may be half changed, so every later Lock() fails with the text the
// owner chose for that part ("QuillBox进程状态锁异常。" and the like) and the
// state is never repaired.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/error.h"

namespace tolv::shell {

class PoisonableMutex;

// Holds a PoisonableMutex; marks it broken when destroyed during unwinding.
class PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& other) noexcept
      : mu_(std::exchange(other.mu_, nullptr)), exceptions_(other.exceptions_) {}
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  inline ~PoisonGuard();

 private:
  friend class PoisonableMutex;
  explicit PoisonGuard(PoisonableMutex* mu) : mu_(mu), exceptions_(std::uncaught_exceptions()) {}
  PoisonableMutex* mu_;
  int exceptions_;
};

class PoisonableMutex {
 public:
  // broken_text is the whole error text of Lock() once the lock is broken.
  explicit PoisonableMutex(std::string broken_text) : broken_text_(std::move(broken_text)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Takes the lock, or fails with the broken text (without holding it).
  base::Result<PoisonGuard> Lock() {
    mu_.lock();
    if (broken_.load(std::memory_order_acquire)) {
      mu_.unlock();
      return base::Fail(broken_text_);
    }
    return PoisonGuard(this);
  }

  bool broken() const { return broken_.load(std::memory_order_acquire); }
  const std::string& broken_text() const { return broken_text_; }

 private:
  friend class PoisonGuard;
  std::mutex mu_;
  std::atomic<bool> broken_{false};
  const std::string broken_text_;
};

PoisonGuard::~PoisonGuard() {
  if (mu_ == nullptr) return;
  if (std::uncaught_exceptions() > exceptions_) mu_->broken_.store(true, std::memory_order_release);
  mu_->mu_.unlock();
}

}  // namespace tolv::shell
