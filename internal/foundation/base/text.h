// Text helpers that match the wire formats the system's files and peers use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::base {

// A double-quoted literal as Go's %q writes it: \a \b \f \n \r \t \v \\ \"
// escaped, other non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, bytes that
// are not valid UTF-8 as \xNN, printable non-ASCII kept as is.
std::string Quote(std::string_view s);

// A text as Go's %#q writes it: between backquotes when it can stand there
// (no backquote, no control character but the tab, no invalid UTF-8, no
// byte-order mark), else as Quote writes it.
std::string QuoteBackquoted(std::string_view s);

// One word for a POSIX shell: kept as it is when it is non-empty and holds
// only ASCII letters, digits and "_@%+=:,./-", else in single quotes, each
// single quote inside written '"'"'. The empty word is ''.
std::string ShellQuote(std::string_view word);
// Always in single quotes for a POSIX shell, each single quote inside
// written '"'"'.
std::string ShellSingleQuote(std::string_view s);

// The fields of s: its runs of bytes other than ASCII white space (space,
// tab, line feed, carriage return, vertical tab, form feed), in order.
std::vector<std::string_view> AsciiFields(std::string_view s);

// True when the code point is printable in the sense Quote uses (letters,
// marks, numbers, punctuation, symbols and the ASCII space).
bool IsPrintRune(char32_t r);

// A duration as Go writes it: "1h2m3.5s", "1.5ms", "250µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Reads a duration as Go writes it ("90s", "1m30s", "1.5s", "250ms"; units
// ns, us, µs, ms, s, m, h; "0" alone); no sign.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// UTC time in RFC 3339 with up to nine fraction digits, trailing zeros (and
// an empty fraction) removed: "2026-12-17T07:44:34.5Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// The same in the local time zone's offset at t ("+08:00"; "Z" when the
// offset is zero).
std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point t);

// Parses RFC 3339 ("Z" or a numeric offset, optional fraction of up to nine
// digits; "t" and "z" accepted in either case).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

// Nanoseconds since the Unix epoch.
int64_t UnixNanos(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromUnixNanos(int64_t ns);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len to
// the bytes used, or returns -1 with len 1 for an invalid byte.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len);
// The number of code points, an invalid byte counting as one.
size_t RuneCount(std::string_view s);
// Appends the UTF-8 form of a code point.
void AppendRune(std::string& out, char32_t r);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// The same into out (what it held is replaced), reusing its buffer. s must
// not point into out.
void AssignValidUTF8(std::string& out, std::string_view s);
// True when the text is valid UTF-8 throughout.
bool ValidUTF8(std::string_view s);

// True for the Unicode white space characters (Go's unicode.IsSpace).
bool IsSpaceRune(int32_t r);
// The text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Every run of Unicode white space as one space, none at either end.
std::string CollapseSpace(std::string_view s);
// The text without the leading and trailing bytes that are in cutset: " \t"
// for the white space of HTTP header values, kAsciiSpace for ASCII white space.
std::string_view Trim(std::string_view s, std::string_view cutset);
// Space, \t, \n, \v, \f and \r.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The text with ASCII letters in lower case; other bytes unchanged.
std::string AsciiLower(std::string_view s);
// The text with ASCII letters in upper case; other bytes unchanged.
std::string AsciiUpper(std::string_view s);
// The parts with sep between each two.
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// Equal once ASCII letters are folded to lower case.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// Whether text matches the wildcard pattern as a whole: '*' matches any run
// of bytes (also none), '?' any one byte, every other byte itself.
bool GlobMatch(std::string_view pattern, std::string_view text);

// Lower-case hexadecimal digits of the bytes.
std::string HexEncode(std::string_view bytes);

// True for exactly n characters of 0-9 and a-f.
constexpr bool IsLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The value of one hexadecimal digit of either case, or -1 for any other
// byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tolv::base
