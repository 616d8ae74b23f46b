/*
 * Draws 64 tokens and keeps them in a set, so that a wrong length, a character outside 0-9a-f or a
 * repeated token fails the test.
 */
#include "internal/foundation/platform/random.h"

#include <set>

#include <gtest/gtest.h>

namespace tolv::platform {
namespace {

TEST(RandomToken, SixtyFourLowerHexDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string t = RandomToken();
    ASSERT_EQ(t.size(), 64u);
    for (char c : t) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
    }
    EXPECT_TRUE(seen.insert(t).second) << "repeated token " << t;
  }
}

}  // namespace
}  // namespace tolv::platform
