#include "internal/foundation/eventlog/scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tolv::eventlog::scan {
namespace {

using std::string_view;
constexpr size_t npos = string_view::npos;

using ByteSet = std::array<bool, 256>;

constexpr ByteSet Bytes(string_view chars, bool letters = false, bool digits = false) {
  ByteSet t{};
  for (char c : chars) t[static_cast<unsigned char>(c)] = true;
  for (int c = 0; c < 256; ++c) {
    if (letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) t[c] = true;
    if (digits && c >= '0' && c <= '9') t[c] = true;
  }
  return t;
}

constexpr ByteSet kWord = Bytes("_", true, true);
constexpr ByteSet kLetter = Bytes("", true);
constexpr ByteSet kDigit = Bytes("", false, true);
constexpr ByteSet kHex = Bytes("abcdefABCDEF", false, true);
constexpr ByteSet kSpace = Bytes("\t\n\f\r ");  // what the patterns' \s takes
constexpr ByteSet kScheme = Bytes("+.-", true, true);
constexpr ByteSet kUrlStop = Bytes("\t\n\f\r <>\"'`");
constexpr ByteSet kAuthValue = Bytes("._~+/=-", true, true);
constexpr ByteSet kValueStop = Bytes("\t\n\f\r ,;}");
constexpr ByteSet kPathStop = Bytes("\r\n\"'<>:`");
constexpr ByteSet kTokenRun = Bytes("_-", true, true);
constexpr ByteSet kAlnum = Bytes("", true, true);
constexpr ByteSet kUpperAlnum = Bytes("ABCDEFGHIJKLMNOPQRSTUVWXYZ", false, true);
constexpr ByteSet kEmailLocal = Bytes("._%+-", true, true);
constexpr ByteSet kEmailDomain = Bytes(".-", true, true);
constexpr ByteSet kLabelStart = Bytes("_", true, true);
constexpr ByteSet kLabelRest = Bytes("_-", true, true);
constexpr ByteSet kLabelTail = Bytes("-", true, true);
constexpr ByteSet kDoubleQuoteEnd = Bytes("\"\r\n");
constexpr ByteSet kSingleQuoteEnd = Bytes("'\r\n");
constexpr ByteSet kBacktickEnd = Bytes("`\r\n");

inline unsigned char At(string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }
inline bool In(const ByteSet& set, string_view s, size_t i) { return i < s.size() && set[At(s, i)]; }
inline bool IsQuote(string_view s, size_t i) { return i < s.size() && (s[i] == '"' || s[i] == '\''); }

// \b: an ASCII word character on one side only.
bool Boundary(string_view s, size_t p) {
  return (p > 0 && kWord[At(s, p - 1)]) != (p < s.size() && kWord[At(s, p)]);
}

// Letters ignoring case: besides ASCII, "ſ" (C5 BF) is an "s" and the Kelvin
// sign (E2 84 AA) a "k". The length of such a fold form at i, or 0.
size_t FoldForm(string_view s, size_t i, char letter) {
  if (letter == 's' && i + 1 < s.size() && At(s, i) == 0xC5 && At(s, i + 1) == 0xBF) return 2;
  if (letter == 'k' && i + 2 < s.size() && At(s, i) == 0xE2 && At(s, i + 1) == 0x84 &&
      At(s, i + 2) == 0xAA)
    return 3;
  return 0;
}
size_t AnyFoldForm(string_view s, size_t i) {
  size_t k = FoldForm(s, i, 's');
  return k != 0 ? k : FoldForm(s, i, 'k');
}
// The fold form ending at e (not before lo), or 0.
size_t FoldFormBack(string_view s, size_t lo, size_t e, char letter) {
  if (letter == 's' && e >= lo + 2 && At(s, e - 2) == 0xC5 && At(s, e - 1) == 0xBF) return 2;
  if (letter == 'k' && e >= lo + 3 && At(s, e - 3) == 0xE2 && At(s, e - 2) == 0x84 &&
      At(s, e - 1) == 0xAA)
    return 3;
  return 0;
}

// The length of the character at i when a class that ignores case and holds
// every letter takes it (`ascii` gives its ASCII members), or 0.
size_t FoldClass(string_view s, size_t i, const ByteSet& ascii) {
  if (i >= s.size()) return 0;
  const unsigned char c = At(s, i);
  if (c < 0x80) return ascii[c] ? 1 : 0;
  return AnyFoldForm(s, i);
}
size_t FoldClassBack(string_view s, size_t lo, size_t e, const ByteSet& ascii) {
  if (e <= lo) return 0;
  const unsigned char c = At(s, e - 1);
  if (c < 0x80) return ascii[c] ? 1 : 0;
  size_t k = FoldFormBack(s, lo, e, 's');
  return k != 0 ? k : FoldFormBack(s, lo, e, 'k');
}
size_t FoldLetter(string_view s, size_t i) { return FoldClass(s, i, kLetter); }

// The length of `word` (lower case) at i, letters ignoring case; 0 when it
// is not there.
size_t WordAt(string_view s, size_t i, string_view word) {
  size_t j = i;
  for (char w : word) {
    if (j >= s.size()) return 0;
    const unsigned char c = At(s, j);
    if (w >= 'a' && w <= 'z') {
      if ((c | 0x20) == static_cast<unsigned char>(w)) {
        ++j;
      } else if (size_t k = FoldForm(s, j, w)) {
        j += k;
      } else {
        return 0;
      }
    } else if (c == static_cast<unsigned char>(w)) {
      ++j;
    } else {
      return 0;
    }
  }
  return j - i;
}

// Where `word` (lower case; "?" an optional "_" or "-") starts when it ends
// at e, not before lo; npos when it does not end there.
size_t WordBack(string_view s, size_t lo, size_t e, string_view word, size_t k) {
  size_t j = e;
  while (k > 0) {
    const char w = word[k - 1];
    --k;
    if (w == '?') {
      if (j > lo && (s[j - 1] == '_' || s[j - 1] == '-')) {
        size_t with = WordBack(s, lo, j - 1, word, k);
        if (with != npos) return with;
      }
      continue;
    }
    if (j <= lo) return npos;
    const unsigned char c = At(s, j - 1);
    if (w >= 'a' && w <= 'z') {
      if ((c | 0x20) == static_cast<unsigned char>(w)) {
        --j;
      } else if (size_t f = FoldFormBack(s, lo, j, w)) {
        j -= f;
      } else {
        return npos;
      }
    } else if (c == static_cast<unsigned char>(w)) {
      --j;
    } else {
      return npos;
    }
  }
  return j;
}
size_t WordBack(string_view s, size_t lo, size_t e, string_view word) {
  return WordBack(s, lo, e, word, word.size());
}

// The first byte at or after i that is in the set, or npos.
size_t FindAny(string_view s, size_t i, const ByteSet& set) {
  for (; i < s.size(); ++i) {
    if (set[At(s, i)]) return i;
  }
  return npos;
}

size_t SkipSpace(string_view s, size_t i) {
  while (In(kSpace, s, i)) ++i;
  return i;
}
size_t SkipRun(string_view s, size_t i, const ByteSet& set) {
  while (In(set, s, i)) ++i;
  return i;
}
size_t SkipFoldRun(string_view s, size_t i, const ByteSet& set) {
  while (size_t k = FoldClass(s, i, set)) i += k;
  return i;
}

// One match: [start, end) is replaced by the head [start, head) and the
// mask, or stays whole.
struct Hit {
  size_t start = 0;
  size_t end = 0;
  size_t head = npos;  // npos: no head stays
  bool keep = false;
};

using Finder = bool (*)(string_view s, size_t from, Hit& hit);

// Terminal control sequences.
bool FindEscape(string_view s, size_t from, Hit& hit) {
  const size_t n = s.size();
  for (size_t i = s.find('\x1b', from); i != npos; i = s.find('\x1b', i + 1)) {
    if (i + 1 >= n || s[i + 1] != '[') continue;
    size_t j = i + 2;
    while (j < n && At(s, j) >= 0x30 && At(s, j) <= 0x3f) ++j;
    while (j < n && At(s, j) >= 0x20 && At(s, j) <= 0x2f) ++j;
    if (j < n && At(s, j) >= 0x40 && At(s, j) <= 0x7e) {
      hit = {i, j + 1};
      return true;
    }
  }
  return false;
}

// Credential header lines: from a line start, white space (line ends
// included), the header name, white space, ":" or "=", the rest of the line.
bool FindHeaderLine(string_view s, size_t from, Hit& hit) {
  const size_t n = s.size();
  size_t line = from;
  if (line > 0 && s[line - 1] != '\n') {
    line = s.find('\n', line);
    if (line == npos) return false;
    ++line;
  }
  while (line <= n) {
    const size_t j = SkipSpace(s, line);
    size_t k = 0;
    for (string_view name : {"cookie", "set-cookie", "authorization", "proxy-authorization"}) {
      if ((k = WordAt(s, j, name)) != 0) break;
    }
    if (k != 0) {
      const size_t m = SkipSpace(s, j + k);
      if (m < n && (s[m] == ':' || s[m] == '=')) {
        size_t end = s.find('\n', m + 1);
        hit = {line, end == npos ? n : end, m + 1};
        return true;
      }
    }
    // Every line start up to j leads to the same name.
    const size_t next = s.find('\n', j);
    if (next == npos) return false;
    line = next + 1;
  }
  return false;
}

// Key and certificate blocks: the begin marker, then up to the first end
// marker or the end of the text.
bool FindKeyBlock(string_view s, size_t from, Hit& hit) {
  const size_t n = s.size();
  for (size_t i = s.find("-----", from); i != npos; i = s.find("-----", i + 1)) {
    if (WordAt(s, i + 5, "begin ") == 0) continue;
    const size_t body = i + 11;
    // The name runs up to the first hyphen, which starts the five.
    const size_t q = s.find('-', body);
    if (q == npos) return false;
    const bool named = (q >= body + 11 && WordAt(s, q - 11, "certificate") == 11) ||
                       WordBack(s, body, q, "private key") != npos;
    if (!named || s.compare(q, 5, "-----") != 0) continue;
    size_t end = n;
    for (size_t p = q + 5;;) {
      const size_t d = s.find("-----", p);
      if (d == npos) break;
      if (WordAt(s, d + 5, "end ") != 0) {
        const size_t r = s.find('-', d + 9);
        if (r != npos && r > d + 9 && s.compare(r, 5, "-----") == 0) {
          end = r + 5;
          break;
        }
      }
      p = d + 1;
    }
    hit = {i, end};
    return true;
  }
  return false;
}

// URLs: a scheme that starts with a letter at a word boundary, "://", and
// what follows up to white space or a quote or angle bracket.
bool FindUrl(string_view s, size_t from, Hit& hit) {
  const size_t n = s.size();
  for (size_t c = s.find("://", from); c != npos; c = s.find("://", c + 1)) {
    if (c + 3 >= n || kUrlStop[At(s, c + 3)]) continue;
    size_t run = c;
    while (size_t k = FoldClassBack(s, from, run, kScheme)) run -= k;
    size_t start = npos;
    for (size_t i = run; i < c; i += FoldClass(s, i, kScheme)) {
      if (FoldLetter(s, i) != 0 && Boundary(s, i)) {
        start = i;
        break;
      }
    }
    if (start == npos) continue;
    size_t end = c + 3;
    while (end < n && !kUrlStop[At(s, end)]) ++end;
    hit = {start, end};
    return true;
  }
  return false;
}

size_t FindAsciiNoCase(string_view s, string_view word, size_t from) {
  for (size_t i = from; i + word.size() <= s.size(); ++i) {
    if ((At(s, i) | 0x20) == static_cast<unsigned char>(word[0]) && WordAt(s, i, word) == word.size())
      return i;
  }
  return npos;
}

// The scheme word of an authorization value, at i; its length or 0.
size_t SchemeAt(string_view s, size_t i) {
  for (string_view w : {"bearer", "basic", "token"}) {
    if (size_t k = WordAt(s, i, w)) return k;
  }
  return 0;
}

// A credential after an authorization header name inside a line: the name,
// separator and scheme stay.
bool FindAuthorizationValue(string_view s, size_t from, Hit& hit) {
  const size_t n = s.size();
  for (size_t a = FindAsciiNoCase(s, "authorization", from); a != npos;
       a = FindAsciiNoCase(s, "authorization", a + 1)) {
    size_t start;
    if (a >= from + 6 && WordAt(s, a - 6, "proxy-") == 6 && Boundary(s, a - 6)) {
      start = a - 6;
    } else if (Boundary(s, a)) {
      start = a;
    } else {
      continue;
    }
    size_t j = a + 13;
    if (IsQuote(s, j)) ++j;
    j = SkipSpace(s, j);
    if (j >= n || (s[j] != ':' && s[j] != '=')) continue;
    j = SkipSpace(s, j + 1);
    if (IsQuote(s, j)) ++j;
    const size_t k = j < n ? SchemeAt(s, j) : 0;
    if (k == 0) continue;
    const size_t head = j + k;
    const size_t value = SkipSpace(s, head);
    if (value == head) continue;
    const size_t end = SkipFoldRun(s, value, kAuthValue);
    if (end == value) continue;
    hit = {start, end, head};
    return true;
  }
  return false;
}

// The places of either of two bytes, in order, each found by memchr.
class EitherByte {
 public:
  EitherByte(string_view s, size_t from, char a, char b)
      : s_(s), a_(a), b_(b), next_a_(s.find(a, from)), next_b_(s.find(b, from)) {}
  // The next place, or npos.
  size_t Next() {
    const size_t i = std::min(next_a_, next_b_);
    if (i == npos) return npos;
    if (i == next_a_) {
      next_a_ = s_.find(a_, i + 1);
    } else {
      next_b_ = s_.find(b_, i + 1);
    }
    return i;
  }

 private:
  string_view s_;
  char a_, b_;
  size_t next_a_, next_b_;
};

// "Bearer" or "Basic", white space and a credential.
bool FindAuthorization(string_view s, size_t from, Hit& hit) {
  EitherByte letters(s, from, 'b', 'B');
  for (size_t i = letters.Next(); i != npos; i = letters.Next()) {
    if (!Boundary(s, i)) continue;
    size_t k = WordAt(s, i, "bearer");
    if (k == 0) k = WordAt(s, i, "basic");
    if (k == 0) continue;
    const size_t value = SkipSpace(s, i + k);
    if (value == i + k) continue;
    const size_t end = SkipFoldRun(s, value, kAuthValue);
    if (end == value) continue;
    hit = {i, end};
    return true;
  }
  return false;
}

// The key words of secret assignments; "?" is an optional "_" or "-".
constexpr string_view kSecretWords[] = {
    "password", "passwd", "pwd",        "token",         "access?token",        "refresh?token",
    "id?token", "api?key", "apikey",    "secret",        "client?secret",       "authorization",
    "proxy-authorization", "cookie",    "set-cookie",    "auth",                "credential",
    "subscription?url"};

// Secret assignments, found from their ":" or "=": no key word spans one,
// so the key word before each separator, read backwards, is the match's
// start (the longest word, and a quote before it, start furthest left).
bool FindAssignment(string_view s, size_t from, Hit& hit) {
  const size_t n = s.size();
  EitherByte separators(s, from, ':', '=');
  for (size_t c = separators.Next(); c != npos; c = separators.Next()) {
    const size_t value = SkipSpace(s, c + 1);
    if (value >= n || s[value] == ',' || s[value] == ';' || s[value] == '}') continue;
    size_t word_end = c;
    while (word_end > from && kSpace[At(s, word_end - 1)]) --word_end;
    if (word_end > from && IsQuote(s, word_end - 1)) --word_end;
    // Every key word ends in one of these letters.
    if (word_end == from || string_view("dnytehl").find(static_cast<char>(At(s, word_end - 1) | 0x20)) == npos)
      continue;
    size_t start = npos;
    for (string_view word : kSecretWords) start = std::min(start, WordBack(s, from, word_end, word));
    if (start == npos) continue;
    if (start > from && IsQuote(s, start - 1)) --start;
    // A scheme whose credential is already masked keeps the whole match.
    const size_t scheme = IsQuote(s, value) ? value + 1 : value;
    if (size_t k = SchemeAt(s, scheme); k != 0 && WordAt(s, scheme + k, " [redacted]") != 0) {
      hit = {start, scheme + k + 11, npos, true};
      return true;
    }
    size_t end = npos;
    if (IsQuote(s, value)) {
      const size_t close = FindAny(s, value + 1, s[value] == '"' ? kDoubleQuoteEnd : kSingleQuoteEnd);
      if (close != npos && s[close] == s[value]) end = close + 1;
    }
    if (end == npos) {
      end = value;
      while (end < n && !kValueStop[At(s, end)]) ++end;
    }
    hit = {start, end, value};
    return true;
  }
  return false;
}

// The longest end in [lo, hi] (from hi down) at a word boundary, or npos.
size_t LastBoundary(string_view s, size_t lo, size_t hi) {
  for (size_t p = hi + 1; p-- > lo;) {
    if (Boundary(s, p)) return p;
  }
  return npos;
}

// The end of a token form that starts at i (at a word boundary), or npos.
size_t TokenEnd(string_view s, size_t i) {
  const size_t n = s.size();
  const string_view rest = s.substr(i);
  if (rest.starts_with("sk-")) {
    const size_t run = SkipRun(s, i + 3, kTokenRun);
    return run >= i + 11 ? LastBoundary(s, i + 11, run) : npos;
  }
  if ((rest.starts_with("rk_") || rest.starts_with("sk_")) &&
      (rest.substr(3).starts_with("live_") || rest.substr(3).starts_with("test_"))) {
    const size_t run = SkipRun(s, i + 8, kAlnum);
    return run >= i + 16 && Boundary(s, run) ? run : npos;
  }
  if (rest.starts_with("AKIA") || rest.starts_with("ASIA")) {
    if (i + 20 > n) return npos;
    for (size_t j = i + 4; j < i + 20; ++j) {
      if (!kUpperAlnum[At(s, j)]) return npos;
    }
    return Boundary(s, i + 20) ? i + 20 : npos;
  }
  if (rest.size() >= 4 && rest.starts_with("gh") && string_view("pousr").find(rest[2]) != npos &&
      rest[3] == '_') {
    const size_t run = SkipRun(s, i + 4, kWord);
    return run >= i + 16 ? run : npos;
  }
  if (rest.starts_with("github_pat_")) {
    const size_t run = SkipRun(s, i + 11, kWord);
    return run > i + 11 ? run : npos;
  }
  if (rest.starts_with("eyJ")) {
    size_t j = SkipRun(s, i + 3, kTokenRun);
    if (j >= n || s[j] != '.') return npos;
    const size_t second = j + 1;
    j = SkipRun(s, second, kTokenRun);
    if (j == second || j >= n || s[j] != '.') return npos;
    const size_t third = j + 1;
    j = SkipRun(s, third, kTokenRun);
    return j > third ? LastBoundary(s, third + 1, j) : npos;
  }
  return npos;
}

bool FindToken(string_view s, size_t from, Hit& hit) {
  for (size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (c != 's' && c != 'r' && c != 'A' && c != 'g' && c != 'e') continue;
    if (!Boundary(s, i)) continue;
    if (size_t end = TokenEnd(s, i); end != npos) {
      hit = {i, end};
      return true;
    }
  }
  return false;
}

// Hexadecimal secrets in dash-separated groups: 32 digits or more, single
// dashes between them, ending at a word boundary.
bool FindDashedHex(string_view s, size_t from, Hit& hit) {
  const size_t n = s.size();
  for (size_t i = from; i < n; ++i) {
    if (!kHex[At(s, i)] || !Boundary(s, i)) continue;
    size_t j = i + 1;
    size_t digits = 1;
    size_t best = npos;
    for (;;) {
      if (j + 1 < n && s[j] == '-' && kHex[At(s, j + 1)]) {
        j += 2;
      } else if (j < n && kHex[At(s, j)]) {
        ++j;
      } else {
        break;
      }
      if (++digits >= 32 && !In(kWord, s, j)) best = j;
    }
    if (best != npos) {
      hit = {i, best};
      return true;
    }
    // A later start in the same chain reaches the same ends with fewer digits.
    i = j - 1;
  }
  return false;
}

// Long hexadecimal identifiers and UUIDs.
bool FindHexId(string_view s, size_t from, Hit& hit) {
  const size_t n = s.size();
  for (size_t i = from; i < n; ++i) {
    if (!kHex[At(s, i)] || !Boundary(s, i)) continue;
    const size_t run = SkipRun(s, i, kHex);
    if (run - i >= 24 && !In(kWord, s, run)) {
      hit = {i, run};
      return true;
    }
    if (run - i == 8) {
      size_t j = run;
      bool uuid = true;
      for (size_t group : {4, 4, 4, 12}) {
        if (j >= n || s[j] != '-' || SkipRun(s, j + 1, kHex) - (j + 1) < group) {
          uuid = false;
          break;
        }
        j += 1 + group;
        if (group == 4 && (j >= n || s[j] != '-')) {
          uuid = false;
          break;
        }
      }
      if (uuid && !In(kWord, s, j)) {
        hit = {i, j};
        return true;
      }
    }
    i = run - 1;  // no boundary inside the run
  }
  return false;
}

// Paths in backticks.
bool FindQuotedPath(string_view s, size_t from, Hit& hit) {
  for (size_t i = s.find('`', from); i != npos; i = s.find('`', i + 1)) {
    size_t j = i + 1;
    if (size_t k = FoldLetter(s, j); k != 0) {
      if (j + k + 1 < s.size() && s[j + k] == ':' && (s[j + k + 1] == '/' || s[j + k + 1] == '\\')) {
        j += k + 2;
      } else {
        continue;
      }
    } else if (j < s.size() && s[j] == '/') {
      j += 1;
    } else if (j + 1 < s.size() && s[j] == '\\' && s[j + 1] == '\\') {
      j += 2;
    } else {
      continue;
    }
    const size_t close = FindAny(s, j, kBacktickEnd);
    if (close == npos || close == j || s[close] != '`') continue;
    hit = {i, close + 1};
    return true;
  }
  return false;
}

size_t PathTail(string_view s, size_t i) {
  while (i < s.size() && !kPathStop[At(s, i)]) ++i;
  return i;
}

// Drive paths: a letter, ":", a slash or backslash and a path tail.
bool FindDrivePath(string_view s, size_t from, Hit& hit) {
  for (size_t c = s.find(':', from); c != npos; c = s.find(':', c + 1)) {
    if (c + 2 >= s.size() || (s[c + 1] != '/' && s[c + 1] != '\\') || kPathStop[At(s, c + 2)]) continue;
    const size_t k = FoldClassBack(s, from, c, kLetter);
    if (k == 0) continue;
    hit = {c - k, PathTail(s, c + 2)};
    return true;
  }
  return false;
}

// Unix paths under the usual roots.
bool FindUnixPath(string_view s, size_t from, Hit& hit) {
  for (size_t i = s.find('/', from); i != npos; i = s.find('/', i + 1)) {
    size_t k = 0;
    for (string_view root : {"users/", "home/", "volumes/", "mnt/", "media/", "private/", "tmp/", "var/",
                             "opt/", "applications/", "usr/", "etc/", "run/"}) {
      if ((k = WordAt(s, i + 1, root)) != 0) break;
    }
    if (k == 0) continue;
    const size_t tail = i + 1 + k;
    if (tail >= s.size() || kPathStop[At(s, tail)]) continue;
    hit = {i, PathTail(s, tail)};
    return true;
  }
  return false;
}

// E-mail addresses: the local part is the run before "@"; the domain ends
// at the last "." that two letters or more follow.
bool FindEmail(string_view s, size_t from, Hit& hit) {
  for (size_t a = s.find('@', from); a != npos; a = s.find('@', a + 1)) {
    size_t start = a;
    while (start > from && kEmailLocal[At(s, start - 1)]) --start;
    if (start == a) continue;
    const size_t run = SkipRun(s, a + 1, kEmailDomain);
    for (size_t q = run; q-- > a + 2;) {
      if (s[q] != '.') continue;
      const size_t letters = SkipRun(s, q + 1, kLetter);
      if (letters - (q + 1) >= 2) {
        hit = {start, letters};
        return true;
      }
    }
  }
  return false;
}

// The end of "1 to 3 digits" at i, or npos.
size_t ShortNumber(string_view s, size_t i) {
  const size_t run = SkipRun(s, i, kDigit);
  return run > i && run - i <= 3 ? run : npos;
}

// IPv6 addresses, bracketed (with a zone and a port) or bare (with a zone),
// after the start of the text or a character that is no letter, digit or
// "_" (that character stays). Three forms, tried in this order: seven
// groups and a last one; six groups and an IPv4 address; up to six groups,
// up to four digits, "::" and any run of digits, ":" and ".".
constexpr ByteSet kIPv6Tail = Bytes("abcdefABCDEF:.", false, true);
constexpr ByteSet kZone = Bytes("_.-", true, true);

size_t HexRun(string_view s, size_t i) { return SkipRun(s, i, kHex) - i; }

// After one group (one to four digits and ":") at q, or npos.
size_t GroupEnd(string_view s, size_t q) {
  const size_t l = HexRun(s, q);
  return l >= 1 && l <= 4 && q + l < s.size() && s[q + l] == ':' ? q + l + 1 : npos;
}

// Each form's end as the pattern prefers it, or npos.
size_t SevenGroupsEnd(string_view s, size_t q) {
  for (int k = 0; k < 7 && q != npos; ++k) q = GroupEnd(s, q);
  if (q == npos) return npos;
  const size_t l = HexRun(s, q);
  return l == 0 ? npos : q + std::min<size_t>(l, 4);
}
size_t SixGroupsAndIPv4End(string_view s, size_t q) {
  for (int k = 0; k < 6 && q != npos; ++k) q = GroupEnd(s, q);
  for (int k = 0; k < 3 && q != npos; ++k) {
    q = ShortNumber(s, q);
    q = q != npos && q < s.size() && s[q] == '.' ? q + 1 : npos;
  }
  if (q == npos) return npos;
  const size_t l = SkipRun(s, q, kDigit) - q;
  return l == 0 ? npos : q + std::min<size_t>(l, 3);
}
size_t ShortenedEnd(string_view s, size_t p) {
  size_t groups[7] = {p};
  size_t count = 1;
  while (count < 7) {
    const size_t next = GroupEnd(s, groups[count - 1]);
    if (next == npos) break;
    groups[count++] = next;
  }
  // The most groups first; then as many digits as there are, which only
  // "::" may follow.
  while (count > 0) {
    const size_t q = groups[--count];
    const size_t l = HexRun(s, q);
    if (l <= 4 && s.compare(q + l, 2, "::") == 0) return SkipRun(s, q + l + 2, kIPv6Tail);
  }
  return npos;
}

size_t ZoneEnd(string_view s, size_t e) {
  if (e < s.size() && s[e] == '%' && FoldClass(s, e + 1, kZone) != 0) return SkipFoldRun(s, e + 1, kZone);
  return e;
}

// The end of an address that starts at p, or npos.
size_t IPv6End(string_view s, size_t p) {
  const size_t n = s.size();
  if (p >= n) return npos;
  const bool bracketed = s[p] == '[';
  for (size_t (*form)(string_view, size_t) : {SevenGroupsEnd, SixGroupsAndIPv4End, ShortenedEnd}) {
    const size_t e = form(s, bracketed ? p + 1 : p);
    if (e == npos) continue;
    const size_t zone = ZoneEnd(s, e);
    if (!bracketed) return zone;
    // The digits and the zone cannot end sooner and still meet "]".
    if (zone >= n || s[zone] != ']') continue;
    size_t end = zone + 1;
    if (end + 1 < n && s[end] == ':' && kDigit[At(s, end + 1)]) end = SkipRun(s, end + 1, kDigit);
    return end;
  }
  return npos;
}

size_t CharLength(string_view s, size_t i) {
  const unsigned char c = At(s, i);
  const size_t k = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(k, s.size() - i);
}

bool FindIPv6(string_view s, size_t from, Hit& hit) {
  for (size_t i = from; i < s.size();) {
    const size_t k = CharLength(s, i);
    if (i == 0) {
      if (size_t end = IPv6End(s, 0); end != npos) {
        hit = {0, end, 0};
        return true;
      }
    }
    // A character that is no letter (the folded ones included), digit or "_".
    if (!kWord[At(s, i)] && AnyFoldForm(s, i) == 0) {
      if (size_t end = IPv6End(s, i + k); end != npos) {
        hit = {i, end, i + k};
        return true;
      }
    }
    i += k;
  }
  return false;
}

// IPv4 addresses with an optional port. An address's first dot follows
// its first number, so each dot names the one start to try: the digits
// before it, when there are one to three at a word boundary.
bool FindIPv4(string_view s, size_t from, Hit& hit) {
  const size_t n = s.size();
  for (size_t dot = s.find('.', from); dot != npos; dot = s.find('.', dot + 1)) {
    size_t i = dot;
    while (i > from && kDigit[At(s, i - 1)]) --i;
    if (i == dot || dot - i > 3 || !Boundary(s, i)) continue;
    size_t j = i;
    bool ok = true;
    for (int group = 0; group < 3 && ok; ++group) {
      j = ShortNumber(s, j);
      ok = j != npos && j < n && s[j] == '.';
      ++j;
    }
    if (!ok) continue;
    j = ShortNumber(s, j);
    if (j == npos || In(kWord, s, j)) continue;
    if (j + 1 < n && s[j] == ':' && kDigit[At(s, j + 1)]) j = SkipRun(s, j + 1, kDigit);
    hit = {i, j};
    return true;
  }
  return false;
}

// A port left after an address.
bool FindIpPort(string_view s, size_t from, Hit& hit) {
  for (size_t i = s.find("[ip]:", from); i != npos; i = s.find("[ip]:", i + 1)) {
    const size_t end = SkipRun(s, i + 5, kDigit);
    if (end == i + 5) continue;
    hit = {i, end};
    return true;
  }
  return false;
}

// Replaces every match, scanning left to right; true when the text changed.
bool ReplaceAll(std::string& text, Finder find, string_view mask) {
  const string_view s(text);
  // The output is built in the buffer of the text a change replaced before.
  thread_local std::string spare;
  std::string& out = spare;
  out.clear();
  size_t pos = 0;
  bool changed = false;
  Hit hit;
  while (pos < s.size() && find(s, pos, hit)) {
    out.reserve(s.size() + 32);
    out.append(s.substr(pos, hit.start - pos));
    if (hit.keep) {
      out.append(s.substr(hit.start, hit.end - hit.start));
    } else {
      if (hit.head != npos) out.append(s.substr(hit.start, hit.head - hit.start));
      out.append(mask);
      changed = true;
    }
    pos = hit.end;
  }
  if (changed) {
    out.append(s.substr(pos));
    text.swap(out);
  }
  // A large text's buffer is not kept for the next.
  if (out.capacity() > (size_t{1} << 16)) std::string().swap(out);
  return changed;
}

// Which of the bytes the rules need a text has: what decides which rules
// can match at all. A mask only adds its own bytes; removing a control
// sequence can join what was apart, so the facts are gathered again after
// it.
constexpr string_view kFactBytes = "\x1b:=-zZbB_JAI`/@.\t\n\f\r ";
constexpr std::array<uint32_t, 256> kFactBit = [] {
  std::array<uint32_t, 256> t{};
  uint32_t bit = 1;
  for (char c : kFactBytes) {
    t[static_cast<unsigned char>(c)] = bit;
    bit <<= 1;
  }
  return t;
}();

struct Facts {
  uint32_t bits = 0;

  explicit Facts(string_view s) {
    // Which bytes occur, then which of those are fact bytes: a store per
    // byte costs less than gathering each byte's bits.
    alignas(64) uint8_t seen[256] = {};
    for (size_t i = 0; i < s.size(); ++i) seen[At(s, i)] = 1;
    for (char c : kFactBytes) {
      if (seen[static_cast<unsigned char>(c)] != 0) bits |= kFactBit[static_cast<unsigned char>(c)];
    }
  }
  void Add(string_view mask) {
    for (char c : mask) bits |= kFactBit[static_cast<unsigned char>(c)];
  }
  // Only for bytes in kFactBytes.
  bool Has(char c) const { return (bits & kFactBit[static_cast<unsigned char>(c)]) != 0; }
  bool Any(string_view bytes) const {
    for (char c : bytes) {
      if (Has(c)) return true;
    }
    return false;
  }
};

// Host names. The pattern: a word boundary; an optional prefix that says
// what follows (matched with case); then, ignoring case, labels each
// followed by ".", a last label ("xn--" and more, or two letters or more
// and an optional "-" part) at a word boundary, an optional "." and an
// optional port.

// Where the last label that starts at j ends, in the order the pattern
// prefers its forms, at the first that ends at a word boundary; npos when
// none does.
size_t LastLabelEnd(string_view s, size_t j) {
  if (WordAt(s, j, "xn--") == 4) {
    size_t best = npos;
    for (size_t q = j + 4; size_t k = FoldClass(s, q, kLabelTail);) {
      q += k;
      if (Boundary(s, q)) best = q;
    }
    if (best != npos) return best;
  }
  size_t q = j;
  size_t letters = 0;
  while (size_t k = FoldLetter(s, q)) {
    q += k;
    ++letters;
  }
  if (letters < 2) return npos;
  if (q < s.size() && s[q] == '-') {
    size_t best = npos;
    for (size_t r = q + 1; size_t k = FoldClass(s, r, kLabelTail);) {
      r += k;
      if (Boundary(s, r)) best = r;
    }
    if (best != npos) return best;
  }
  for (; letters >= 2; --letters) {
    if (Boundary(s, q)) return q;
    q -= FoldClassBack(s, j, q, kLetter);
  }
  return npos;
}

// The last "." in [from, to), or npos; memrchr reads a word at a time.
size_t LastDot(string_view s, size_t from, size_t to) {
  if (to <= from) return npos;
  const void* dot = ::memrchr(s.data() + from, '.', to - from);
  return dot == nullptr ? npos : static_cast<size_t>(static_cast<const char*>(dot) - s.data());
}

// The end of the host name (labels, last label, "." and port) that starts
// at p, or npos. `units_end` is where its labels with their dots end (p
// when there are none): every start inside them fails when p fails.
size_t HostNameEnd(string_view s, size_t p, size_t& units_end) {
  const size_t n = s.size();
  units_end = p;
  for (size_t q = p;;) {
    size_t k = FoldClass(s, q, kLabelStart);
    if (k == 0) break;
    q += k;
    while (size_t r = FoldClass(s, q, kLabelRest)) q += r;
    if (q >= n || s[q] != '.') break;
    q += 1;
    units_end = q;
  }
  if (units_end == p) return npos;
  // The most labels first: the last label starts after the last dot, then
  // after the one before, and so on.
  for (size_t j = units_end;;) {
    size_t e = LastLabelEnd(s, j);
    if (e != npos) {
      if (e < n && s[e] == '.') ++e;
      if (e + 1 < n && s[e] == ':' && kDigit[At(s, e + 1)]) e = SkipRun(s, e + 1, kDigit);
      return e;
    }
    if (j < p + 2) return npos;
    const size_t dot = LastDot(s, p, j - 1);
    if (dot == npos) return npos;
    j = dot + 1;
  }
}

constexpr string_view kKnownFiles[] = {"vuvu.yaml", "setup.sh", "main.cpp"};

size_t KnownFileAt(string_view s, size_t i) {
  for (string_view f : kKnownFiles) {
    if (s.substr(i).starts_with(f)) return f.size();
  }
  return 0;
}

struct HostHit {
  size_t start = 0;
  size_t name = 0;  // where the name starts: start, or the end of the prefix
  size_t end = 0;
};

// The next host name at or after `from`; every one starts before the last
// dot.
bool FindHost(string_view s, size_t from, size_t last_dot, HostHit& hit) {
  for (size_t i = from; i < last_dot;) {
    if (!Boundary(s, i)) {
      ++i;
      continue;
    }
    const string_view rest = s.substr(i);
    size_t prefix = 0;
    for (string_view p : {"call ", "then ", "recovery=", "Locale=", "LANG=", "LC_ALL=", "locale (", "panic at "}) {
      if (rest.starts_with(p)) {
        prefix = p.size();
        break;
      }
    }
    size_t units_end = i;
    if (prefix != 0) {
      if (size_t e = HostNameEnd(s, i + prefix, units_end); e != npos) {
        hit = {i, i + prefix, e};
        return true;
      }
    } else if (rest.starts_with("writing ") || rest.starts_with("reading ") || rest.starts_with("opening ")) {
      // Known files joined by " and ", as many as there are, then fewer.
      std::vector<size_t> ends = {i + 8};
      for (size_t q = i + 8;;) {
        const size_t k = KnownFileAt(s, q);
        if (k == 0 || s.compare(q + k, 5, " and ") != 0) break;
        q += k + 5;
        ends.push_back(q);
      }
      while (!ends.empty()) {
        const size_t name = ends.back();
        ends.pop_back();
        if (size_t e = HostNameEnd(s, name, units_end); e != npos) {
          hit = {i, name, e};
          return true;
        }
      }
    } else if (FoldClass(s, i, kLabelStart) != 0) {
      if (size_t e = HostNameEnd(s, i, units_end); e != npos) {
        hit = {i, i, e};
        return true;
      }
      i = std::max(i + 1, units_end);
      continue;
    }
    ++i;
  }
  return false;
}

bool AllOf(string_view s, const ByteSet& set) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!set[At(s, i)]) return false;
  }
  return true;
}

// Known files joined by " and ", the whole text.
bool KnownFiles(string_view s) {
  for (;;) {
    const size_t k = KnownFileAt(s, 0);
    if (k == 0) return false;
    s.remove_prefix(k);
    if (s.empty()) return true;
    if (!s.starts_with(" and ")) return false;
    s.remove_prefix(5);
  }
}

// The whole matches that stay: operation names after "call ", "then " and
// "recovery=", locale names, the program's own files.
bool IsPublicForm(string_view m) {
  for (string_view p : {"call ", "then ", "recovery="}) {
    if (m.starts_with(p)) {
      const string_view op = m.substr(p.size());
      return op == "network.check" || op == "settings.probe" || op == "proxy.route" || op == "proxy.select";
    }
  }
  for (string_view p : {"Locale=", "LANG=", "LC_ALL=", "locale ("}) {
    if (!m.starts_with(p)) continue;
    string_view name = m.substr(p.size());
    if (!name.ends_with(".UTF-8")) return false;
    name.remove_suffix(6);
    if (name == "C") return true;
    const size_t bar = name.find('_');
    if (bar == npos) return false;
    const string_view lang = name.substr(0, bar);
    const string_view land = name.substr(bar + 1);
    return lang.size() >= 2 && lang.size() <= 3 && land.size() >= 2 && land.size() <= 3 && AllOf(lang, kLetter) &&
           AllOf(land, kLetter);
  }
  for (string_view p : {"writing ", "reading ", "opening "}) {
    if (m.starts_with(p)) return KnownFiles(m.substr(p.size()));
  }
  if (m.starts_with("panic at main.cpp:")) {
    const string_view line = m.substr(18);
    return !line.empty() && AllOf(line, kDigit);
  }
  return false;
}

bool MayHoldIPv6(string_view s) {
  int colons = 0;
  for (size_t c = s.find(':'); c != npos; c = s.find(':', c + 1)) {
    if (++colons >= 6 || (c + 1 < s.size() && s[c + 1] == ':')) return true;
  }
  return false;
}

}  // namespace

// Whether the text has `least` hexadecimal digits in a row. Every such run
// covers one of the probes, least bytes apart; a probe on a digit measures
// its run.
bool HasHexRun(string_view s, size_t least) {
  for (size_t p = least - 1; p < s.size();) {
    if (!kHex[At(s, p)]) {
      p += least;
      continue;
    }
    size_t start = p;
    while (start > 0 && kHex[At(s, start - 1)]) --start;
    const size_t end = SkipRun(s, p, kHex);
    if (end - start >= least) return true;
    p = end + least;
  }
  return false;
}

bool MaskHosts(std::string& text, const std::set<std::string, std::less<>>& publicNames) {
  const string_view s(text);
  const size_t last_dot = LastDot(s, 0, s.size());
  if (last_dot == npos) return false;
  // As in ReplaceAll, the output is built in the buffer of the text a change
  // replaced before.
  thread_local std::string spare;
  std::string& out = spare;
  out.clear();
  size_t pos = 0;
  bool changed = false;
  HostHit hit;
  while (pos < s.size() && FindHost(s, pos, last_dot, hit)) {
    out.reserve(s.size() + 16);
    out.append(s.substr(pos, hit.start - pos));
    const string_view whole = s.substr(hit.start, hit.end - hit.start);
    bool keep = IsPublicForm(whole);
    if (!keep && !publicNames.empty()) {
      string_view name = s.substr(hit.name, hit.end - hit.name);
      if (name.ends_with('.')) name.remove_suffix(1);
      keep = publicNames.find(name) != publicNames.end();
    }
    if (keep) {
      out.append(whole);
    } else {
      out.append(s.substr(hit.start, hit.name - hit.start));
      out.append("[host]");
      changed = true;
    }
    pos = hit.end;
  }
  if (changed) {
    out.append(s.substr(pos));
    text.swap(out);
  }
  if (out.capacity() > (size_t{1} << 16)) std::string().swap(out);
  return changed;
}

bool MaskByRules(std::string& text) {
  Facts facts(text);
  bool changed = false;
  auto apply = [&](Finder find, string_view mask) {
    if (ReplaceAll(text, find, mask)) {
      facts.Add(mask);
      changed = true;
    }
  };
  if (facts.Has('\x1b') && ReplaceAll(text, FindEscape, "")) {
    facts = Facts(text);
    changed = true;
  }
  if (facts.Any(":=")) apply(FindHeaderLine, " [redacted]");
  if (facts.Has('-')) apply(FindKeyBlock, "[redacted key]");
  if (facts.Has(':')) apply(FindUrl, "[url]");
  if (facts.Any(":=") && facts.Any("zZ")) apply(FindAuthorizationValue, " [redacted]");
  if (facts.Any("bB") && facts.Any("\t\n\f\r ")) apply(FindAuthorization, "[redacted authorization]");
  if (facts.Any(":=")) apply(FindAssignment, "[redacted]");
  if (facts.Any("-_J") || (facts.Has('A') && facts.Has('I'))) apply(FindToken, "[redacted token]");
  if (facts.Has('-') || HasHexRun(text, 24)) {
    apply(FindDashedHex, "[redacted id]");
    apply(FindHexId, "[redacted id]");
  }
  if (facts.Has('`')) apply(FindQuotedPath, "`[home path]`");
  if (facts.Has(':')) apply(FindDrivePath, "[home path]");
  if (facts.Has('/')) apply(FindUnixPath, "[home path]");
  if (facts.Has('@')) apply(FindEmail, "[email]");
  if (facts.Has(':') && MayHoldIPv6(text)) apply(FindIPv6, "[ip]");
  if (facts.Has('.')) apply(FindIPv4, "[ip]");
  if (facts.Has(':')) apply(FindIpPort, "[ip]");
  return changed;
}

}  // namespace tolv::eventlog::scan
