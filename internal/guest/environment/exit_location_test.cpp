#include "internal/guest/environment/exit_location.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

TEST(RegionLanguageTest, TheWholeTable) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"US", "en"}, {"GB", "en"}, {"CA", "en"}, {"AU", "en"}, {"NZ", "en"}, {"IE", "en"},
      {"SG", "en"}, {"IN", "en"}, {"PH", "en"}, {"ZA", "en"}, {"JP", "ja"}, {"KR", "ko"},
      {"CN", "zh"}, {"TW", "zh"}, {"HK", "zh"}, {"DE", "de"}, {"AT", "de"}, {"CH", "de"},
      {"FR", "fr"}, {"BE", "nl"}, {"NL", "nl"}, {"SE", "sv"}, {"FI", "fi"}, {"NO", "nb"},
      {"DK", "da"}, {"ES", "es"}, {"MX", "es"}, {"AR", "es"}, {"CL", "es"}, {"PT", "pt"},
      {"BR", "pt"}, {"IT", "it"}, {"PL", "pl"}, {"CZ", "cs"}, {"RO", "ro"}, {"HU", "hu"},
      {"GR", "el"}, {"ID", "id"}, {"MY", "ms"}, {"VN", "vi"}, {"IL", "he"}, {"TR", "tr"},
      {"UA", "uk"}, {"RU", "ru"}, {"AE", "ar"}, {"SA", "ar"},
  };
  ASSERT_EQ(rows.size(), 46u);
  for (const auto& [cc, language] : rows) {
    EXPECT_EQ(RegionLanguage(cc), language) << cc;
  }
  for (const char* outside : {"XX", "jp", "", "JPN", "BG", "EG"}) {
    EXPECT_EQ(RegionLanguage(outside), std::nullopt) << outside;
  }
}

TEST(RegionDefaultsTest, LocaleAndBrowserLanguage) {
  auto jp = RegionDefaults("JP");
  ASSERT_TRUE(jp);
  EXPECT_EQ(jp->locale, "ja_JP.UTF-8");
  EXPECT_EQ(jp->browser_language, "ja-JP");
  auto be = RegionDefaults("BE");
  ASSERT_TRUE(be);
  EXPECT_EQ(be->locale, "nl_BE.UTF-8");
  EXPECT_EQ(be->browser_language, "nl-BE");
  EXPECT_FALSE(RegionDefaults("XX"));
}

TEST(LocationTest, SuggestionsOnlyForACountryOfTheTable) {
  Location in_table;
  in_table.ip = "192.0.2.10";
  in_table.country_code = "JP";
  FillSuggestions(in_table);
  auto text = json::Encode(in_table);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"ip":"192.0.2.10","country":"","country_code":"JP","region":"",)"
            R"("suggested_locale":"ja_JP.UTF-8","suggested_browser_language":"ja-JP",)"
            R"("city":"","timezone":""})");

  Location outside = in_table;
  outside.country_code = "XX";
  FillSuggestions(outside);
  text = json::Encode(outside);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("suggested"), std::string::npos) << *text;
}

}  // namespace
}  // namespace tolv::guest::environment

namespace tolv::guest::environment {
namespace {

TEST(EndpointListsTest, OrderCounts) {
  const std::vector<std::string> builtin = {"https://a/dns-query", "https://b/dns-query"};
  const std::vector<std::string> swapped = {"https://b/dns-query", "https://a/dns-query"};
  EXPECT_TRUE(EndpointListsEqual(builtin, builtin));
  EXPECT_FALSE(EndpointListsEqual(builtin, swapped));
  EXPECT_FALSE(EndpointListsEqual(builtin, {"https://a/dns-query"}));

  // The same lists in another order count as different.
  EXPECT_TRUE(NeedsBootstrapPreflight(builtin, swapped, false, {}, builtin));
  EXPECT_FALSE(NeedsBootstrapPreflight(builtin, builtin, false, swapped, builtin))
      << "no selected node: the store's list does not matter";
  EXPECT_TRUE(NeedsBootstrapPreflight(builtin, builtin, true, swapped, builtin));
  EXPECT_FALSE(NeedsBootstrapPreflight(builtin, builtin, true, {}, builtin))
      << "an empty store list is the built-in one";

  const std::vector<std::string> dns = {"https://1.1.1.1/dns-query"};
  EXPECT_FALSE(ProxyDNSOutdated({}, {}, dns, builtin, dns, builtin));
  EXPECT_TRUE(ProxyDNSOutdated({}, swapped, dns, builtin, dns, builtin));
  EXPECT_TRUE(ProxyDNSOutdated({"https://other/dns-query"}, {}, dns, builtin, dns, builtin));
  EXPECT_FALSE(ProxyDNSOutdated(dns, builtin, dns, builtin, {}, {}));
}

class ZoneTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    zones_ = dir_ + "/zoneinfo";
    ASSERT_EQ(::mkdir(zones_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((zones_ + "/Asia").c_str(), 0700), 0);
    platform::testing::WriteFile(zones_ + "/Asia/Tokyo", "TZif2 rest", 0600);
    platform::testing::WriteFile(zones_ + "/NotAZone", "plain text", 0600);
  }
  void Location(const std::string& node, const std::string& json) {
    ::mkdir((dir_ + "/proxy").c_str(), 0700);
    ::mkdir((dir_ + "/proxy/account-policy").c_str(), 0700);
    platform::testing::WriteFile(dir_ + "/proxy/account-policy/" + node + ".location.json", json,
                                 0600);
  }
  std::string zones_;
};

TEST_F(ZoneTest, KnownTimeZones) {
  // The system's own database.
  EXPECT_TRUE(KnownTimeZone("Europe/Brussels"));
  EXPECT_TRUE(KnownTimeZone("UTC")) << "a link to a regular file counts";
  EXPECT_FALSE(KnownTimeZone("Europe/../Europe/Brussels"));
  EXPECT_TRUE(KnownTimeZone("Asia/Tokyo", zones_));
  for (const char* bad : {"", "/Asia/Tokyo", "Asia/../Asia/Tokyo", "Asia", "NotAZone",
                          "Asia//Tokyo", "Europe/Nowhere", "Local"}) {
    EXPECT_FALSE(KnownTimeZone(bad, zones_)) << bad;
  }
}

TEST(NodeLocationTest, NodeIDs) {
  EXPECT_TRUE(validNodeID("0123456789abcdef01234567"));
  EXPECT_FALSE(validNodeID("0123456789ABCDEF01234567"));
  EXPECT_FALSE(validNodeID("0123456789abcdef0123456"));
  EXPECT_FALSE(validNodeID("0123456789abcdef0123456g"));
  EXPECT_FALSE(validNodeID("../23456789abcdef01234567"));
}

constexpr std::string_view kNode1 = "0123456789abcdef01234567";
constexpr std::string_view kNode2 = "1123456789abcdef01234567";
constexpr std::string_view kNode3 = "2123456789abcdef01234567";
constexpr std::string_view kNode4 = "3123456789abcdef01234567";

TEST_F(ZoneTest, LoadNodeLocation) {
  const std::string node(kNode1);
  EXPECT_FALSE(LoadNodeLocation(dir_, node)) << "no file";
  Location(node, R"({"timezone":" Asia/Tokyo ","other":1})");
  std::optional<NodeLocation> loc = LoadNodeLocation(dir_, node);
  ASSERT_TRUE(loc);
  EXPECT_EQ(*loc, (NodeLocation{"", "Asia/Tokyo"}));
  Location(node, R"({"country_code":" jp "})");
  EXPECT_EQ(LoadNodeLocation(dir_, node)->country_code, "JP");
  for (const std::string bad :
       {std::string(R"({"country_code":"  ","timezone":""})"), std::string("{bad"),
        R"({"timezone":"UTC","pad":")" + std::string(65536, 'x') + "\"}"}) {
    Location(node, bad);
    EXPECT_FALSE(LoadNodeLocation(dir_, node)) << bad.substr(0, 40);
  }
  // Exactly 64 KiB is still read.
  std::string edge = R"({"timezone":"UTC","pad":")";
  edge += std::string(65536 - edge.size() - 2, 'x') + "\"}";
  ASSERT_EQ(edge.size(), 65536u);
  Location(node, edge);
  EXPECT_TRUE(LoadNodeLocation(dir_, node));
  // A link in place of the file is not followed.
  const std::string target = dir_ + "/elsewhere.json";
  platform::testing::WriteFile(target, R"({"timezone":"UTC"})", 0600);
  const std::string link = dir_ + "/proxy/account-policy/" + std::string(kNode2) + ".location.json";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(LoadNodeLocation(dir_, kNode2));
  EXPECT_FALSE(LoadNodeLocation(dir_, "0123456789ABCDEF01234567"));
}

TEST_F(ZoneTest, AccountRegionOverrides) {
  auto none = [](std::string_view) { return std::string(); };
  Location(std::string(kNode1), R"({"country_code":"jp","timezone":"Asia/Tokyo"})");
  RegionOverrides r = AccountRegionOverrides(dir_, kNode1, true, true, none, zones_);
  EXPECT_EQ(r.timezone, "Asia/Tokyo");
  EXPECT_EQ(r.browser_language, "ja-JP");
  r = AccountRegionOverrides(dir_, kNode1, false, true, none, zones_);
  EXPECT_EQ(r.timezone, "");
  EXPECT_EQ(r.browser_language, "ja-JP");
  r = AccountRegionOverrides(dir_, kNode1, false, false, none, zones_);
  EXPECT_EQ(r.timezone, "");
  EXPECT_EQ(r.browser_language, "");

  // Blanks around the recorded values do not hide them.
  Location(std::string(kNode4), R"({"country_code":" jp ","timezone":" Asia/Tokyo "})");
  r = AccountRegionOverrides(dir_, kNode4, true, true, none, zones_);
  EXPECT_EQ(r.timezone, "Asia/Tokyo");
  EXPECT_EQ(r.browser_language, "ja-JP");

  // "Local" and an unknown zone give no time zone; country XX no language.
  Location(std::string(kNode2), R"({"country_code":"XX","timezone":"Local"})");
  r = AccountRegionOverrides(dir_, kNode2, true, true, none, zones_);
  EXPECT_EQ(r.timezone, "");
  EXPECT_EQ(r.browser_language, "");
  Location(std::string(kNode3), R"({"timezone":"Mars/Olympus"})");
  // Without a country there, the store's exit policy gives it.
  r = AccountRegionOverrides(
      dir_, kNode3, true, true, [](std::string_view id) { return id == kNode3 ? " be " : ""; },
      zones_);
  EXPECT_EQ(r.timezone, "");
  EXPECT_EQ(r.browser_language, "nl-BE");

  // An empty or unsafe node id gives nothing, and the store is not asked.
  auto asked = [](std::string_view) {
    ADD_FAILURE() << "store asked";
    return std::string("JP");
  };
  EXPECT_EQ(AccountRegionOverrides(dir_, "", true, true, asked, zones_).browser_language, "");
  EXPECT_EQ(AccountRegionOverrides(dir_, "../node-1", true, true, asked, zones_).browser_language,
            "");
}

}  // namespace
}  // namespace tolv::guest::environment
