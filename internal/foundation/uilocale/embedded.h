// The data files of this package, compiled into the program.
#pragma once

#include <string_view>

namespace tolv::uilocale::embedded {

// catalogue.json: the supported languages, in order.
extern const std::string_view kCatalogue;
// native_texts.json: language id -> Simplified Chinese text -> translation.
extern const std::string_view kNativeTexts;

}  // namespace tolv::uilocale::embedded
