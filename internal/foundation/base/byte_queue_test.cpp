#include "internal/foundation/base/byte_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace tolv::base {
namespace {

TEST(ByteQueue, KeepsTheOrderWhileAppendedAndConsumedInPieces) {
  ByteQueue q;
  EXPECT_TRUE(q.empty());
  std::string expected;
  size_t next = 0;
  // Appends and takes of different sizes make the buffer grow, move the
  // bytes left to the front and wrap back to empty.
  for (int round = 0; round < 200; round++) {
    std::string piece;
    for (int i = 0; i < 1 + round * 37 % 3000; i++) piece += static_cast<char>('a' + (next++ % 26));
    q.Append(piece);
    expected += piece;
    size_t take = round * 53 % 2500;
    std::string got(take, '\0');
    got.resize(q.Take(got.data(), take));
    ASSERT_EQ(got, expected.substr(0, got.size())) << "round " << round;
    expected.erase(0, got.size());
    ASSERT_EQ(q.size(), expected.size());
    ASSERT_EQ(q.view(), expected);
  }
  q.Consume(q.size() + 10);  // more than there is: all of it
  EXPECT_TRUE(q.empty());
  q.Append("xy");
  char c[4];
  EXPECT_EQ(q.Take(c, sizeof c), 2u);
  EXPECT_EQ(std::string(c, 2), "xy");
  q.Append("z");
  q.Release();
  EXPECT_EQ(q.size(), 0u);
}

TEST(ByteQueue, AQueueThatStaysNearlyFullMovesLittle) {
  // A megabyte held while 64 KiB at a time are taken and added, as a
  // stream's buffer towards a slow reader: the bytes moved to the front or
  // to a bigger buffer stay within twice the bytes added.
  constexpr size_t kHeld = 1 << 20, kPiece = 64 << 10;
  ByteQueue q;
  q.Append(std::string(kHeld, 'a'));
  const std::string piece(kPiece, 'b');
  size_t moved = 0, added = 0;
  for (int i = 0; i < 200; i++) {
    q.Consume(kPiece);
    const char* before = q.data();
    size_t held = q.size();
    q.Append(piece);
    added += kPiece;
    if (q.data() != before) moved += held;
    ASSERT_EQ(q.size(), kHeld);
  }
  EXPECT_LE(moved, 2 * added);
  EXPECT_EQ(q.view().substr(kHeld - kPiece), piece);
}

}  // namespace
}  // namespace tolv::base
