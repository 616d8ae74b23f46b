/*
 * Checks the viewer counting on a manual clock and the real scheduler on real time. With the
 * manual clock a delayed hide runs inside Advance on the test's own thread, so the recorded calls
 * can be compared straight afterwards. In those lists true is a show and false a hide, in the
 * order the callback received them.
 */
#include "internal/desktop/display/view_demand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "internal/foundation/base/sync.h"
#include "internal/desktop/display/test_util.h"

namespace tolv::desktop::display {
namespace {

using namespace std::chrono_literals;
using testing::ManualScheduler;
using testing::VisibilityRecorder;

// The demand is built from clock, so clock has to be declared before it. Both hold the same
// scheduler, which lets a test move the time the demand sees.
struct DemandFixture {
  std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
  ViewDemand demand{clock};
  VisibilityRecorder rec;
};

TEST(ViewDemand, TheLastViewerLeavingHidesHalfASecondLater) {
  DemandFixture f;
  auto first = f.demand.Acquire(f.rec.Callback());
  auto second = f.demand.Acquire(f.rec.Callback());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(f.rec.Calls(), std::vector<bool>{true});  // one show for both
  EXPECT_EQ(f.demand.Viewers(), 2);

  (*first)();
  f.clock->Advance(1s);
  EXPECT_EQ(f.rec.Calls(), std::vector<bool>{true});  // still watched

  (*second)();
  EXPECT_EQ(f.demand.Viewers(), 0);
  // The second release came at 1 s on the manual clock, so the hide is due at 1.5 s. This stops at
  // 1.499 s, and the next millisecond reaches it.
  f.clock->Advance(499ms);
  EXPECT_EQ(f.rec.Calls(), std::vector<bool>{true});
  f.clock->Advance(1ms);
  EXPECT_EQ(f.rec.Calls(), (std::vector<bool>{true, false}));
  // Nothing more is pending, and a repeated background of a hidden
  // display calls nothing.
  EXPECT_EQ(f.clock->Pending(), 0u);
  f.demand.Background(f.rec.Callback());
  // Background does arm a hide again, but Apply finds the display already known as hidden and
  // skips the callback.
  f.clock->Advance(1s);
  EXPECT_EQ(f.rec.Calls(), (std::vector<bool>{true, false}));
}

TEST(ViewDemand, AReconnectWithinTheDelayNeitherHidesNorShows) {
  DemandFixture f;
  auto view = f.demand.Acquire(f.rec.Callback());
  ASSERT_TRUE(view);
  (*view)();
  f.clock->Advance(300ms);
  // Stops the hide with 200 ms left. The display is still known as shown, so this viewer causes no
  // second show.
  auto again = f.demand.Acquire(f.rec.Callback());
  ASSERT_TRUE(again);
  f.clock->Advance(2s);
  EXPECT_EQ(f.rec.Calls(), std::vector<bool>{true});
  EXPECT_EQ(f.clock->Pending(), 0u);
}

TEST(ViewDemand, AReleaseTakesItsViewerBackOnlyOnce) {
  DemandFixture f;
  auto a = f.demand.Acquire(f.rec.Callback());
  auto b = f.demand.Acquire(f.rec.Callback());
  ASSERT_TRUE(a && b);
  std::vector<std::thread> callers;
  // Four racing calls must lower the count once, from 2 to 1; if each counted, it would end at -2.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { (*a)(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(f.demand.Viewers(), 1);
  f.clock->Advance(1s);
  EXPECT_EQ(f.rec.Calls(), std::vector<bool>{true});  // b still watches
  (*b)();
  (*b)();
  EXPECT_EQ(f.demand.Viewers(), 0);
}

TEST(ViewDemand, ResetMakesTheNextAcquisitionShowAgain) {
  DemandFixture f;
  auto a = f.demand.Acquire(f.rec.Callback());
  ASSERT_TRUE(a);
  auto b = f.demand.Acquire(f.rec.Callback());
  EXPECT_EQ(f.rec.Calls(), std::vector<bool>{true});
  f.demand.Reset();
  // The display is already shown, but Reset dropped that knowledge, so the callback is called a
  // second time.
  auto c = f.demand.Acquire(f.rec.Callback());
  ASSERT_TRUE(c);
  EXPECT_EQ(f.rec.Calls(), (std::vector<bool>{true, true}));
}

TEST(ViewDemand, AFailedShowTakesTheViewerBackAndArmsAHide) {
  DemandFixture f;
  f.rec.fail = true;
  auto view = f.demand.Acquire(f.rec.Callback());
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message(), "guest unreachable");
  EXPECT_EQ(f.demand.Viewers(), 0);
  // The failed Acquire went through its own release, which took the count from 1 back to 0 and
  // armed this hide.
  EXPECT_EQ(f.clock->Pending(), 1u);
  // The state is unknown, so the delayed hide calls the callback.
  f.rec.fail = false;
  f.clock->Advance(500ms);
  EXPECT_EQ(f.rec.Calls(), (std::vector<bool>{true, false}));
  // After a failed hide, the next change calls again.
  f.rec.fail = true;
  // The hide above succeeded, so without the reset Apply would see nothing to change and never
  // reach the failing callback.
  f.demand.Reset();
  // An Error is true when it holds a failure. The failed hide leaves the state unknown, so the
  // second Apply calls again, and its success gives the last false in the list.
  EXPECT_TRUE(f.demand.Apply(f.rec.Callback()));
  f.rec.fail = false;
  EXPECT_FALSE(f.demand.Apply(f.rec.Callback()));
  EXPECT_EQ(f.rec.Calls(), (std::vector<bool>{true, false, false, false}));
}

TEST(LifetimeScheduler, RunsDueWorkAndNothingThatWasStopped) {
  auto [life, end] = base::WithCancel(base::Context::Background());
  LifetimeScheduler scheduler(life);
  base::Signal ran;
  std::atomic<int> stopped_runs{0};
  auto stop = scheduler.Schedule(10s, [&] { ++stopped_runs; });
  stop();
  // Taken before the work is scheduled, so the time measured cannot come out shorter than the
  // delay.
  const auto start = std::chrono::steady_clock::now();
  (void)scheduler.Schedule(50ms, [&] { ran.notify(); });
  ASSERT_TRUE(ran.wait_for(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // Work pending when the lifetime ends never runs.
  std::atomic<int> late{0};
  (void)scheduler.Schedule(100ms, [&] { ++late; });
  // Ends the lifetime well before the 100 ms are over. The sleep after Close then passes the
  // moment at which the work would have fallen due.
  end();
  scheduler.Close();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(stopped_runs.load(), 0);
}

// Work falling due while its scheduler goes: the deadline's callback runs on
// the timer thread and may still be handing the work over when the owner
// frees the scheduler.
TEST(LifetimeScheduler, WorkFallingDueAsTheSchedulerIsDestroyedIsSafe) {
  // Outlives every scheduler in the loop, as running work still writes to it until the destructor
  // has joined that work.
  std::atomic<int> ran{0};
  for (int i = 0; i < 2000; ++i) {
    auto scheduler = std::make_unique<LifetimeScheduler>(base::Context::Background());
    // Deadlines lie 0 to 140 microseconds out and the pause sweeps 0 to 119, so over the rounds
    // the destruction falls before, between and after them.
    for (int k = 0; k < 8; ++k) (void)scheduler->Schedule(std::chrono::microseconds(k * 20), [&] { ++ran; });
    std::this_thread::sleep_for(std::chrono::microseconds(i % 120));
    scheduler.reset();
  }
  // How many run depends on timing, so only the fact that some did is checked.
  EXPECT_GT(ran.load(), 0);
}

}  // namespace
}  // namespace tolv::desktop::display
