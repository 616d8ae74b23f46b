// Base64 in the four alphabets proxy material arrives in: standard and
// URL-safe, each padded and unpadded, decoded as Go's encoding/base64 does
// (carriage returns and line feeds skipped, padding exactly as the alphabet
// wants it, any other byte refused).
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::base {

enum class Base64Alphabet {
  Std,     // A-Z a-z 0-9 + /, padded with '='
  RawStd,  // the same without padding
  URL,     // A-Z a-z 0-9 - _, padded with '='
  RawURL,  // the same without padding
};

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet);
// Standard padded Base64 in strict form: as Base64Decode with Std, and the
// spare bits of the last character before the padding must be zero.
Result<std::string> Base64DecodeStrict(std::string_view text);
std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet);

}  // namespace tolv::base
