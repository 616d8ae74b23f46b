#include "internal/foundation/base/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace tolv::base {

int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  size_t need;
  uint32_t cp;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + need >= s.size()) return -1;  // truncated sequence
  for (size_t k = 1; k <= need; ++k) {
    unsigned char t = b(i + k);
    if ((t & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (t & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = need + 1;
  return static_cast<int32_t>(cp);
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (DecodeRune(s, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

namespace {

// The length of the ASCII prefix of s, looked at a word at a time.
size_t AsciiPrefix(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t a, b, c, d;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, p + i + 8, 8);
    std::memcpy(&c, p + i + 16, 8);
    std::memcpy(&d, p + i + 24, 8);
    if (((a | b | c | d) & kHigh) != 0) break;
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((w & kHigh) != 0) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  AssignValidUTF8(out, s);
  return out;
}

void AssignValidUTF8(std::string& out, std::string_view s) {
  // Most texts are ASCII throughout, and ASCII is valid as it is.
  const size_t ascii = AsciiPrefix(s);
  if (ascii == s.size()) {
    out.assign(s);
    return;
  }
  out.clear();
  out.reserve(s.size() + 8);
  out.append(s.data(), ascii);
  size_t i = ascii;
  bool in_invalid = false;  // a run of invalid bytes becomes one U+FFFD
  while (i < s.size()) {
    size_t start = i;
    i += AsciiPrefix(s.substr(i));
    if (i > start) {
      out.append(s.substr(start, i - start));
      in_invalid = false;
    }
    if (i >= s.size()) break;
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      if (!in_invalid) out += "\xEF\xBF\xBD";
      in_invalid = true;
      i += 1;
    } else {
      out.append(s.substr(i, len));
      in_invalid = false;
      i += len;
    }
  }
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;  // spaces other than ASCII space, and format characters
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xF0000) return false;                                    // supplementary private use
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;  // tags
  return r <= 0x10FFFF;
}

std::vector<std::string_view> AsciiFields(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !blank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string ShellSingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string ShellQuote(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  };
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
  return ShellSingleQuote(word);
}

std::string QuoteBackquoted(std::string_view s) {
  bool can = true;
  for (size_t i = 0; i < s.size() && can;) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    i += len;
    if (r < 0 || r == 0xFEFF || (r < ' ' && r != '\t') || r == '`' || r == 0x7F) can = false;
  }
  if (!can) return Quote(s);
  std::string out;
  out.reserve(s.size() + 2);
  out += '`';
  out += s;
  out += '`';
  return out;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i += 1;
      continue;
    }
    i += len;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintRune(static_cast<char32_t>(r))) {
      AppendRune(out, static_cast<char32_t>(r));
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out += kHex[(r >> 4) & 15];
      out += kHex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    }
  }
  out += '"';
  return out;
}

namespace {
// Writes v as a decimal fraction with `prec` digits, trailing zeros dropped.
// Returns the integer part.
void FmtFrac(std::string& buf, uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) buf.insert(0, "." + digits);
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Less than a second: ns, µs or ms with a fraction.
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    std::string frac;
    FmtFrac(frac, u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac;
    FmtFrac(frac, u, 9);
    uint64_t secs = u % 60;
    u /= 60;
    out = std::to_string(secs) + frac + "s";
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FromUnixNanos(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

namespace {

// The time shifted by offset_seconds, written with that offset ("Z" for 0).
std::string FormatRFC3339NanoAt(std::chrono::system_clock::time_point t, int64_t offset_seconds) {
  int64_t ns = UnixNanos(t) + offset_seconds * 1000000000;
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  auto days = std::chrono::sys_days(
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(secs))));
  std::chrono::year_month_day ymd(days);
  int64_t sod =
      secs - std::chrono::duration_cast<std::chrono::seconds>(days.time_since_epoch()).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(sod / 3600), static_cast<int>((sod / 60) % 60),
                static_cast<int>(sod % 60));
  std::string out = buf;
  if (frac) {
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    int64_t a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+',
                  static_cast<int>(a / 3600), static_cast<int>((a / 60) % 60));
    out += buf;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  return FormatRFC3339NanoAt(t, 0);
}

std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  if (!::localtime_r(&secs, &local)) return FormatRFC3339NanoAt(t, 0);
  return FormatRFC3339NanoAt(t, local.tm_gmtoff);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time " + Quote(s) + " as RFC 3339: invalid syntax"); };
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec))
    return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad();
    while (digits < 9) {
      frac *= 10;
      ++digits;
    }
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59)
    return Fail("parsing time " + Quote(s) + ": out of range");
  auto days = std::chrono::sys_days(ymd);
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(days.time_since_epoch()).count() +
                 h * 3600 + mi * 60 + sec - offset;
  // A time point counts nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs)
    return Fail("parsing time " + Quote(s) + ": out of range");
  return FromUnixNanos(secs * 1000000000 + frac);
}

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = DecodeRune(s, i, &len);
    if (IsSpaceRune(r)) {
      pending = true;
    } else {
      if (pending && !out.empty()) out.push_back(' ');
      pending = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t first = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = DecodeRune(s, i, &len);
    if (!IsSpaceRune(r)) {
      if (first == std::string_view::npos) first = i;
      end = i + len;
    }
    i += len;
  }
  if (first == std::string_view::npos) return {};
  return s.substr(first, end - first);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  const size_t first = s.find_first_not_of(cutset);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(cutset) - first + 1);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 15];
  }
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail(Error::New("invalid duration " + Quote(text))); };
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();
  struct Unit {
    std::string_view name;
    double nanos;
  };
  static constexpr Unit kUnits[] = {{"ns", 1},   {"us", 1e3}, {"\u00b5s", 1e3}, {"\u03bcs", 1e3},
                                    {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},      {"h", 3600e9}};
  double total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    double value = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i++] - '0');
      digits = true;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      double scale = 0.1;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value += (text[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    if (!digits || i == start) return invalid();
    size_t unit_end = i;
    while (unit_end < text.size() && !(text[unit_end] >= '0' && text[unit_end] <= '9') &&
           text[unit_end] != '.') {
      ++unit_end;
    }
    std::string_view unit = text.substr(i, unit_end - i);
    const Unit* found = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit) found = &u;
    }
    if (found == nullptr) return invalid();
    total += value * found->nanos;
    if (total > 9.2e18) return invalid();
    i = unit_end;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  // On a mismatch after a '*', the star takes one byte more and the rest of
  // the pattern is tried again from there.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 1;
    (void)DecodeRune(s, i, &len);
    i += len;
  }
  return n;
}

}  // namespace tolv::base
