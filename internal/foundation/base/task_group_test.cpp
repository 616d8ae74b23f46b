#include "internal/foundation/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "internal/foundation/base/sync.h"

namespace tolv::base {
namespace {

using namespace std::chrono_literals;

TEST(OneSlot, KeepsTheFirstValueAndRefusesASecondWithoutBlocking) {
  OneSlot<std::string> slot;
  EXPECT_TRUE(slot.Put("first"));
  EXPECT_FALSE(slot.Put("second"));
  EXPECT_EQ(slot.Wait(Context::Background()), "first");
  // The value stays for a second reader.
  EXPECT_EQ(slot.Wait(Context::Background()), "first");
}

TEST(OneSlot, WaitEndsWithTheContextAndALatePutStillReturns) {
  OneSlot<int> slot;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_EQ(slot.Wait(ctx), std::nullopt);
  EXPECT_TRUE(Is(ctx.err(), ErrDeadlineExceeded()));
  cancel();

  // The producer outlives every handle of its consumer.
  std::future<bool> late;
  {
    OneSlot<int> copy = slot;
    late = std::async(std::launch::async, [copy] { return copy.Put(7); });
  }
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(late.get());
}

TEST(OneSlot, AValueAlreadyThereWinsOverAnEndedContext) {
  OneSlot<int> slot;
  slot.Put(3);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(slot.Wait(ctx), 3);
}

TEST(OneSlot, WaitWakesForAValuePutFromAnotherThread) {
  OneSlot<int> slot;
  std::thread t([slot] {
    std::this_thread::sleep_for(20ms);
    slot.Put(42);
  });
  EXPECT_EQ(slot.Wait(Context::Background()), 42);
  t.join();
}

TEST(TaskGroup, CloseEndsTheContextOfItsTasksAndJoinsThem) {
  std::atomic<int> ended{0};
  Signal started[2];
  {
    TaskGroup group;
    for (Signal& s : started) {
      ASSERT_FALSE(group.Go([&group, &ended, &s] {
        s.notify();
        group.context().wait();
        ended.fetch_add(1);
      }));
    }
    for (Signal& s : started) s.wait();
    EXPECT_EQ(ended.load(), 0);
    group.Close();
    // Joined: nothing of a task runs after Close.
    EXPECT_EQ(ended.load(), 2);
    EXPECT_TRUE(group.context().done());

    bool ran = false;
    Error refused = group.Go([&ran] { ran = true; });
    EXPECT_EQ(refused.message(), "task group closed");
    EXPECT_FALSE(ran);
    group.Close();  // a second close is harmless
  }
}

TEST(TaskGroup, ParentContextReachesTheTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  std::atomic<int> done{0};
  // Short tasks come and go while the group lives on.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(group.Go([&done] { done.fetch_add(1); }));
  }
  Signal saw_end;
  ASSERT_FALSE(group.Go([&group, &saw_end] {
    group.context().wait();
    saw_end.notify();
  }));
  cancel();
  EXPECT_TRUE(saw_end.wait_for(10s));
  group.Close();
  EXPECT_EQ(done.load(), 20);
}

TEST(TaskGroup, AThrowingTaskEndsAloneAndTheGroupStillCloses) {
  TaskGroup group;
  ASSERT_FALSE(group.Go([] { throw std::runtime_error("boom"); }));
  std::atomic<bool> ran{false};
  ASSERT_FALSE(group.Go([&ran] { ran = true; }));
  group.Close();
  EXPECT_TRUE(ran.load());
}

TEST(TaskGroup, ALimitRefusesTasksPastItUntilOneHasFinished) {
  TaskGroup group(Context::Background(), 3);
  Signal release;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(group.Go([&] {
      release.wait();
      ran.fetch_add(1);
    }));
  }
  EXPECT_EQ(group.Running(), 3u);
  bool extra_ran = false;
  Error full = group.Go([&extra_ran] { extra_ran = true; });
  EXPECT_TRUE(Is(full, ErrTaskGroupFull()));
  EXPECT_EQ(full.message(), "too many tasks are running");

  // Once they have finished, the group takes as many again.
  release.notify();
  for (int i = 0; i < 1000 && group.Running() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(group.Running(), 0u);
  Signal again;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(group.Go([&again] { again.wait(); }));
  EXPECT_TRUE(Is(group.Go([] {}), ErrTaskGroupFull()));
  again.notify();
  group.Close();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(extra_ran);
}

}  // namespace
}  // namespace tolv::base
