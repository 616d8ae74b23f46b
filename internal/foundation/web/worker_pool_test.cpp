#include "internal/foundation/web/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/web/test_server.h"

namespace tolv::web {
namespace {

using namespace std::chrono_literals;

using testing::kWait;

// Polls cond until it holds or kWait passes.
template <class F>
bool Eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + kWait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WorkerPool, GrowsOnDemandReusesIdleThreadsAndShrinks) {
  WorkerPool pool(200ms);
  base::Signal release;
  std::atomic<int> started{0};
  std::mutex mu;
  std::set<std::thread::id> ids;
  auto task = [&] {
    {
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
    }
    ++started;
    release.wait_for(kWait);
  };
  // Four blocking tasks at once need four threads.
  for (int i = 0; i < 4; ++i) pool.Submit(task);
  ASSERT_TRUE(Eventually([&] { return started.load() == 4; }));
  EXPECT_EQ(pool.threads(), 4u);
  release.notify();
  ASSERT_TRUE(Eventually([&] { return pool.idle() == 4; }));

  // Idle threads take new work instead of new threads being started.
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) {
    pool.Submit([&] {
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      ++ran;
    });
  }
  ASSERT_TRUE(Eventually([&] { return ran.load() == 4; }));
  EXPECT_EQ(pool.threads(), 4u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ids.size(), 4u);
  }
  // Left idle past their time, the threads end.
  ASSERT_TRUE(Eventually([&] { return pool.threads() == 0; }));
  pool.Reap();
}

TEST(WorkerPool, AfterABurstOnlyTheIdleCapStays) {
  // Threads would be kept a long time; the cap ends the extra ones at once.
  WorkerPool pool(std::chrono::hours(1), nullptr, 2);
  base::Signal release;
  std::atomic<int> started{0};
  for (int i = 0; i < 12; ++i) {
    pool.Submit([&] {
      ++started;
      release.wait_for(kWait);
    });
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == 12; }));
  EXPECT_EQ(pool.threads(), 12u);
  release.notify();
  ASSERT_TRUE(Eventually([&] { return pool.threads() == 2; }));
  EXPECT_EQ(pool.idle(), 2u);
  // The two that stayed take new work.
  std::atomic<int> ran{0};
  pool.Submit([&] { ++ran; });
  ASSERT_TRUE(Eventually([&] { return ran.load() == 1; }));
  EXPECT_EQ(pool.threads(), 2u);
  pool.Reap();
}

TEST(WorkerPool, FailureToStartAThreadIsReportedAndTheTaskDropped) {
  std::atomic<bool> fail{true};
  WorkerPool pool(1s, [&](std::function<void()> f) {
    if (fail.load()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread");
    }
    return std::thread(std::move(f));
  });
  std::atomic<int> ran{0};
  std::mutex mu;
  std::string refusal;
  base::Signal refused;
  pool.Submit([&] { ++ran; },
              [&](const base::Error& err) {
                {
                  std::lock_guard lock(mu);
                  refusal = err.message();
                }
                refused.notify();
              });
  ASSERT_TRUE(refused.wait_for(kWait));
  {
    std::lock_guard lock(mu);
    EXPECT_NE(refusal.find("cannot start a thread"), std::string::npos) << refusal;
  }
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_EQ(pool.backlog(), 0u);
  fail = false;
  pool.Submit([&] { ++ran; });
  ASSERT_TRUE(Eventually([&] { return ran.load() == 1; }));
}

// Submit only queues: the caller never waits for a thread to start, even
// when starting one takes long.
TEST(WorkerPool, SubmitDoesNotWaitForThreadStart) {
  base::Signal let_start;
  WorkerPool pool(1s, [&](std::function<void()> f) {
    let_start.wait_for(kWait);
    return std::thread(std::move(f));
  });
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) pool.Submit([&] { ++ran; });
  EXPECT_EQ(ran.load(), 0);
  EXPECT_GE(pool.backlog(), 2u);
  let_start.notify();
  ASSERT_TRUE(Eventually([&] { return ran.load() == 3; }));
}

TEST(WorkerPool, DestructionWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  {
    WorkerPool pool(10s);
    pool.Submit([&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace tolv::web
