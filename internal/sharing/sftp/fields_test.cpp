/*
 * Builds small records with their own field lists and runs them through Encode and Decode,
 * comparing the bytes with ones put together by hand through the wire helpers. Record covers
 * nested members, a counted list of Item and a Split. Tail covers the kinds that work in one
 * direction only, so it has two lists, which are passed by name. The short-input cases check which
 * members had changed before the error.
 */
#include "internal/sharing/sftp/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolv::sharing::sftp {
namespace {

struct Item {
  std::string name;
  uint32_t flags = 0;
  FileStat attrs;
  static constexpr auto Fields() {
    // The flags must come before the attributes in the list, because decoding Attrs looks at the
    // flags member that was just read.
    return std::tuple{fields::String(&Item::name), fields::U32(&Item::flags),
                      fields::Attrs(&Item::flags, &Item::attrs)};
  }
};

struct Inner {
  uint32_t code = 0;
  std::string text;
};

struct Record {
  uint32_t id = 0;
  Inner inner;
  uint64_t big = 0;
  std::vector<Item> items;
  static constexpr auto Fields() {
    // Count and Items name the same vector and stand apart: Count sizes the list in the head, and
    // Items fills those elements at the end of the tail.
    return std::tuple{fields::U32(&Record::id),
                      fields::U32(&Record::inner, &Inner::code),
                      fields::Count(&Record::items),
                      fields::Split{},
                      fields::String(&Record::inner, &Inner::text),
                      fields::U64(&Record::big),
                      fields::Items(&Record::items)};
  }
};

struct Tail {
  uint32_t id = 0;
  std::string kept;
  std::string payload;
  static constexpr auto KeptFields() {
    return std::tuple{fields::U32(&Tail::id), fields::Name("fixed"), fields::Kept(&Tail::kept)};
  }
  static constexpr auto PayloadFields() {
    return std::tuple{fields::U32(&Tail::id), fields::Name("fixed"),
                      fields::Payload(&Tail::payload)};
  }
};

TEST(FieldsTest, MinimumSizeIsTheSumOfTheFields) {
  // The string's count takes 4 bytes and the flags take 4; the attributes add 0, since the flags
  // may select none of them.
  static_assert(fields::kMinWireSize<Item> == 8);
  static_assert(fields::kMinWireSize<Record> == 4 + 4 + 4 + 4 + 8);
}

TEST(FieldsTest, SplitSendsTheFieldsAfterItToTheSecondBuffer) {
  Record r{7, {2, "hi"}, 0x0102030405060708, {Item{"a", 0, {}}}};
  std::string head, tail;
  fields::Encode(head, tail, r, Record::Fields());
  std::string want_head, want_tail;
  wire::AppendU32(want_head, 7);
  wire::AppendU32(want_head, 2);
  wire::AppendU32(want_head, 1);
  wire::AppendString(want_tail, "hi");
  wire::AppendU64(want_tail, 0x0102030405060708);
  wire::AppendString(want_tail, "a");
  wire::AppendU32(want_tail, 0);
  EXPECT_EQ(head, want_head);
  EXPECT_EQ(tail, want_tail);
  std::string one;
  // With one string passed for both buffers the Split changes nothing, so the result is the head
  // followed directly by the tail.
  fields::Encode(one, one, r, Record::Fields());
  EXPECT_EQ(one, want_head + want_tail);

  std::string_view in = one;
  Record back;
  ASSERT_FALSE(fields::Decode(in, back, Record::Fields()));
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(back.id, 7u);
  EXPECT_EQ(back.inner.code, 2u);
  EXPECT_EQ(back.inner.text, "hi");
  EXPECT_EQ(back.big, 0x0102030405060708u);
  ASSERT_EQ(back.items.size(), 1u);
  EXPECT_EQ(back.items[0].name, "a");
}

TEST(FieldsTest, DecodingStopsAtTheFirstShortFieldAndLeavesTrailingBytes) {
  std::string bytes;
  wire::AppendU32(bytes, 5);
  wire::AppendU32(bytes, 6);
  wire::AppendU32(bytes, 0);
  wire::AppendString(bytes, "text");
  std::string whole = bytes;
  wire::AppendU64(whole, 9);
  whole += "extra";

  Record r;
  r.big = 42;
  // After the empty list and the text, three bytes are left where the uint64 needs eight, so
  // decoding stops at big.
  std::string cut = bytes + "abc";
  std::string_view in = cut;
  EXPECT_EQ(fields::Decode(in, r, Record::Fields()), ErrPacketTooShort());
  EXPECT_EQ(r.id, 5u);
  EXPECT_EQ(r.inner.text, "text");
  EXPECT_EQ(r.big, 42u);  // not reached

  std::string_view rest = whole;
  Record full;
  ASSERT_FALSE(fields::Decode(rest, full, Record::Fields()));
  EXPECT_EQ(full.big, 9u);
  EXPECT_EQ(rest, "extra");
}

TEST(FieldsTest, ACountMustFitTheRestAtTheRecordsSmallestSize) {
  auto body = [](uint32_t count, size_t rest) {
    std::string b;
    wire::AppendU32(b, 1);
    wire::AppendU32(b, 2);
    wire::AppendU32(b, count);
    return b + std::string(rest, '\0');
  };
  // Each item takes at least 8 bytes; 12 after the count hold one, not two.
  Record r;
  // 15 / 8 is 1 in integer division, so a count of 2 is refused before the list is resized.
  std::string two = body(2, 15);
  std::string_view in = two;
  EXPECT_EQ(fields::Decode(in, r, Record::Fields()), ErrPacketTooShort());
  EXPECT_TRUE(r.items.empty());
  // Sixteen pass the count check; the fields after it then run short.
  std::string enough = body(2, 16);
  in = enough;
  // 16 / 8 is 2, so the list is sized. The text count and big then take 12 bytes, the first item's
  // name count takes the last 4, and its flags find nothing. The list keeps its two elements
  // despite the error.
  EXPECT_EQ(fields::Decode(in, r, Record::Fields()), ErrPacketTooShort());
  EXPECT_EQ(r.items.size(), 2u);
}

TEST(FieldsTest, FixedNamesAreNotComparedAndTailsGoOneWay) {
  std::string bytes;
  wire::AppendU32(bytes, 3);
  wire::AppendString(bytes, "other");
  bytes += "rest";
  Tail t;
  std::string_view in = bytes;
  ASSERT_FALSE(fields::Decode(in, t, Tail::KeptFields()));
  EXPECT_EQ(t.id, 3u);
  EXPECT_EQ(t.kept, "rest");
  EXPECT_TRUE(in.empty());
  // A kept tail is not written; the fixed name is written as given.
  std::string out;
  fields::Encode(out, out, t, Tail::KeptFields());
  std::string want;
  wire::AppendU32(want, 3);
  wire::AppendString(want, "fixed");
  EXPECT_EQ(out, want);

  // A payload is written and never read.
  Tail p;
  in = bytes;
  ASSERT_FALSE(fields::Decode(in, p, Tail::PayloadFields()));
  EXPECT_TRUE(p.payload.empty());
  // The payload kind reads nothing, so the bytes after the name stay in the input without causing
  // an error.
  EXPECT_EQ(in, "rest");
  p.payload = "tail";
  out.clear();
  fields::Encode(out, out, p, Tail::PayloadFields());
  EXPECT_EQ(out, want + "tail");
}

}  // namespace
}  // namespace tolv::sharing::sftp
