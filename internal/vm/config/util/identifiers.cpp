/*
 * Checks a name in a fixed order, empty, then too long, then wrong shape, and reports the first
 * rule broken. The shape is tested by a single pass over the bytes; kPattern is only quoted in the
 * message, so it and Matches must change together.
 */
#include "internal/vm/config/util/identifiers.h"

#include <string>

#include "internal/foundation/base/text.h"

namespace tolv::vm::config::identifiers {
namespace {

// Plain ASCII ranges keep the answer independent of the locale and refuse every byte of a
// non-ASCII character.
bool AlNum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// kPattern, by hand: alphanumeric runs separated by exactly one separator,
// with an alphanumeric at both ends.
bool Matches(std::string_view s) {
  if (s.empty() || !AlNum(s.front()) || !AlNum(s.back())) return false;
  bool prev_sep = false;
  for (char c : s) {
    if (AlNum(c)) {
      prev_sep = false;
    } else if (c == '.' || c == '_' || c == '-') {
      // A second separator in a row fails: in "a..b" the first "." sets prev_sep and the next one
      // ends here.
      if (prev_sep) return false;
      prev_sep = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Error Validate(std::string_view text) {
  if (text.empty()) return base::Error::New("identifier must not be empty");
  if (text.size() > kMaxLength) {
    return base::Error::New("identifier " + base::QuoteBackquoted(text) + " greater than maximum length (" +
                            std::to_string(kMaxLength) + " characters)");
  }
  if (!Matches(text)) {
    return base::Error::New("identifier " + base::QuoteBackquoted(text) + " must match " + std::string(kPattern));
  }
  return {};
}

}  // namespace tolv::vm::config::identifiers
