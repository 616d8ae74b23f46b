/*
 * Lowers the soft limit, then checks that RaiseOpenFileLimit brings it back up to an unchanged
 * hard limit.
 */
#include "internal/foundation/platform/rlimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace tolv::platform {
namespace {

TEST(RaiseOpenFileLimit, LiftsTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 2) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = saved;
  // A hard limit of 4096 gives 2048 here; an infinite one has no useful half.
  lowered.rlim_cur = saved.rlim_max == RLIM_INFINITY ? 1024 : saved.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_FALSE(RaiseOpenFileLimit());
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  // Already at the hard limit: nothing to do, no failure.
  EXPECT_FALSE(RaiseOpenFileLimit());

  // The limit belongs to the whole process, so later tests would inherit it.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace tolv::platform
