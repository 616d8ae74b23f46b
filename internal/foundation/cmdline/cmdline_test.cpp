#include "internal/foundation/cmdline/cmdline.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tolv::cmdline {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"/", "/"},   {"a/b", "a/b"},   {"/a//b/", "/a/b"}, {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/..", "/"}, {"../a", "../a"}, {"a/../..", ".."},  {"/a/b/../../..", "/"},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(AbsPath, RelativeToTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto p = AbsPath("x/./y");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, CleanPath(std::string(cwd) + "/x/y"));
  p = AbsPath("/a/../b");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/b");
}

TEST(FailureLine, KeysInOrderAndEscaped) {
  EXPECT_EQ(FailureLine("a \"b\" <c>"),
            "{\"message\":\"a \\\"b\\\" \\u003cc\\u003e\",\"status\":\"error\"}\n");
}

}  // namespace
}  // namespace tolv::cmdline
