// The Unicode format characters (general category Cf: soft hyphen,
// zero-width spaces and joiners, bidirectional embeddings, overrides and
// isolates, word joiner, byte-order mark, ...), which show nothing on
// screen, and the check of a text that a person is asked to approve.
#pragma once

#include <string_view>

namespace tolv::base {

// True for a character of the general category Cf.
bool IsFormatRune(char32_t r);

// True when the text holds a control character other than line feed and
// tab (U+0000 to U+001F, U+007F to U+009F) or a format character: what
// cannot be shown honestly for approval. Bytes that are not UTF-8 show as
// U+FFFD and pass.
bool HasHiddenCharacters(std::string_view text);

}  // namespace tolv::base
