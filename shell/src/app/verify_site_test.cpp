/*
 * Tests the site check row by row with the built-in hosts, then with hosts taken from the
 * environment, and also pins the content policy and the control-plane address of the
 * configuration. The environment is shared by the whole process, so the tests that change it clear
 * their variable again. Because the check asks for the hosts on each call, a change of the
 * variable takes effect within a test.
 */
#include "shell/src/app/verify_site.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/foundation/url/url.h"
#include "shell/src/app/config.h"

namespace tolv::shell {
namespace {

constexpr const char* kHttpsOnly = "人机验证仅支持官方 HTTPS 域名。";

class VerifySiteTest : public ::testing::Test {
 protected:
  // Cleared before as well as after, so a value set in the developer's own shell cannot change the
  // expected hosts.
  void SetUp() override { ::unsetenv("QUILLBOX_VERIFY_HOSTS"); }
  void TearDown() override { ::unsetenv("QUILLBOX_VERIFY_HOSTS"); }
};

TEST_F(VerifySiteTest, Table) {
  // Built from the settings, so these expectations follow the configured hosts. The upper-case row
  // is the exception: it spells a host out and needs that name to be one of the configured pair.
  const std::string site_text = "人机验证仅支持LanternMoth官方站点（" +
                                std::string(settings::kVerifyHost1) + " / " +
                                std::string(settings::kVerifyHost2) + "）。";
  const std::string main = "https://" + std::string(settings::kVerifyHost1);
  const std::string second = "https://" + std::string(settings::kVerifyHost2);
  struct Case {
    std::string base;
    std::string want;  // the origin, or the error text
    bool ok;
  };
  // The rows with extra parts use a permitted host, so only the shape can be the cause of refusal;
  // the foreign hosts have a good shape and reach the host check, which has its own message.
  const Case cases[] = {
      {"", main, true},
      {"   ", main, true},
      {main, main, true},
      {main + "/", main, true},
      {"  " + second + "/  ", second, true},
      {"HTTPS://VERIFY.LANTERNMOTH.EXAMPLE", "https://verify.lanternmoth.example", true},
      {main + ":443", main, true},
      {main + ":8443", kHttpsOnly, false},
      {"http://" + std::string(settings::kVerifyHost1), kHttpsOnly, false},
      {"https://user@" + std::string(settings::kVerifyHost1), kHttpsOnly, false},
      {main + "/desktop-verify/", kHttpsOnly, false},
      {main + "/?a=1", kHttpsOnly, false},
      {main + "/#top", kHttpsOnly, false},
      {"https://evil.example", site_text, false},
      {"https://sub." + std::string(settings::kVerifyHost1), site_text, false},
      {"not a url", "人机验证站点地址格式无效。", false},
  };
  for (const Case& c : cases) {
    auto got = CheckVerifySite(c.base);
    if (c.ok) {
      // ASSERT rather than EXPECT, because the next line reads the value and a missing one must
      // not be read.
      ASSERT_TRUE(got.has_value()) << c.base << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.base;
    } else {
      ASSERT_FALSE(got.has_value()) << c.base << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.base;
    }
  }
}

TEST_F(VerifySiteTest, HostsFromTheEnvironment) {
  ::setenv("QUILLBOX_VERIFY_HOSTS", " Check.Example , check2.example ", 1);
  // The names in the variable carry spaces and a capital letter, so this also shows that they are
  // trimmed and lower-cased.
  EXPECT_EQ(*CheckVerifySite(""), "https://check.example");
  EXPECT_EQ(*CheckVerifySite("https://check2.example/"), "https://check2.example");
  // Names from the environment replace the built-in pair and do not add to it, so the built-in
  // host is now refused.
  auto refused = CheckVerifySite("https://" + std::string(settings::kVerifyHost1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "人机验证仅支持LanternMoth官方站点（check.example / check2.example）。");

  // Anything but exactly two names keeps the built-in pair.
  for (const char* bad :
       {"one.example", "a.example,,", "a.example,b.example,c.example", ",b.example"}) {
    ::setenv("QUILLBOX_VERIFY_HOSTS", bad, 1);
    // The bad values have one name, a name with two empty ones, three names, and an empty name
    // before a good one.
    EXPECT_EQ(VerifyHosts()[0], settings::kVerifyHost1) << bad;
  }
}

// The policy is compared as one whole string, so a change to any directive, even to its order or
// spacing, has to be repeated here.
TEST(Config, PolicyFramesOnlyLoopbackAndTheWorkbenchSite) {
  EXPECT_EQ(
      ContentSecurityPolicy(),
      "default-src 'self'; script-src 'self'; object-src 'none'; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; img-src 'self' data: blob: https:; connect-src 'self' "
      "ipc://localhost; "
      "frame-src 'self' http://127.0.0.1:* https://" +
          std::string(settings::kWorkbenchSiteHost) + "; frame-ancestors 'none'");
  // The hosts the build took out of the two site addresses.
  EXPECT_EQ(url::Parse(settings::kWorkbenchSiteUrl)->host, settings::kWorkbenchSiteHost);
  EXPECT_EQ(url::Parse(settings::kWebSiteUrl)->host, settings::kWebSiteHost);
}

// Three states are covered: unset, blank and set. Blank counts as unset, and a real value loses
// its surrounding spaces.
TEST(Config, ControlPlaneFromTheEnvironment) {
  ::unsetenv("QUILLBOX_CONTROL_PLANE_URL");
  EXPECT_EQ(ControlPlaneUrl(), settings::kControlPlaneDefaultUrl);
  ::setenv("QUILLBOX_CONTROL_PLANE_URL", "  ", 1);
  EXPECT_EQ(ControlPlaneUrl(), settings::kControlPlaneDefaultUrl);
  ::setenv("QUILLBOX_CONTROL_PLANE_URL", " http://127.0.0.1:9 ", 1);
  EXPECT_EQ(ControlPlaneUrl(), "http://127.0.0.1:9");
  ::unsetenv("QUILLBOX_CONTROL_PLANE_URL");
}

}  // namespace
}  // namespace tolv::shell
