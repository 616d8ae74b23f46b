#include "shell/src/native_bridge/native_bridge.h"

#include <gtest/gtest.h>

namespace tolv::shell {
namespace {

TEST(PayloadTextTest, ReadsTrimmedStringsOnly) {
  struct Case {
    const char* payload;
    const char* want;
  };
  const Case cases[] = {
      {R"({"k": "  a b \t"})", "a b"},
      {R"({"k": "\u3000\u00a0x\u2028\u0085"})", "x"},
      {R"({"k": "\u200bx"})", "\u200bx"},  // zero-width space is not white space
      {R"({"k": 1})", ""},
      {R"({"k": null})", ""},
      {R"({"k": ["a"]})", ""},
      {R"({"other": "a"})", ""},
      {R"(["k"])", ""},
      {R"("k")", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PayloadText(Json::parse(c.payload), "k"), c.want) << c.payload;
  }
}

}  // namespace
}  // namespace tolv::shell
