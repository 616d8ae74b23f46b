/*
 * Table-driven checks of what the verification view decides without a window: which bounds it
 * accepts, how they are parsed, where it may navigate, what its start-up script contains and which
 * label a session id yields. The tests feed literal input to the functions and compare the
 * results, so no web view or network takes part. They share no state and can run in any order.
 */
#include "shell/src/captcha/view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell/src/captcha/session.h"

namespace tolv::shell {
namespace {

using Json = nlohmann::ordered_json;

// Rows sit close to each limit on both sides. A width of 279.9 fails although it would round to
// 280, and y 501.01 with height 100 ends at 601.01, past the 600 + 1 that is allowed. NaN has its
// own row because every ordered comparison with it is false: a check written only as "refuse when
// x < 0" would let it through.
TEST(CaptchaBounds, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    EmbeddedBounds b;
    double w, h;
    bool fits;
  };
  const Case cases[] = {
      {{0, 0, 280, 100, true}, 280, 100, true},
      {{0, 0, 279.5, 100, true}, 1000, 600, false},
      {{0, 0, 279.9, 100, true}, 1000, 600, false},
      {{0, 0, 280, 99.9, true}, 1000, 600, false},
      {{0, 0, 280, 99, true}, 1000, 600, false},
      {{721, 0, 280, 100, true}, 1000, 600, true},     // ends at width + 1
      {{721.5, 0, 280, 100, true}, 1000, 600, false},  // width + 1.5
      {{0, 501, 280, 100, true}, 1000, 600, true},
      {{0, 501.01, 280, 100, true}, 1000, 600, false},
      {{-0.5, 0, 280, 100, true}, 1000, 600, false},
      {{0, -1, 280, 100, true}, 1000, 600, false},
      {{nan, 0, 280, 100, true}, 1000, 600, false},
      {{0, 0, inf, 100, true}, 1000, 600, false},
      {{0, 0, 280, -inf, true}, 1000, 600, false},
      // Scale 1.5 over 1500 x 900 physical pixels is 1000 x 600 logical.
      {{0, 0, 1001, 601, true}, 1500 / 1.5, 900 / 1.5, true},
      {{0, 0, 1001.5, 601, true}, 1500 / 1.5, 900 / 1.5, false},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace is what tells which row failed.
    SCOPED_TRACE(::testing::Message() << c.b.x << "," << c.b.y << " " << c.b.width << "x"
                                      << c.b.height << " in " << c.w << "x" << c.h);
    EXPECT_EQ(CaptchaBoundsFit(c.b, c.w, c.h), c.fits);
  }
}

TEST(CaptchaBounds, ParseNeedsEveryMember) {
  auto b = ParseEmbeddedBounds(
      Json{{"x", 1}, {"y", 2.5}, {"width", 300}, {"height", 120}, {"visible", true}, {"z", "x"}});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->x, 1);
  EXPECT_EQ(b->y, 2.5);
  EXPECT_EQ(b->width, 300);
  EXPECT_EQ(b->height, 120);
  EXPECT_TRUE(b->visible);
  for (const char* missing : {"x", "y", "width", "height", "visible"}) {
    // Rebuilt on each pass so that exactly one member is absent. A missing visible must be refused
    // too, not read as false, the default of the struct.
    Json j{{"x", 1}, {"y", 2}, {"width", 300}, {"height", 120}, {"visible", false}};
    j.erase(missing);
    EXPECT_FALSE(ParseEmbeddedBounds(j)) << missing;
  }
  // JSON types are not converted: a number in quotes is no coordinate, and below, a visible of 1
  // is no boolean.
  EXPECT_FALSE(ParseEmbeddedBounds(
      Json{{"x", "1"}, {"y", 2}, {"width", 300}, {"height", 120}, {"visible", false}}));
  EXPECT_FALSE(ParseEmbeddedBounds(
      Json{{"x", 1}, {"y", 2}, {"width", 300}, {"height", 120}, {"visible", 1}}));
}

TEST(CaptchaNavigation, Table) {
  const std::string page =
      "https://verify.lanternmoth.example/desktop-verify/"
      "#callback=http%3A%2F%2F127.0.0.1%3A5123%2Fcallback&state=" +
      std::string(64, 'a');
  // The fragment keeps its leading #, so the row that puts it after "/?" has an empty query and
  // the page's own fragment. It is refused for the question mark alone.
  const std::string fragment = page.substr(page.find('#'));
  struct Case {
    std::string target;
    bool allowed;
  };
  // Port 443 and an upper-case host still name the same page, while an empty fragment differs from
  // no fragment and is refused.
  const Case cases[] = {
      {"about:blank", true},
      {"about:srcdoc", true},
      {"about:blank#x", false},
      {page, true},
      {"https://verify.lanternmoth.example/desktop-verify/", true},
      {"https://verify.lanternmoth.example:443/desktop-verify/", true},
      {"https://VERIFY.lanternmoth.example/desktop-verify/", true},
      {"https://verify.lanternmoth.example/desktop-verify/#other", false},
      {"https://verify.lanternmoth.example/desktop-verify/#", false},
      {"https://verify.lanternmoth.example/desktop-verify/?a=1", false},
      {"https://verify.lanternmoth.example/desktop-verify/?" + fragment, false},
      {"https://verify.lanternmoth.example/desktop-verify", false},
      {"https://verify.lanternmoth.example/other/", false},
      {"https://verify.lanternmoth.example:8443/desktop-verify/", false},
      {"http://verify.lanternmoth.example/desktop-verify/", false},
      {"https://verify2.lanternmoth.example/desktop-verify/", false},
      {"https://user@verify.lanternmoth.example/desktop-verify/", false},
      {"https://u:p@verify.lanternmoth.example/desktop-verify/", false},
      {"https://evil.example/", false},
      {"http://127.0.0.1:5123/callback", true},
      {"http://127.0.0.1:5124/callback", false},
      {"http://127.0.0.1:5123/callback?x=1", false},
      {"http://127.0.0.1:5123/callback/", false},
      {"http://localhost:5123/callback", false},
      {"http://127.0.0.1:5123/callback#", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(CaptchaNavigationAllowed(c.target, page), c.allowed);
  }
  // Without a fragment only the page itself and about: pages are allowed.
  const std::string bare = "https://verify.lanternmoth.example/desktop-verify/";
  EXPECT_TRUE(CaptchaNavigationAllowed(bare, bare));
  EXPECT_FALSE(CaptchaNavigationAllowed("http://127.0.0.1:5123/callback", bare));
  // A fragment without a usable callback pair allows no callback.
  EXPECT_FALSE(
      CaptchaNavigationAllowed("http://127.0.0.1:5123/callback", bare + "#state=1&callback=%zz"));
  // Here the callback pair decodes without trouble and equals the target, yet the answer is no:
  // equality with the callback is not enough when the value is not a usable address.
  EXPECT_FALSE(CaptchaNavigationAllowed("x", bare + "#callback=x"));
}

// The script is examined as text and is not run. The host list must appear as a compact JSON array
// in this order, so a change of the configured hosts or of the spacing fails here.
TEST(CaptchaInitScript, NamesTheHostsAndTheContract) {
  std::string s = CaptchaInitScript();
  EXPECT_NE(s.find(R"(["verify.lanternmoth.example","verify2.lanternmoth.example"])"),
            std::string::npos);
  for (const char* part :
       {"window.top !== window.self", "\"/desktop-verify/\"", "loc.search", "success-state",
        "success-return", "turnstileToken", "tencentCaptchaTicket", "tencentCaptchaRandstr",
        "验证成功，继续登录…", "requestSubmit", "MutationObserver", "DOMContentLoaded",
        "min-width:280px"}) {
    EXPECT_NE(s.find(part), std::string::npos) << part;
  }
  // Nothing of the shell's native channel.
  EXPECT_EQ(s.find("ipc"), std::string::npos);
  // A plain substring search: a longer word that contains invoke would fail as well.
  EXPECT_EQ(s.find("invoke"), std::string::npos);
}

// Five spellings of one UUID must give one label, the 32 lower-case digits after the prefix.
// Otherwise a view shown under one spelling could not be found under another.
TEST(CaptchaViewLabel, Forms) {
  const std::string want = "captcha-8f2c1e0a4b7d4c9e9a1b2c3d4e5f6a7b";
  for (const char* id :
       {"8f2c1e0a-4b7d-4c9e-9a1b-2c3d4e5f6a7b", "8F2C1E0A-4B7D-4C9E-9A1B-2C3D4E5F6A7B",
        "8f2c1e0a4b7d4c9e9a1b2c3d4e5f6a7b", "{8f2c1e0a-4b7d-4c9e-9a1b-2c3d4e5f6a7b}",
        "urn:uuid:8f2c1e0a-4b7d-4c9e-9a1b-2c3d4e5f6a7b"}) {
    auto label = CaptchaViewLabel(id);
    ASSERT_TRUE(label) << id;
    EXPECT_EQ(*label, want) << id;
  }
  // In order: empty, not a UUID, one digit short, an underscore for a hyphen, a letter that is no
  // hex digit, and two digits too many.
  for (const char* id :
       {"", "x", "8f2c1e0a-4b7d-4c9e-9a1b-2c3d4e5f6a7", "8f2c1e0a_4b7d-4c9e-9a1b-2c3d4e5f6a7b",
        "8f2c1e0a-4b7d-4c9e-9a1b-2c3d4e5f6a7g", "8f2c1e0a4b7d4c9e9a1b2c3d4e5f6a7b00"}) {
    auto label = CaptchaViewLabel(id);
    ASSERT_FALSE(label) << id;
    EXPECT_EQ(label.error().message(), "验证会话无效。");
  }
}

}  // namespace
}  // namespace tolv::shell
