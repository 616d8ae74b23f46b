/*
 * Looks up single code points in utf8proc's category table, and scans UTF-8 text one character at
 * a time, stopping at the first hidden one.
 */
#include "internal/foundation/base/format_chars.h"

#include <utf8proc.h>

#include "internal/foundation/base/text.h"

namespace tolv::base {

bool IsFormatRune(char32_t r) {
  if (r > 0x10FFFF) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_CF;
}

bool HasHiddenCharacters(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    int32_t r = DecodeRune(text, i, &len);
    i += len;
    if (r < 0) continue;  // shown as U+FFFD
    if (r == '\n' || r == '\t') continue;
    // Carriage return falls in this range, so "line\r\n" counts as hidden.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
    if (IsFormatRune(static_cast<char32_t>(r))) return true;
  }
  return false;
}

}  // namespace tolv::base
