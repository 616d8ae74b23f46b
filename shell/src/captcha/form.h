// The application/x-www-form-urlencoded form as browsers write and read it:
// the verification address's fragment and the callback's body.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolv::shell {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Joins the pairs with "&" and each name and value with "=". ASCII letters,
// digits and "*-._" stay, a space becomes "+", every other byte is written
// as %XX (upper case).
std::string FormEncode(const FormPairs& pairs);

// Splits at "&" (empty pieces skipped), each piece at its first "=" (a piece
// without one is a name with an empty value), turns "+" into a space and
// decodes %XX escapes (a malformed escape stays as written). Bytes that are
// not UTF-8 after decoding become U+FFFD.
FormPairs FormDecode(std::string_view text);

}  // namespace tolv::shell
