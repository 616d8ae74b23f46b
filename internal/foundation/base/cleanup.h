// Clean-up at the end of a scope: one function (ScopeExit), or the steps a
// start-up registers as it goes, undone in the reverse order (CleanupStack).
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace tolv::base {

// Runs a function when the scope ends, on every way out of it.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// Clean-up steps, run in the reverse order of registration: by Run, or by
// the destructor for the steps Run has not taken yet.
class CleanupStack {
 public:
  CleanupStack() = default;
  CleanupStack(const CleanupStack&) = delete;
  CleanupStack& operator=(const CleanupStack&) = delete;
  ~CleanupStack() { Run(); }

  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }

  // Runs the steps, the last registered first, until none is left (a step
  // that registers another has it run next).
  void Run() {
    while (!steps_.empty()) {
      std::function<void()> step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

  bool empty() const { return steps_.empty(); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace tolv::base
