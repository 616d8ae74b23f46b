// A test program whose runs the skip-status check drives: with nothing set
// every test skips; TOLV_PROBE_PASS makes one pass, TOLV_PROBE_FAIL makes
// one fail (the others still skip).
#include <gtest/gtest.h>

#include <cstdlib>

TEST(SkipStatusProbe, PassesWhenAsked) {
  if (std::getenv("TOLV_PROBE_PASS") == nullptr) GTEST_SKIP() << "not asked to pass";
  SUCCEED();
}

TEST(SkipStatusProbe, FailsWhenAsked) {
  if (std::getenv("TOLV_PROBE_FAIL") == nullptr) GTEST_SKIP() << "not asked to fail";
  ADD_FAILURE() << "asked to fail";
}

TEST(SkipStatusProbe, AlwaysSkips) { GTEST_SKIP() << "always"; }
