#include "shell/src/captcha/form.h"

#include <gtest/gtest.h>

namespace tolv::shell {
namespace {

TEST(CaptchaForm, EncodesAsBrowsersDo) {
  EXPECT_EQ(FormEncode({{"callback", "http://127.0.0.1:5123/callback"}, {"state", "ab09"}}),
            "callback=http%3A%2F%2F127.0.0.1%3A5123%2Fcallback&state=ab09");
  // Letters, digits and *-._ stay; space is "+"; "~", "+", "&", "=" and
  // bytes above 0x7f are escaped.
  EXPECT_EQ(FormEncode({{"a b", "*-._~+&="}, {"名", ""}}), "a+b=*-._%7E%2B%26%3D&%E5%90%8D=");
}

TEST(CaptchaForm, DecodeTable) {
  struct Case {
    const char* text;
    FormPairs want;
  };
  const Case cases[] = {
      {"", {}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a=1=2&b", {{"a", "1=2"}, {"b", ""}}},
      {"x+y=%41%62+c", {{"x y", "Ab c"}}},
      {"t=%zz%4", {{"t", "%zz%4"}}},       // malformed escapes stay
      {"t=%E5%90%8D", {{"t", "名"}}},      // UTF-8 after decoding
      {"t=%FF", {{"t", "\xEF\xBF\xBD"}}},  // not UTF-8: U+FFFD
      {"state=1&state=2", {{"state", "1"}, {"state", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormDecode(c.text), c.want);
  }
}

TEST(CaptchaForm, RoundTrip) {
  FormPairs pairs = {{"callback", "http://127.0.0.1:1/callback"}, {"s p", "a+b%c"}};
  EXPECT_EQ(FormDecode(FormEncode(pairs)), pairs);
}

}  // namespace
}  // namespace tolv::shell
