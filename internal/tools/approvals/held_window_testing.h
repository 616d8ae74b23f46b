// A web approval window for tests that holds every question until the test
// opens it, then answers each with "once".
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/tools/approvals/remote_client.h"
#include "internal/foundation/base/context.h"

namespace tolv::tools::approvals::testing {

class HeldWindow {
 public:
  WebPrompt Prompt() {
    return [this](const base::Context& ctx, const WebRequest&) {
      auto wake = base::AfterFunc(ctx, [this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return open_ || ctx.done(); });
      lock.unlock();
      wake();
      return Answer{Scope::Once, true};
    };
  }
  void Set(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

}  // namespace tolv::tools::approvals::testing
