// Small text rules shared by the saved-host code.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tolv::remote {

// The text with ASCII letters in lower case; other bytes unchanged.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Equal once ASCII letters are folded to lower case.
inline bool AsciiEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

// True when the text holds a control character: a byte below 0x20, or 0x7F.
// Bytes of multi-byte UTF-8 sequences are never below 0x80, so U+0080 to
// U+009F do not count.
inline bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace tolv::remote
