/*
 * Drives the relay and its expiring set with hand-set times, so expiry is tested to the nanosecond
 * without sleeping.
 */
#include "internal/sharing/folders/relay.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/foundation/base/error.h"

namespace tolv::sharing::folders {
namespace {

using namespace std::chrono_literals;

// The relay's clock reads now_ through the captured this, so assigning now_ moves time for the
// relay at once.
class RelayTest : public ::testing::Test {
 protected:
  base::Clock::time_point t0_ = base::Clock::time_point{} + 1000h;
  base::Clock::time_point now_ = t0_;
  Relay relay_{[this] { return now_; }};
};

// An entry is live strictly before its expiry: at 5s - 1ns the token is found, at exactly 5s it
// has been purged.
TEST_F(RelayTest, TokenLivesExactlyFiveSeconds) {
  EXPECT_FALSE(relay_.ConsumeNoopRemoval("a/b"));  // no token: the removal is carried out
  ASSERT_TRUE(relay_.AddToken("a/b"));
  EXPECT_FALSE(relay_.ConsumeNoopRemoval("A/b"));  // keys are exact
  now_ = t0_ + 5s - 1ns;
  EXPECT_TRUE(relay_.ConsumeNoopRemoval("a/b"));
  EXPECT_FALSE(relay_.ConsumeNoopRemoval("a/b"));  // used up

  now_ = t0_;
  ASSERT_TRUE(relay_.AddToken("a/b"));
  now_ = t0_ + 5s;
  EXPECT_FALSE(relay_.ConsumeNoopRemoval("a/b"));
}

TEST_F(RelayTest, CreationCancelsAToken) {
  ASSERT_TRUE(relay_.AddToken("x"));
  relay_.Creating("x");
  EXPECT_FALSE(relay_.ConsumeNoopRemoval("x"));
}

// "busy" fails with ENOTEMPTY and is withdrawn, while "gone" keeps its entry because not-found
// counts as removed. "done" passes an empty error, which also leaves the entry in place until the
// 2s life ends.
TEST_F(RelayTest, OwnSetKeepsNotFoundFailuresOnly) {
  relay_.Removing("gone");
  base::Error not_found = base::PathErr("remove", "gone", ENOENT);
  EXPECT_EQ(relay_.RemovalFailed("gone", not_found), not_found);
  relay_.Removing("busy");
  EXPECT_TRUE(relay_.RemovalFailed("busy", base::Errno(ENOTEMPTY)));
  relay_.Removing("done");
  EXPECT_FALSE(relay_.RemovalFailed("done", {}));
  EXPECT_FALSE(relay_.TakeOwn("busy"));
  EXPECT_TRUE(relay_.TakeOwn("gone"));
  now_ = t0_ + 2s;
  EXPECT_FALSE(relay_.TakeOwn("done"));  // expired
}

// The renewal moves the map's expiry to t + 8s. When the first record runs out at t + 5s the two
// expiries differ, so the key survives and is still live at t + 7s.
TEST(ExpiringSetTest, RenewalSurvivesTheOldRecord) {
  ExpiringSet s(5s);
  auto t = base::Clock::time_point{} + 1h;
  ASSERT_TRUE(s.Add("k", t));
  ASSERT_TRUE(s.Add("k", t + 3s));
  s.Purge(t + 5s);  // the first record expires, the renewed entry stays
  EXPECT_TRUE(s.Remove("k", t + 7s));
  EXPECT_FALSE(s.Remove("k", t + 7s));
}

// Adding one key over and over fills the queue with 1 << 20 records while the map holds a single
// entry, which shows that the limit applies to records.
TEST(ExpiringSetTest, CapsPendingRecordsAndCompacts) {
  ExpiringSet s(5s);
  auto t = base::Clock::time_point{} + 1h;
  for (size_t i = 0; i < ExpiringSet::kMaxPending; ++i) {
    ASSERT_TRUE(s.Add("k", t));
  }
  EXPECT_FALSE(s.Add("other", t));
  EXPECT_FALSE(s.Remove("other", t));
  EXPECT_EQ(s.pending(), ExpiringSet::kMaxPending);
  // Once they expire, all are purged and adding works again.
  EXPECT_TRUE(s.Add("other", t + 5s));
  // The add at t + 5s purged all the old records before testing the cap, so just the new one is
  // pending.
  EXPECT_EQ(s.pending(), 1u);
  EXPECT_TRUE(s.Remove("other", t + 6s));
}

}  // namespace
}  // namespace tolv::sharing::folders
