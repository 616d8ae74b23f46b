/*
 * Turns a size text into bytes in one pass: RAMInBytes cuts the text after its last digit, dot or
 * space, has ParseFloat check and convert the front part, then scales the result by the unit
 * letter. The number is judged before the unit, so a text wrong in both reports the number.
 */
#include "internal/vm/config/util/units.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/foundation/base/text.h"

namespace tolv::vm::config::units {
namespace {

// A decimal float in the forms a number reader accepts here: digits with an
// optional fraction and exponent, an optional sign.
base::Result<double> ParseFloat(std::string_view num) {
  std::string s(num);
  // Builds its message when called, so s must keep the text as given.
  auto bad = [&] { return base::Fail("strconv.ParseFloat: parsing " + base::Quote(s) + ": invalid syntax"); };
  if (s.empty()) return bad();
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  bool digits = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
  }
  // "." and "-" end here; "5." and ".5" pass, since one digit on either side is enough.
  if (!digits) return bad();
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, exp = true;
    if (!exp) return bad();
  }
  // Checking the form by hand keeps out what strtod would also take, such as "inf", "nan",
  // hexadecimal and leading spaces.
  if (i != s.size()) return bad();
  // strtod sets errno on a range error but does not clear it on success.
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  if (errno == ERANGE) return base::Fail("strconv.ParseFloat: parsing " + base::Quote(s) + ": value out of range");
  return v;
}

}  // namespace

base::Result<int64_t> RAMInBytes(std::string_view text) {
  size_t sep = text.find_last_of("01234567890. ");
  if (sep == std::string_view::npos) return base::Fail("invalid size: '" + std::string(text) + "'");
  // Drops a single space: "4 GiB" gives "4" and "GiB", while two spaces leave "4 ", which
  // ParseFloat refuses.
  std::string_view num = text[sep] != ' ' ? text.substr(0, sep + 1) : text.substr(0, sep);
  std::string sfx(text.substr(sep + 1));
  auto size = ParseFloat(num);
  if (!size) return base::Fail(size.error());
  double v = *size;
  if (v < 0) return base::Fail("invalid size: '" + std::string(text) + "'");
  if (sfx.empty()) return static_cast<int64_t>(v);
  auto bad = [&] { return base::Fail("invalid suffix: '" + sfx + "'"); };
  if (sfx.size() > 3) return bad();
  // Lowered after the length check, so 'GIGS' is reported as written but 'XB' as 'xb'.
  sfx = base::AsciiLower(sfx);
  if (sfx[0] == 'b') {
    if (sfx.size() > 1) return bad();
    return static_cast<int64_t>(v);
  }
  static constexpr std::string_view kUnits = "kmgtp";
  size_t power = kUnits.find(sfx[0]);
  if (power == std::string_view::npos) return bad();
  // The letter's position gives the power: "g" is at 2, so three rounds multiply by 1024^3.
  for (size_t k = 0; k <= power; ++k) v *= 1024;
  if ((sfx.size() == 2 && sfx[1] != 'b') || (sfx.size() == 3 && sfx.substr(1) != "ib")) return bad();
  // The limit is 2^63, which int64_t cannot hold; "8192p" reaches it exactly and becomes
  // INT64_MAX.
  if (v >= 9.2233720368547758e18) return static_cast<int64_t>(INT64_MAX);
  return static_cast<int64_t>(v);
}

}  // namespace tolv::vm::config::units
