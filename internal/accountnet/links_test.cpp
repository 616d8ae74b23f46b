#include "internal/accountnet/links.h"

#include <gtest/gtest.h>

namespace tolv::accountnet {
namespace {

TEST(StderrTest, Condensed) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += (i == 1 ? std::string(500, 'x') : "line " + std::to_string(i)) + "\r\n";
  EXPECT_EQ(SanitizeAccountNetworkStderr(text),
            "line 0 | " + std::string(160, 'x') + "... | line 2 | line 3");
  EXPECT_EQ(SanitizeAccountNetworkStderr("a\r\n\r\n  \rb\rc\n"), "a | b | c");
  EXPECT_EQ(SanitizeAccountNetworkStderr(""), "");
}

TEST(LimitedBufferTest, KeepsWhatFits) {
  LimitedBuffer b(8);
  EXPECT_EQ(b.Write("12345"), 5u);
  EXPECT_EQ(b.Write("67890"), 5u);
  EXPECT_EQ(b.Write("more"), 4u);
  EXPECT_EQ(b.Read(), "12345678");
}

TEST(RouteErrorTest, RecognisedByOneValue) {
  base::Error cause = base::Error::New("ssh exited");
  base::Error err = AccountRouteFailure("账号专属网络启动失败，已阻止回落到环境出口（SSH 通道退出码 7）", cause);
  EXPECT_EQ(err.message(), "账号专属网络启动失败，已阻止回落到环境出口（SSH 通道退出码 7）");
  EXPECT_TRUE(base::Is(err, ErrAccountNetworkFailed()));
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_TRUE(base::Is(base::Wrap(err, "context"), ErrAccountNetworkFailed()));
  EXPECT_FALSE(base::Is(ErrAccountNetworkUnsupported(), ErrAccountNetworkFailed()));
  EXPECT_EQ(ErrAccountNetworkUnsupported().message(), "当前环境不支持这个账号出口");
}

}  // namespace
}  // namespace tolv::accountnet
