/*
 * Checks the category test on single code points and the scan on whole strings, both against
 * tables of samples.
 */
#include "internal/foundation/base/format_chars.h"

#include <gtest/gtest.h>

namespace tolv::base {
namespace {

TEST(FormatChars, CategoryCf) {
  for (char32_t r : {0x00AD, 0x200B, 0x200D, 0x202E, 0x2066, 0x2060, 0xFEFF, 0xE0001, 0x061C})
    EXPECT_TRUE(IsFormatRune(r)) << std::hex << static_cast<uint32_t>(r);
  // U+3000 and U+00A0 look blank but are space separators (Zs), not Cf; 0x110000 is one past the
  // last code point.
  for (char32_t r : {U'a', U' ', U'\u3000', U'中', U'\u00A0', char32_t{0x110000}})
    EXPECT_FALSE(IsFormatRune(r)) << std::hex << static_cast<uint32_t>(r);
}

TEST(FormatChars, ShowableText) {
  // The sample with a NUL is built with its length, since a plain literal would end at "a".
  struct Case {
    std::string text;
    bool hidden;
  } cases[] = {
      {"ls -la\n\tcd /tmp", false},
      {"项目「demo」　目录", false},
      {"line\r\n", true},
      {"a\x1b[31m", true},
      {std::string("a\0b", 3), true},
      {"\x7f", true},
      {"\xc2\x85", true},
      {"zero\xe2\x80\x8bwidth", true},
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasHiddenCharacters(c.text), c.hidden) << c.text;
}

}  // namespace
}  // namespace tolv::base
