// Small text rules shared by the saved-host code.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/foundation/base/text.h"

namespace tolv::hosts::remote {

using base::AsciiEqualFold;
using base::AsciiLower;

// True when the text holds a control character: a byte below 0x20, or 0x7F.
// Bytes of multi-byte UTF-8 sequences are never below 0x80, so U+0080 to
// U+009F do not count.
inline bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace tolv::hosts::remote
