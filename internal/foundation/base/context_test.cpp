#include "internal/foundation/base/context.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/base/sync.h"

namespace tolv::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.wait_for(1ms));
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, &parent, 1));
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_EQ(grandchild.err(), ErrCanceled());
  cancel_parent();
  EXPECT_TRUE(parent.done());
  cancel_grandchild();  // harmless after the fact
}

TEST(Context, CauseIsKeptAndInherited) {
  Error why = Error::New("service closing");
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  auto [child, cancel_child] = WithCancel(ctx);
  cancel(why);
  cancel(Error::New("later"));  // the first cancel wins
  EXPECT_EQ(ctx.err(), ErrCanceled());
  EXPECT_EQ(ctx.cause(), why);
  EXPECT_EQ(child.cause(), why);
  auto [plain, cancel_plain] = WithCancel(Context::Background());
  cancel_plain();
  EXPECT_EQ(plain.cause(), ErrCanceled());
}

TEST(Context, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err(), ErrCanceled());
}

TEST(Context, DeadlineEndsContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.deadline());
  EXPECT_TRUE(ctx.wait_for(5s));
  EXPECT_EQ(ctx.err(), ErrDeadlineExceeded());
  // A child cannot outlive its parent's deadline.
  auto [p, pc] = WithTimeout(Context::Background(), 1h);
  auto [c, cc] = WithTimeout(p, 2h);
  EXPECT_EQ(*c.deadline(), *p.deadline());
  Error cause = Error::New("took too long");
  auto [tc, tcancel] = WithTimeoutCause(Context::Background(), 1ms, cause);
  tc.wait();
  EXPECT_EQ(tc.cause(), cause);
}

// Contexts whose deadline never comes (cancelled, or dropped, before it)
// must cost the timer thread nothing: only the one deadline that is reached
// wakes it. The earlier deadlines of the cancelled contexts sit before the
// live one, so a queue that kept them would wake for them first.
TEST(DeadlineTimer, OnlyDeadlinesThatAreReachedWakeTheThread) {
  {
    auto [warm, cancel_warm] = WithTimeout(Context::Background(), 1ms);
    warm.wait();  // the thread exists and has settled
  }
  const uint64_t before = DeadlineTimerWakeups();
  for (int i = 0; i < 200; i++) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms + i * 100us);
    if (i % 2 == 0) cancel();  // the others are dropped uncancelled
  }
  auto [live, cancel_live] = WithTimeout(Context::Background(), 120ms);
  live.wait();
  EXPECT_EQ(live.err(), ErrDeadlineExceeded());
  EXPECT_EQ(DeadlineTimerWakeups() - before, 1u);
}

TEST(Context, ValuesComeFromNearestAncestor) {
  static int key_a, key_b;
  Context c = WithValue(WithValue(Context::Background(), &key_a, 1), &key_b, std::string("b"));
  Context d = WithValue(c, &key_a, 2);
  EXPECT_EQ(std::any_cast<int>(*d.value(&key_a)), 2);
  EXPECT_EQ(std::any_cast<int>(*c.value(&key_a)), 1);
  EXPECT_EQ(std::any_cast<std::string>(*d.value(&key_b)), "b");
  EXPECT_EQ(Context::Background().value(&key_a), nullptr);
}

TEST(Context, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, stopped_ran{0};
  AfterFunc(ctx, [&] { ran++; });
  auto stop = AfterFunc(ctx, [&] { stopped_ran++; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped_ran, 0);
  int late = 0;
  auto stop_late = AfterFunc(ctx, [&] { late++; });  // already ended: runs now
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(stop_late());
}

// The owner frees what the callback uses as soon as the stop returns: a
// callback already running on the cancelling thread is waited for, one the
// cancel pass has taken but not reached is skipped, and the stop never waits
// for that pass.
TEST(Context, AfterFuncJoinedStopWaitsForARunningCallbackAndSkipsATakenOne) {
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto owned = std::make_unique<std::atomic<int>>(0);
    Signal started;
    std::atomic<bool> finished{false};
    auto stop = AfterFuncJoined(ctx, [&started, &finished, p = owned.get()] {
      started.notify();
      std::this_thread::sleep_for(50ms);
      p->store(1);  // freed by now, unless the stop waited
      finished.store(true);
    });
    std::thread canceller([c = cancel] { c(); });
    ASSERT_TRUE(started.wait_for(5s));
    EXPECT_FALSE(stop());
    EXPECT_TRUE(finished.load());
    owned.reset();
    canceller.join();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Signal first_running, release;
    // Registered first, so the pass runs it first; it waits for this
    // thread, which calls the second one's stop meanwhile.
    AfterFunc(ctx, [&] {
      first_running.notify();
      release.wait();
    });
    std::atomic<bool> second_ran{false};
    auto stop = AfterFuncJoined(ctx, [&] { second_ran.store(true); });
    std::thread canceller([c = cancel] { c(); });
    ASSERT_TRUE(first_running.wait_for(5s));
    EXPECT_FALSE(stop());
    release.notify();
    canceller.join();
    EXPECT_FALSE(second_ran.load());
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    int ran = 0;
    auto stop = AfterFuncJoined(ctx, [&] { ran++; });
    EXPECT_TRUE(stop());
    cancel();
    EXPECT_EQ(ran, 0);
    auto late = AfterFuncJoined(ctx, [&] { ran++; });  // already ended: runs now
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(late());
  }
  {
    // A callback whose close ends in its own stop (the connection it closes
    // stops its watch) does not wait for itself.
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::function<bool()> stop;
    std::atomic<int> inner{-1};
    Signal armed;
    stop = AfterFuncJoined(ctx, [&] {
      armed.wait();
      inner.store(stop() ? 1 : 0);
    });
    armed.notify();
    std::thread canceller([c = cancel] { c(); });
    canceller.join();
    EXPECT_EQ(inner.load(), 0);
    EXPECT_FALSE(stop());
  }
}

TEST(Context, CancelWakesWaitersOnOtherThreads) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal woke;
  std::thread t([&, c = ctx] {
    c.wait();
    woke.notify();
  });
  EXPECT_FALSE(SleepFor(ctx, 0ns) == false);
  cancel();
  EXPECT_TRUE(woke.wait_for(5s));
  t.join();
  EXPECT_FALSE(SleepFor(ctx, 1h));
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    wg.add();
    ts.emplace_back([&] {
      n++;
      wg.done();
    });
  }
  wg.wait();
  EXPECT_EQ(n, 8);
  for (auto& t : ts) t.join();
  EXPECT_TRUE(wg.wait_for(0ms));
}

}  // namespace
}  // namespace tolv::base
