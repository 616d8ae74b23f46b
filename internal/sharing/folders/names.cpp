/*
 * Splits relative slash paths into components and decides whether they may be written or match a
 * read-only name. Both questions go through AnyComponent, which stops at the first component that
 * settles the answer. Unicode work follows one route: Decode turns bytes into code points, a
 * mapping changes them, and Encode gives UTF-8 back. Two names compare equal only if both sides
 * went through FoldName, so ReadonlyNames folds its list at construction and the candidate
 * component at lookup.
 */
#include "internal/sharing/folders/names.h"

#include <utf8proc.h>

#include <array>
#include <cstdlib>

namespace tolv::sharing::folders {
namespace {

// Splits a slash path and calls f on each component until it returns true.
template <class F>
bool AnyComponent(std::string_view path, F&& f) {
  size_t i = 0;
  // The bound is <= so that an empty path or a trailing slash still yields an empty component:
  // "a/" calls f with "a" and then with "".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (f(path.substr(i, j - i))) return true;
    i = j + 1;
  }
  return false;
}

std::vector<utf8proc_int32_t> Decode(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // An undecodable byte becomes one U+FFFD and the scan advances by that single byte, so the
    // loop cannot stall and valid characters after it are still read.
    if (n <= 0) {
      out.push_back(0xFFFD);
      n = 1;
    } else {
      out.push_back(c);
    }
    p += n;
    left -= n;
  }
  return out;
}

std::string Encode(const std::vector<utf8proc_int32_t>& cs) {
  std::string out;
  utf8proc_uint8_t buf[4];
  for (auto c : cs) {
    auto n = utf8proc_encode_char(c, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

bool InRanges(utf8proc_int32_t c,
              std::initializer_list<std::pair<utf8proc_int32_t, utf8proc_int32_t>> rs) {
  for (auto [lo, hi] : rs) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// Variation selectors.
bool IsVariationSelector(utf8proc_int32_t c) {
  return InRanges(c, {{0x180B, 0x180D}, {0x180F, 0x180F}, {0xFE00, 0xFE0F}, {0xE0100, 0xE01EF}});
}

// Other_Default_Ignorable_Code_Point.
bool IsOtherDefaultIgnorable(utf8proc_int32_t c) {
  return InRanges(c, {{0x034F, 0x034F},
                      {0x115F, 0x1160},
                      {0x17B4, 0x17B5},
                      {0x2065, 0x2065},
                      {0x3164, 0x3164},
                      {0xFFA0, 0xFFA0},
                      {0xFFF0, 0xFFF8},
                      {0xE0000, 0xE0000},
                      {0xE0002, 0xE001F},
                      {0xE0080, 0xE00FF},
                      {0xE01F0, 0xE0FFF}});
}

// One character of the folding: dotless i becomes i, invisible characters
// are dropped (-1), everything else stays.
utf8proc_int32_t FoldRune(utf8proc_int32_t c) {
  // Unicode case folding keeps dotless i distinct from i, so it has to be mapped by hand.
  if (c == 0x0131) return 'i';
  if (c < 0x80) return c;
  if (utf8proc_category(c) == UTF8PROC_CATEGORY_CF || IsVariationSelector(c) ||
      IsOtherDefaultIgnorable(c)) {
    return -1;
  }
  return c;
}

std::string MapRunes(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  for (auto c : Decode(s)) {
    auto f = FoldRune(c);
    if (f >= 0) out.push_back(f);
  }
  return Encode(out);
}

std::string Map(const std::string& s, int options) {
  utf8proc_uint8_t* dst = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &dst,
                                    static_cast<utf8proc_option_t>(options));
  if (n < 0) return s;  // the input is valid UTF-8 by now; keep it as it is
  std::string out(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  std::free(dst);
  return out;
}

}  // namespace

bool IsDeviceName(std::string_view component) {
  // Without a dot, find returns npos and substr takes the whole component. "nul .tar.gz" gives the
  // stem "nul ", which is trimmed to "nul" and upper-cased to "NUL".
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::vector<utf8proc_int32_t> cs = Decode(stem);
  for (auto& c : cs) c = utf8proc_toupper(c);
  const std::string upper = Encode(cs);
  static constexpr std::array<std::string_view, 6> kFixed = {"AUX", "CON",    "NUL",
                                                             "PRN", "CONIN$", "CONOUT$"};
  for (auto name : kFixed) {
    if (upper == name) return true;
  }
  for (std::string_view port : {"COM", "LPT"}) {
    // At least one byte must follow the prefix, so "LPT" alone is no device name. "COM10" leaves
    // "10", which is neither a single digit nor a two-byte UTF-8 superscript.
    if (upper.size() < 4 || upper.compare(0, 3, port) != 0) continue;
    std::string_view rest = std::string_view(upper).substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

bool WritableName(std::string_view rel) {
  if (rel.find_first_of("\\:") != std::string_view::npos) return false;
  // The lambda returns true for a component that rules the path out, hence the negation. ".."
  // falls to the trailing-dot test, while an empty component is accepted.
  return !AnyComponent(rel, [](std::string_view c) {
    if (c == ".") return false;
    if (!c.empty() && (c.back() == '.' || c.back() == ' ')) return true;
    return IsDeviceName(c);
  });
}

std::string FoldName(std::string_view name) {
  // For pure ASCII, lower-casing gives the same bytes as the Unicode steps below, so those are
  // skipped.
  bool ascii = true;
  for (unsigned char ch : name) ascii = ascii && ch < 0x80;
  if (ascii) {
    std::string out(name);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  // This has to come first: it replaces invalid bytes with U+FFFD, so the utf8proc calls that
  // follow receive valid UTF-8.
  std::string s = MapRunes(name);
  s = Map(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
  s = Map(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD);
  // The second pass applies the same character rules to whatever decomposition and case folding
  // produced.
  return MapRunes(s);
}

ReadonlyNames::ReadonlyNames(const std::vector<std::string>& names) {
  for (const auto& n : names) folded_.push_back(FoldName(n));
}

bool ReadonlyNames::MatchesComponent(std::string_view component) const {
  if (folded_.empty()) return false;
  const std::string f = FoldName(component);
  for (const auto& name : folded_) {
    if (f == name) return true;
  }
  return false;
}

bool ReadonlyNames::Matches(std::string_view rel) const {
  if (folded_.empty()) return false;
  // Components contain no slash, so a listed name such as "a/b" matches nothing.
  return AnyComponent(rel, [&](std::string_view c) { return MatchesComponent(c); });
}

}  // namespace tolv::sharing::folders
