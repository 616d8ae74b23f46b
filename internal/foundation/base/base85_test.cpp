#include "internal/foundation/base/base85.h"

#include <gtest/gtest.h>

#include <string>

namespace tolv::base {
namespace {

// The values Python's base64.b85encode gives for the same bytes.
TEST(CliTransport85, MatchesTheReferenceEncodingForShortAndPaddedGroups) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {std::string("\0", 1), "00"},
      {"ab", "VPX"},
      {"abc", "VPaz"},
      {"abcd", "VPa!s"},
      {"abcde", "VPa!sWd"},
      {"\xff\xff\xff\xff", "|NsC0"},
      {"Hello, world!", "NM&qnZ!92pZ*pv8Ap"},
  };
  for (const auto& c : cases) EXPECT_EQ(CliTransport85(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolv::base
