// The regional defaults of an exit's country: the language of the country,
// and from it the suggested locale ("ja_JP.UTF-8") and browser language
// ("ja-JP") of a guest whose traffic leaves there.
#pragma once

#include <string>
#include <string_view>

namespace tolv::exitpolicy {

// The language code of a two-letter country code (upper case), from the
// fixed table of 46 countries; "" for a country outside it.
std::string_view RegionLanguage(std::string_view country_code);

// Language + "_" + country + ".UTF-8"; "" outside the table.
std::string SuggestedLocale(std::string_view country_code);

// Language + "-" + country; "" outside the table.
std::string SuggestedBrowserLanguage(std::string_view country_code);

}  // namespace tolv::exitpolicy
