// Helpers shared by the package's tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/desktop/display/view_demand.h"

namespace tolv::desktop::display::testing {

// A scheduler on a manual clock: due work runs inside Advance.
class ManualScheduler final : public Scheduler {
 public:
  std::function<void()> Schedule(std::chrono::nanoseconds delay,
                                 std::function<void()> work) override {
    std::lock_guard lock(mu_);
    auto item = std::make_shared<Item>(Item{now_ + delay, std::move(work), false});
    items_.push_back(item);
    return [this, item] {
      std::lock_guard lock(mu_);
      item->stopped = true;
    };
  }
  // Moves the clock on and runs what fell due, in order.
  void Advance(std::chrono::nanoseconds d) {
    std::vector<std::shared_ptr<Item>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      for (auto& item : items_) {
        if (!item->stopped && item->due <= now_) {
          item->stopped = true;
          due.push_back(item);
        }
      }
      std::erase_if(items_, [](const auto& i) { return i->stopped; });
    }
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
    for (auto& item : due) item->work();
  }
  size_t Pending() {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(items_.begin(), items_.end(), [](const auto& i) { return !i->stopped; }));
  }

 private:
  struct Item {
    std::chrono::nanoseconds due;
    std::function<void()> work;
    bool stopped;
  };
  std::mutex mu_;
  std::chrono::nanoseconds now_{0};
  std::vector<std::shared_ptr<Item>> items_;
};

// A visibility callback that records its calls and fails on demand.
struct VisibilityRecorder {
  std::mutex mu;
  std::vector<bool> calls;
  bool fail = false;
  Visibility Callback() {
    return [this](bool shown) -> base::Error {
      std::lock_guard lock(mu);
      calls.push_back(shown);
      return fail ? base::Error::New("guest unreachable") : base::Error();
    };
  }
  std::vector<bool> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

}  // namespace tolv::desktop::display::testing
