#include "internal/foundation/base/base64.h"

#include <gtest/gtest.h>

namespace tolv::base {
namespace {

TEST(Base64, DecodesEachAlphabet) {
  struct Case {
    std::string_view text;
    Base64Alphabet a;
    std::string_view want;  // empty: refused
  } cases[] = {
      {"aGk/Pz8=", Base64Alphabet::Std, "hi???"},
      {"aGk/Pz8", Base64Alphabet::RawStd, "hi???"},
      {"aGk_Pz8=", Base64Alphabet::URL, "hi???"},
      {"aGk_Pz8", Base64Alphabet::RawURL, "hi???"},
      {"aGk/Pz8", Base64Alphabet::Std, ""},      // padding missing
      {"aGk/Pz8=", Base64Alphabet::RawStd, ""},  // padding not wanted
      {"aGk_Pz8=", Base64Alphabet::Std, ""},     // URL-safe byte in the standard alphabet
      {"aGk/Pz8=", Base64Alphabet::URL, ""},
      {"aG\r\nk/Pz8=", Base64Alphabet::Std, "hi???"},  // line breaks are skipped
      {"aG k/Pz8=", Base64Alphabet::Std, ""},          // a blank is not
      {"a", Base64Alphabet::RawStd, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = Base64Decode(c.text, c.a);
    if (c.want.empty()) {
      EXPECT_FALSE(r.has_value()) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(Base64, TheStrictFormRefusesNonZeroSpareBits) {
  EXPECT_EQ(*Base64DecodeStrict("aGk="), "hi");
  EXPECT_EQ(*Base64DecodeStrict("aA=="), "h");
  EXPECT_EQ(*Base64DecodeStrict("aGV5"), "hey");
  EXPECT_EQ(*Base64DecodeStrict("aG\r\nk=\r\n"), "hi");
  EXPECT_FALSE(Base64DecodeStrict("aGl="));  // 'l' leaves bits set before one '='
  EXPECT_FALSE(Base64DecodeStrict("aB=="));  // 'B' leaves bits set before "=="
  EXPECT_FALSE(Base64DecodeStrict("aG k="));
  EXPECT_FALSE(Base64DecodeStrict("aGk"));
}

TEST(Base64, EncodeRoundTrips) {
  for (auto a :
       {Base64Alphabet::Std, Base64Alphabet::RawStd, Base64Alphabet::URL, Base64Alphabet::RawURL}) {
    for (std::string_view s : {"", "a", "ab", "abc", "\xff\xfe\xfd\xfc"}) {
      Result<std::string> r = Base64Decode(Base64Encode(s, a), a);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, s);
    }
  }
  EXPECT_EQ(Base64Encode("ab", Base64Alphabet::Std), "YWI=");
  EXPECT_EQ(Base64Encode("ab", Base64Alphabet::RawURL), "YWI");
}

}  // namespace
}  // namespace tolv::base
