#include "internal/environment/exit_location.h"

#include <gtest/gtest.h>

namespace tolv::environment {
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
}  // namespace tolv::environment
