/*
 * Covers tag parsing, version order and the choice of the newest release, each with a table of
 * literal values. The order and choice tests depend on the parser accepting their tags, so a
 * parser fault can show up in all three.
 */
#include "internal/service/appupdate/release.h"

#include <gtest/gtest.h>

namespace tolv::service::appupdate {
namespace {

TEST(ReleaseTest, CanonicalTags) {
  struct Case {
    const char* tag;
    bool ok;
  };
  // The refused tags each break one rule, such as a missing number, a capital "V", a build part, a
  // leading zero or an empty identifier.
  const Case cases[] = {
      {"v1.2.0", true},      {"v0.0.0", true},
      {"v1.3.0-rc.1", true}, {"v1.0.0-alpha-2.x", true},
      {"v10.20.30", true},   {"v1.2", false},
      {"v1", false},         {"1.2.0", false},
      {"V1.2.0", false},     {"v1.2.0+build", false},
      {"v01.2.0", false},    {"v1.2.0-", false},
      {"v1.2.0-01", false},  {"v1.2.0-a..b", false},
      {"v1.2.0-a_b", false}, {"v1.2.x", false},
      {"", false},           {"v", false},
      {"v1.2.3.4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCanonical(c.tag).has_value(), c.ok) << c.tag;
}

TEST(ReleaseTest, Precedence) {
  // Each tag ranks below the next one.
  const char* ordered[] = {"v1.0.0-alpha",
                           "v1.0.0-alpha.1",
                           "v1.0.0-alpha.beta",
                           "v1.0.0-beta",
                           "v1.0.0-beta.2",
                           "v1.0.0-beta.11",
                           "v1.0.0-rc.1",
                           "v1.0.0",
                           "v1.0.1",
                           "v1.9.0",
                           "v1.10.0",
                           "v2.0.0",
                           "v99999999999999999999.0.0"};
  // Only neighbours are compared, in both directions, and each tag but the last with itself.
  // "beta.2" before "beta.11" and "v1.9.0" before "v1.10.0" would fail under plain text order; the
  // last tag's major number does not fit in 64 bits.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = ParseCanonical(ordered[i]);
    auto b = ParseCanonical(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_EQ(Compare(*a, *b), -1) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(Compare(*b, *a), 1) << ordered[i + 1] << " > " << ordered[i];
    EXPECT_EQ(Compare(*a, *a), 0) << ordered[i];
  }
}

TEST(ReleaseTest, PickNewest) {
  struct Case {
    std::vector<ReleaseEntry> releases;
    std::optional<std::string> version;
    bool prerelease;
  };
  // The braces fill tag, draft and pre-release flag in that order. In the first case "v9.0.0" is a
  // draft and "v1.2" is not canonical, so the release candidate wins.
  const Case cases[] = {
      {{{"v1.2.0"}, {"v1.3.0-rc.1"}, {"v1.2"}, {"v9.0.0", true}}, "1.3.0-rc.1", true},
      {{{"v1.2"}, {"release-7"}, {"v2.0.0", true}}, std::nullopt, false},
      {{}, std::nullopt, false},
      // A release marked pre-release without a pre-release tag.
      {{{"v1.0.0"}, {"v1.1.0", false, true}}, "1.1.0", true},
      // An equal later tag does not replace the kept one.
      {{{"v2.0.0", false, false}, {"v2.0.0", false, true}}, "2.0.0", false},
      // Order received does not matter for the highest.
      {{{"v3.0.0"}, {"v1.0.0"}, {"v2.5.0"}}, "3.0.0", false},
  };
  for (const Case& c : cases) {
    auto got = PickNewest(c.releases);
    ASSERT_EQ(got.has_value(), c.version.has_value());
    // Nothing was expected either, so there is no version to compare.
    if (!got) continue;
    EXPECT_EQ(got->version, *c.version);
    EXPECT_EQ(got->prerelease, c.prerelease) << *c.version;
  }
}

}  // namespace
}  // namespace tolv::service::appupdate
