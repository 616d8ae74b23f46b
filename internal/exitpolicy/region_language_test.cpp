#include "internal/exitpolicy/region_language.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tolv::exitpolicy {
namespace {

TEST(RegionLanguage, TheTableAndTheDerivedPair) {
  struct Row {
    const char* country;
    const char* language;
    const char* locale;
    const char* browser;
  };
  const Row rows[] = {
      {"JP", "ja", "ja_JP.UTF-8", "ja-JP"}, {"US", "en", "en_US.UTF-8", "en-US"},
      {"NO", "nb", "nb_NO.UTF-8", "nb-NO"}, {"BE", "nl", "nl_BE.UTF-8", "nl-BE"},
      {"CH", "de", "de_CH.UTF-8", "de-CH"}, {"TW", "zh", "zh_TW.UTF-8", "zh-TW"},
      {"IL", "he", "he_IL.UTF-8", "he-IL"}, {"UA", "uk", "uk_UA.UTF-8", "uk-UA"},
      {"AE", "ar", "ar_AE.UTF-8", "ar-AE"}, {"ZA", "en", "en_ZA.UTF-8", "en-ZA"},
      // Outside the table, and what is not an upper-case code of it.
      {"XX", "", "", ""}, {"CA_", "", "", ""}, {"jp", "", "", ""}, {"", "", "", ""},
      {"KP", "", "", ""}, {"LU", "", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.country);
    EXPECT_EQ(RegionLanguage(r.country), r.language);
    EXPECT_EQ(SuggestedLocale(r.country), r.locale);
    EXPECT_EQ(SuggestedBrowserLanguage(r.country), r.browser);
  }
}

TEST(RegionLanguage, ExactlyTheFortySixCountries) {
  const std::set<std::string> table = {
      "US", "GB", "CA", "AU", "NZ", "IE", "SG", "IN", "PH", "ZA", "JP", "KR", "CN", "TW", "HK", "DE",
      "AT", "CH", "FR", "BE", "NL", "SE", "FI", "NO", "DK", "ES", "MX", "AR", "CL", "PT", "BR", "IT",
      "PL", "CZ", "RO", "HU", "GR", "ID", "MY", "VN", "IL", "TR", "UA", "RU", "AE", "SA"};
  ASSERT_EQ(table.size(), 46u);
  int found = 0;
  for (char a = 'A'; a <= 'Z'; ++a) {
    for (char b = 'A'; b <= 'Z'; ++b) {
      const std::string code{a, b};
      const bool listed = !RegionLanguage(code).empty();
      EXPECT_EQ(listed, table.count(code) == 1) << code;
      found += listed;
    }
  }
  EXPECT_EQ(found, 46);
}

}  // namespace
}  // namespace tolv::exitpolicy
