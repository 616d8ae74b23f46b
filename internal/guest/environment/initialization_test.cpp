#include "internal/guest/environment/initialization.h"

#include <gtest/gtest.h>

namespace tolv::guest::environment {
namespace {

using namespace std::chrono_literals;

TEST(OnboardingLeaseTest, RenewReleaseClaimAndClear) {
  std::chrono::steady_clock::time_point now{};
  OnboardingLease lease([&now] { return now; });
  EXPECT_FALSE(lease.Active());
  lease.Touch();
  EXPECT_TRUE(lease.Active());
  now += 14s;
  EXPECT_TRUE(lease.Active());
  now += 1s;
  EXPECT_FALSE(lease.Active()) << "15 s after the last renewal";
  lease.Touch();
  EXPECT_TRUE(lease.Active());

  // Released: polls no longer renew it, until the next claim.
  lease.Release();
  EXPECT_FALSE(lease.Active());
  lease.Touch();
  EXPECT_FALSE(lease.Active());
  lease.Claim();
  EXPECT_TRUE(lease.Active());
  lease.Touch();
  now += 10s;
  EXPECT_TRUE(lease.Active());

  // Cleared: the lease ends, and later polls may renew it.
  lease.Clear();
  EXPECT_FALSE(lease.Active());
  lease.Touch();
  EXPECT_TRUE(lease.Active());
}

TEST(InitializationRecordTest, WrittenForm) {
  InitializationRecord begun;
  EXPECT_EQ(*json::EncodeIndented(begun), "{\n  \"version\": 1,\n  \"completed\": false\n}");
  InitializationRecord started;
  started.started = true;
  EXPECT_EQ(*json::EncodeIndented(started),
            "{\n  \"version\": 1,\n  \"completed\": false,\n  \"started\": true\n}");
}

}  // namespace
}  // namespace tolv::guest::environment
