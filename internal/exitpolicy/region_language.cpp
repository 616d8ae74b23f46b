#include "internal/exitpolicy/region_language.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tolv::exitpolicy {
namespace {

// Sorted by country code.
constexpr std::array<std::pair<std::string_view, std::string_view>, 46> kRegionLanguages = {{
    {"AE", "ar"}, {"AR", "es"}, {"AT", "de"}, {"AU", "en"}, {"BE", "nl"}, {"BR", "pt"},
    {"CA", "en"}, {"CH", "de"}, {"CL", "es"}, {"CN", "zh"}, {"CZ", "cs"}, {"DE", "de"},
    {"DK", "da"}, {"ES", "es"}, {"FI", "fi"}, {"FR", "fr"}, {"GB", "en"}, {"GR", "el"},
    {"HK", "zh"}, {"HU", "hu"}, {"ID", "id"}, {"IE", "en"}, {"IL", "he"}, {"IN", "en"},
    {"IT", "it"}, {"JP", "ja"}, {"KR", "ko"}, {"MX", "es"}, {"MY", "ms"}, {"NL", "nl"},
    {"NO", "nb"}, {"NZ", "en"}, {"PH", "en"}, {"PL", "pl"}, {"PT", "pt"}, {"RO", "ro"},
    {"RU", "ru"}, {"SA", "ar"}, {"SE", "sv"}, {"SG", "en"}, {"TR", "tr"}, {"TW", "zh"},
    {"UA", "uk"}, {"US", "en"}, {"VN", "vi"}, {"ZA", "en"},
}};

static_assert(std::is_sorted(kRegionLanguages.begin(), kRegionLanguages.end()));

}  // namespace

std::string_view RegionLanguage(std::string_view country_code) {
  auto it = std::lower_bound(kRegionLanguages.begin(), kRegionLanguages.end(), country_code,
                             [](const auto& row, std::string_view c) { return row.first < c; });
  return it != kRegionLanguages.end() && it->first == country_code ? it->second : "";
}

std::string SuggestedLocale(std::string_view country_code) {
  const std::string_view language = RegionLanguage(country_code);
  if (language.empty()) return "";
  return std::string(language) + "_" + std::string(country_code) + ".UTF-8";
}

std::string SuggestedBrowserLanguage(std::string_view country_code) {
  const std::string_view language = RegionLanguage(country_code);
  if (language.empty()) return "";
  return std::string(language) + "-" + std::string(country_code);
}

}  // namespace tolv::exitpolicy
