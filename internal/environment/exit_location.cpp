#include "internal/environment/exit_location.h"

#include <map>

namespace tolv::environment {

namespace {

const std::map<std::string, std::string, std::less<>>& RegionLanguages() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"US", "en"}, {"GB", "en"}, {"CA", "en"}, {"AU", "en"}, {"NZ", "en"}, {"IE", "en"},
      {"SG", "en"}, {"IN", "en"}, {"PH", "en"}, {"ZA", "en"}, {"JP", "ja"}, {"KR", "ko"},
      {"CN", "zh"}, {"TW", "zh"}, {"HK", "zh"}, {"DE", "de"}, {"AT", "de"}, {"CH", "de"},
      {"FR", "fr"}, {"BE", "nl"}, {"NL", "nl"}, {"SE", "sv"}, {"FI", "fi"}, {"NO", "nb"},
      {"DK", "da"}, {"ES", "es"}, {"MX", "es"}, {"AR", "es"}, {"CL", "es"}, {"PT", "pt"},
      {"BR", "pt"}, {"IT", "it"}, {"PL", "pl"}, {"CZ", "cs"}, {"RO", "ro"}, {"HU", "hu"},
      {"GR", "el"}, {"ID", "id"}, {"MY", "ms"}, {"VN", "vi"}, {"IL", "he"}, {"TR", "tr"},
      {"UA", "uk"}, {"RU", "ru"}, {"AE", "ar"}, {"SA", "ar"},
  };
  return *table;
}

}  // namespace

std::optional<std::string> RegionLanguage(std::string_view country_code) {
  const auto& table = RegionLanguages();
  auto it = table.find(country_code);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<RegionalDefaults> RegionDefaults(std::string_view country_code) {
  std::optional<std::string> language = RegionLanguage(country_code);
  if (!language) return std::nullopt;
  const std::string cc(country_code);
  return RegionalDefaults{*language + "_" + cc + ".UTF-8", *language + "-" + cc};
}

void FillSuggestions(Location& location) {
  if (std::optional<RegionalDefaults> d = RegionDefaults(location.country_code)) {
    location.suggested_locale = d->locale;
    location.suggested_browser_language = d->browser_language;
  } else {
    location.suggested_locale.clear();
    location.suggested_browser_language.clear();
  }
}

}  // namespace tolv::environment
