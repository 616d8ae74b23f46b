#include "internal/foundation/webassets/bounded_writer.h"

#include <gtest/gtest.h>

namespace tolv::webassets {
namespace {

TEST(BoundedStatusWriter, AcceptsUpToTheLimitThenRefusesWhole) {
  BoundedStatusWriter w;
  w.remaining = 10;
  auto n = w.Write("0123456789");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(w.remaining, 0);

  auto more = w.Write("x");
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message(), "客机状态超过限制");
  EXPECT_TRUE(base::Is(more.error(), ErrGuestStatusTooLarge()));
  EXPECT_EQ(w.buffer, "0123456789");
  EXPECT_EQ(w.remaining, 0);
}

TEST(BoundedStatusWriter, OversizedWriteLeavesBufferAndRemainderAlone) {
  BoundedStatusWriter w;
  w.remaining = 8;
  ASSERT_TRUE(w.Write("abc").has_value());
  // 6 bytes with 5 left: nothing of it is kept, and a fitting write still works.
  EXPECT_FALSE(w.Write("defghi").has_value());
  EXPECT_EQ(w.buffer, "abc");
  EXPECT_EQ(w.remaining, 5);
  ASSERT_TRUE(w.Write("defgh").has_value());
  EXPECT_EQ(w.buffer, "abcdefgh");
  EXPECT_EQ(w.remaining, 0);
}

TEST(BoundedStatusWriter, EmptyWritesAlwaysFit) {
  BoundedStatusWriter w;
  auto n = w.Write("");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(w.Write("a").has_value());
  w.remaining = -1;  // a negative allowance admits nothing but empty writes
  EXPECT_FALSE(w.Write("a").has_value());
  EXPECT_TRUE(w.buffer.empty());
}

}  // namespace
}  // namespace tolv::webassets
