#include "internal/network/proxy/delay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tolv::network::proxy {
namespace {

TEST(DelayWorkers, AtMostFourTakeEachPositionOnce) {
  for (auto [n, want] : std::vector<std::pair<size_t, size_t>>{{0, 0}, {2, 2}, {4, 4}, {10, 4}}) {
    std::mutex mu;
    std::set<std::thread::id> threads;
    std::vector<int> taken(n, 0);
    std::atomic<int> running{0}, most{0};
    const size_t started = RunDelayWorkers(base::Context::Background(), n, [&](size_t at) {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
        ++taken[at];
      }
      --running;
    });
    EXPECT_EQ(started, want) << n;
    EXPECT_LE(static_cast<size_t>(most.load()), want) << n;
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(taken[i], 1) << "position " << i << " of " << n;
  }
}

TEST(DelayWorkers, NoPositionAfterTheRequestEnded) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> done{0}, late{0};
  std::atomic<bool> ended{false};
  RunDelayWorkers(ctx, 100, [&](size_t) {
    if (ended) ++late;
    if (++done == 6) {
      cancel();
      ended = true;
    }
  });
  // Once the request has ended, each of the three other workers may still
  // start the position it took before it saw the end, and nothing more.
  EXPECT_GE(done.load(), 6);
  EXPECT_LE(late.load(), 3);
}

}  // namespace
}  // namespace tolv::network::proxy
