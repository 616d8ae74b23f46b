#include "internal/foundation/base/blocking_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tolv::base {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueue, ItemsLeaveInTheOrderTheyCame) {
  BlockingQueue<std::string> q(4);
  EXPECT_TRUE(q.Empty());
  EXPECT_TRUE(q.Send("a"));
  EXPECT_TRUE(q.Send("b"));
  EXPECT_FALSE(q.Empty());
  EXPECT_EQ(q.Recv(), "a");
  EXPECT_EQ(q.Recv(), "b");
  EXPECT_TRUE(q.Empty());
}

TEST(BlockingQueue, CloseLetsReceiversDrainThenSeeTheEnd) {
  BlockingQueue<int> q(4);
  ASSERT_TRUE(q.Send(1));
  ASSERT_TRUE(q.Send(2));
  q.Close();
  EXPECT_FALSE(q.Send(3));  // dropped
  EXPECT_EQ(q.Recv(), 1);
  EXPECT_EQ(q.Recv(), 2);
  EXPECT_EQ(q.Recv(), std::nullopt);
  EXPECT_FALSE(q.WaitReady());
}

TEST(BlockingQueue, SendForGivesUpWhenNoRoomComesInTime) {
  BlockingQueue<std::string> q(1);
  using R = BlockingQueue<std::string>::SendResult;
  EXPECT_EQ(q.SendFor("a", 1s), R::kSent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.SendFor("b", 50ms), R::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // Room made while it waits lets it in.
  std::thread taker([&] {
    std::this_thread::sleep_for(20ms);
    (void)q.Recv();
  });
  EXPECT_EQ(q.SendFor("c", 5s), R::kSent);
  taker.join();
  EXPECT_EQ(q.Recv(), "c");
  // A close while it waits ends the wait.
  ASSERT_EQ(q.SendFor("d", 1s), R::kSent);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    q.Close();
  });
  EXPECT_EQ(q.SendFor("e", 5s), R::kClosed);
  closer.join();
  EXPECT_EQ(q.Recv(), "d");
  EXPECT_EQ(q.Recv(), std::nullopt);
}

TEST(BlockingQueue, SendWaitsForRoomWhileFull) {
  BlockingQueue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send(2));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());  // the queue holds one item and has no room
  EXPECT_EQ(q.Recv(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(q.Recv(), 2);
}

TEST(BlockingQueue, CapacityZeroHandsEachItemOver) {
  BlockingQueue<int> q(0);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send(7));
    returned = true;
  });
  ASSERT_TRUE(q.WaitReady());  // queued, but not taken yet
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(q.Recv(), 7);
  sender.join();
  EXPECT_TRUE(returned.load());
}

TEST(BlockingQueue, RecvWaitsForAnItemOrTheClose) {
  BlockingQueue<int> q(2);
  std::optional<int> got;
  std::thread receiver([&] { got = q.Recv(); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(q.Send(5));
  receiver.join();
  EXPECT_EQ(got, 5);

  std::thread waiting([&] { got = q.Recv(); });
  std::this_thread::sleep_for(20ms);
  q.Close();
  waiting.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(BlockingQueue, CloseReleasesAWaitingSender) {
  BlockingQueue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  std::atomic<int> result{-1};
  std::thread sender([&] { result = q.Send(2) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  q.Close();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(q.Recv(), 1);
  EXPECT_EQ(q.Recv(), std::nullopt);
}

TEST(BlockingQueue, TakeAllMovesEverythingQueuedAndMakesRoom) {
  BlockingQueue<int> q(2);
  ASSERT_TRUE(q.Send(1));
  ASSERT_TRUE(q.Send(2));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send(3));
    sent = true;
  });
  ASSERT_TRUE(q.WaitReady());
  std::vector<int> out = {0};
  q.TakeAll(out);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  sender.join();  // the room TakeAll made lets the third in
  EXPECT_TRUE(sent.load());
  q.TakeAll(out);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(q.Empty());
}

TEST(BlockingQueue, TrySendRefusesWhenFullOrClosedWithoutWaiting) {
  BlockingQueue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.Recv(), 1);
  EXPECT_TRUE(q.TrySend(4));
  q.Close();
  EXPECT_FALSE(q.TrySend(5));
  EXPECT_EQ(q.Recv(), 2);
  EXPECT_EQ(q.Recv(), 4);
  EXPECT_EQ(q.Recv(), std::nullopt);
  BlockingQueue<int> handover(0);
  EXPECT_FALSE(handover.TrySend(1));
}

}  // namespace
}  // namespace tolv::base
