/*
 * Turns URL text into a URL value and back, and builds the host, path and query helpers from the
 * same character classes. Parse cuts the text in a fixed order (fragment, scheme, query, then
 * authority and path) so that a delimiter inside a later part is not taken for one of an earlier
 * part. It stores decoded parts, except for the query, which stays raw until ParseQuery reads it.
 * SetPath fills path and raw_path together, for Parse as well as for ResolveReference, and
 * EscapedPath picks between the two when a URL is written. Hosts of special schemes pass through
 * CanonicalHost, so comparing the stored host strings is enough for SameOrigin.
 */
#include "internal/foundation/url/url.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/foundation/base/text.h"

namespace tolv::url {
namespace {

// Upper case matters to SetPath: it compares the output of PathEscape with the raw path, so
// "/%c3%a9" counts as written differently from "/%C3%A9" and is kept in raw_path.
constexpr std::string_view kHex = "0123456789ABCDEF";


// The argument is an unsigned char because std::isalnum is undefined for negative values, which
// bytes from 0x80 up would be as a signed char.
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// The high four bits come first: '/' is 0x2F, so kHex[2] and kHex[15] give "%2F".
void AppendEscaped(std::string* out, unsigned char c) {
  *out += '%';
  *out += kHex[c >> 4];
  *out += kHex[c & 15];
}

// Escapes every byte for which keep() is false.
template <class Keep>
std::string EscapeWith(std::string_view s, Keep keep) {
  std::string out;
  // Reserves for the case that nothing is escaped; each escaped byte adds two more and may make
  // the string grow.
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

// Leaves out '/' and '?', so a caller that wants to keep them has to add them in its own
// predicate.
bool PathChar(unsigned char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@'; }

// Escapes ':' and '@' because they separate the user, the password and the host: a password
// "a:b@c" is written "a%3Ab%40c" and splits the same way when parsed again.
std::string EscapeUserInfo(std::string_view s) {
  return EscapeWith(s, [](unsigned char c) {
    return IsUnreserved(c) || (IsSubDelim(c) && c != '&' && c != '+' && c != '=' && c != ';');
  });
}

std::string EscapeFragment(std::string_view s) {
  return EscapeWith(s, [](unsigned char c) { return PathChar(c) || c == '/' || c == '?'; });
}

// True when s is made of allowed characters and well-formed %XX escapes.
template <class Allowed>
bool ValidEncoded(std::string_view s, Allowed allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // The size test comes first so that neither digit is read past the end: in "a%4" the '%' is
      // at 1, and 1 + 2 >= 3 fails the check.
      if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0) return false;
      // Steps over the two digits, so that the allowed() predicate does not see them; the loop's
      // own increment passes the '%'.
      i += 2;
      continue;
    }
    if (!allowed(c)) return false;
  }
  return true;
}

base::Error ParseError(std::string_view text, std::string why) {
  return base::Error::New("parse " + std::string(text) + ": " + why);
}

bool ValidPort(std::string_view port) {
  // At most five digits keep n at 99999 or below, so the int cannot overflow before the range
  // test.
  if (port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 65535;
}

bool ValidIPv6(std::string_view host) {
  std::string h(host);
  // A zone ("fe80::1%25eth0") is not part of the address.
  if (size_t pct = h.find('%'); pct != std::string::npos) h.resize(pct);
  // inet_pton takes the full textual IPv6 form alone, without brackets or port, which is why Parse
  // removes those first.
  in6_addr a{};
  return ::inet_pton(AF_INET6, h.c_str(), &a) == 1;
}

// Removes "." and ".." segments (RFC 3986 section 5.2.4).
std::string RemoveDotSegments(std::string_view path) {
  // Works as a stack of the segments kept so far. The views point into path, which has to outlive
  // the loop and the joining below.
  std::vector<std::string_view> out;
  bool trailing = false;
  size_t i = 0;
  bool absolute = !path.empty() && path.front() == '/';
  if (absolute) i = 1;
  // Uses <= so that the empty segment after a final '/' is seen too: "/a/" gives "a" and "", which
  // join to "/a/" again. With < the closing slash would be lost.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    bool last = slash == path.size();
    if (seg == ".") {
      // A dot segment at the very end names a directory, so the result has to end with '/': "/a/."
      // becomes "/a/".
      trailing = last;
    } else if (seg == "..") {
      // A ".." above the root is dropped: "/../a" becomes "/a". Otherwise it takes away the
      // segment before it, an empty one included, so "/a//../b" becomes "/a/b".
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    i = slash + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  // For "/a/b/.." the stack holds only "a" and the join gives "/a", to which this adds the slash.
  // The test of back() keeps "/.." at "/" instead of "//".
  if (trailing && (result.empty() || result.back() != '/')) result += '/';
  return result;
}

// Sets path and raw_path from an escaped path; on an error both keep their old values. Three
// cases: "/a%20b" is the default escaping, so raw_path stays empty; "/a%2Fb" decodes to "/a/b",
// which would be written differently, so raw_path keeps it; "/a b" also differs but is not valid
// as written, so raw_path is cleared and output uses "/a%20b".
base::Error SetPath(URL* u, std::string_view raw) {
  if (!ValidEncoded(raw, [](unsigned char c) { return PathChar(c) || c == '/'; })) {
    // Bytes browsers send unescaped (non-ASCII, quotes) are accepted and
    // escaped on output; only broken escapes fail.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' &&
          (i + 2 >= raw.size() || base::HexDigitValue(raw[i + 1]) < 0 || base::HexDigitValue(raw[i + 2]) < 0)) {
        return base::Error::New("invalid URL escape " + std::string(raw.substr(i, 3)));
      }
    }
  }
  auto decoded = Unescape(raw);
  if (!decoded) return decoded.error();
  u->path = std::move(*decoded);
  u->raw_path = PathEscape(u->path) == raw ? std::string() : std::string(raw);
  // raw_path is written out verbatim by EscapedPath, so it may hold nothing but allowed characters
  // and whole escapes.
  if (!u->raw_path.empty() &&
      !ValidEncoded(u->raw_path, [](unsigned char c) { return PathChar(c) || c == '/'; })) {
    u->raw_path.clear();
  }
  return {};
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Code points a domain may not hold once in ASCII form.
bool ForbiddenDomainByte(unsigned char c) {
  return c <= 0x20 || c == 0x7f ||
         std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Returns at least one part, also for an empty string, so callers may use back() without a test. A
// final dot yields an empty last part: "a.b." gives "a", "b" and "".
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, octal with a leading "0", or hex
// with "0x"; nullopt when it is not a number at all.
std::optional<uint64_t> IPv4Number(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && (part.substr(0, 2) == "0x" || part.substr(0, 2) == "0X")) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part.front() == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  // Reached after a prefix was removed, or for a part empty from the start; ParseIPv4 sorts out
  // the latter before the call.
  if (part.empty()) return 0;  // "0x" alone is zero
  uint64_t n = 0;
  for (char c : part) {
    int d = base::HexDigitValue(c);
    // HexDigitValue accepts hex digits for every base, so the base is checked here: "08" fails
    // because 8 is no octal digit.
    if (d < 0 || d >= base) return std::nullopt;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (n > 0xffffffffULL * 256) n = 0xffffffffULL * 256;  // stays too large, never wraps
  }
  return n;
}

// Whether a domain is to be read as an IPv4 address: its last label (a
// final empty one left aside) is a number in one of the forms above.
bool EndsInNumber(std::string_view domain) {
  std::vector<std::string_view> parts = SplitDots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return IPv4Number(last).has_value() && last.size() >= 2 &&
         (last.substr(0, 2) == "0x" || last.substr(0, 2) == "0X");
}

// The dotted form of an IPv4 address written as up to four numbers, the
// last one filling the bytes the others leave ("127.1", "0x7f.1",
// "2130706433").
base::Result<std::string> ParseIPv4(std::string_view domain) {
  std::vector<std::string_view> parts = SplitDots(domain);
  // One final dot is allowed, as in "127.0.0.1."; the empty part it leaves must go before the
  // parts are counted.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return base::Fail("invalid IPv4 address: too many parts");
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = part.empty() ? std::nullopt : IPv4Number(part);
    if (!n) return base::Fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return base::Fail("invalid IPv4 address: part out of range");
  }
  // The last number fills 5 - n bytes when there are n numbers: one number may reach 2^32 - 1, the
  // second of two 2^24 - 1, the fourth of four 255. The limit on the number of parts above keeps
  // the shift between 8 and 32.
  const uint64_t last_limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return base::Fail("invalid IPv4 address: out of range");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// A domain in its ASCII form: UTS #46 processing (non-transitional, so "ß"
// stays itself) with NFC, as browsers do; "xn--" labels must decode. A name
// of plain ASCII without such a label only changes case.
base::Result<std::string> DomainToASCII(std::string_view domain) {
  // Lower cased before the label test, so that "XN--" is recognised as well. The labels are views
  // into this string.
  std::string lower = base::AsciiLower(domain);
  bool punycode = false;
  for (std::string_view label : SplitDots(lower)) {
    if (label.starts_with("xn--")) punycode = true;
  }
  // Plain names return here without a call to libidn2, so they do not cause the library to be
  // loaded.
  if (IsASCII(lower) && !punycode) return lower;
  char* out = nullptr;
  int rc =
      idn2_to_ascii_8z(std::string(domain).c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    if (out != nullptr) idn2_free(out);
    return base::Fail(std::string("invalid international domain name: ") + idn2_strerror(rc));
  }
  // Copies the result before the buffer goes back through idn2_free, since libidn2 allocated it.
  std::string ascii = base::AsciiLower(out);
  idn2_free(out);
  return ascii;
}

// The host of a special-scheme URL as browsers keep it: the ASCII form of a
// domain, or the dotted form of an IPv4 address in any spelling.
base::Result<std::string> CanonicalHost(std::string_view decoded) {
  // The order of steps matters: the conversion can map other characters to ASCII ones, such as
  // full-width digits to "0" to "9", so both the forbidden characters and the number test have to
  // look at the converted name.
  auto ascii = DomainToASCII(decoded);
  if (!ascii) return ascii;
  if (ascii->empty()) return base::Fail("empty host");
  for (unsigned char c : *ascii) {
    if (ForbiddenDomainByte(c)) return base::Fail("invalid character in host name");
  }
  // Once the last label is a number there is no way back to a domain name: "example.1" fails the
  // parse because "example" is not a number.
  if (EndsInNumber(*ascii)) return ParseIPv4(*ascii);
  return ascii;
}
}  // namespace

std::string PathEscape(std::string_view s) {
  return EscapeWith(s, [](unsigned char c) { return PathChar(c) || c == '/'; });
}

base::Result<std::string> FileURI(std::string_view absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') {
    return base::Fail("file URI: path is not absolute");
  }
  if (absolute_path.find('\0') != std::string_view::npos) {
    return base::Fail("file URI: path holds a NUL byte");
  }
  return "file://" + PathEscape(absolute_path);
}

std::string PathSegmentEscape(std::string_view s) {
  // '/' and '?' are outside PathChar already, so only the two extra characters have to be named.
  return EscapeWith(s, [](unsigned char c) { return PathChar(c) && c != ';' && c != ','; });
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". The result may hold any byte, NUL
// and '/' included; a caller for which that matters has to check the decoded text, as Parse does
// for hosts.
base::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0) {
        return base::Fail("invalid URL escape " + std::string(s.substr(i, 3)));
      }
      // Joins the two digits into a byte: "%4a" is 4 * 16 + 10 = 74, the letter "J".
      out += static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

int DefaultPort(std::string_view scheme) {
  std::string s = base::AsciiLower(scheme);
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  return 0;
}

// The host must come without brackets, as URL::host and SplitHostPort give it; one already
// bracketed would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  out += ':';
  out += port;
  return out;
}

// Checks the shape only: the host may be empty (":8080") and the port may be empty or not a
// number. Neither is decoded or lower cased.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string why) {
    return base::Fail("address " + std::string(hostport) + ": " + why);
  };
  // The last colon is the separator. An IPv6 address without brackets such as "::1" then still has
  // a colon in its host part and is refused below, as it could not be told from an address with a
  // port.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = hostport.substr(0, colon);
  std::string_view port = hostport.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  return std::make_pair(std::string(host), std::string(port));
}

// Compares exactly, so the scheme has to be in lower case, as ParseScheme returns it.
bool SpecialScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

base::Result<std::string> ParseScheme(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return base::Fail("missing protocol scheme");
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Tests the first character for a letter alone, so "1a:" fails while "a1:" passes. A '/'
    // before the colon fails here too, which refuses "/a:b".
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return base::Fail("first path segment in URL cannot contain colon");
  }
  return base::AsciiLower(text.substr(0, colon));
}

base::Result<URL> Parse(std::string_view text) {
  // Checked on the whole text before anything is cut or decoded, so a raw line break or tab is
  // refused in every part of the URL.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return base::Fail(ParseError(text, "invalid control character in URL"));
  }
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag) return base::Fail(ParseError(text, frag.error().message()));
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  auto scheme = ParseScheme(rest);
  if (!scheme) return base::Fail(ParseError(text, scheme.error().message()));
  u.scheme = std::move(*scheme);
  // Lower casing does not change the length of the scheme, so its size plus one for the colon is
  // the offset in the text as written.
  rest = rest.substr(u.scheme.size() + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//")
    return base::Fail(ParseError(text, "not an absolute URL with a host"));
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  // User info.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    // Taken up to the last '@'. A raw '@' left inside the user info is not an allowed character,
    // so "u@v@h" fails, while "u%40v@h" has the user "u@v".
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (!ValidEncoded(
            info, [](unsigned char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; })) {
      return base::Fail(ParseError(text, "net/url: invalid userinfo"));
    }
    u.has_user = true;
    // The first colon ends the user name and later ones belong to the password: "u:p:q" gives "u"
    // and "p:q". Splitting before decoding lets a user name hold "%3A".
    size_t pc = info.find(':');
    auto user = Unescape(info.substr(0, pc));
    if (!user) return base::Fail(ParseError(text, user.error().message()));
    u.user = std::move(*user);
    if (pc != std::string_view::npos) {
      auto pass = Unescape(info.substr(pc + 1));
      if (!pass) return base::Fail(ParseError(text, pass.error().message()));
      u.password = std::move(*pass);
      // Kept apart from the password itself, so that "u:@h" with an empty password is written back
      // with its colon.
      u.has_password = true;
    }
  }

  // Host and port.
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // Brackets are handled first because the colons inside them do not introduce a port.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return base::Fail(ParseError(text, "missing ']' in host"));
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!ValidIPv6(host)) return base::Fail(ParseError(text, "invalid IPv6 host"));
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail(ParseError(text, "invalid port after host"));
      port = after.substr(1);
      has_port = true;
    }
    u.host = base::AsciiLower(host);
    // A zone is written with an escaped percent sign in a URL but stored with a plain one:
    // "fe80::1%25eth0" becomes "fe80::1%eth0".
    if (size_t pct = u.host.find("%25"); pct != std::string::npos) u.host.replace(pct, 3, "%");
  } else {
    // In an IPv6 address without brackets a colon remains in host after this cut, and the
    // character check below refuses it.
    if (size_t c = host.rfind(':'); c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
      has_port = true;
    }
    const bool special = SpecialScheme(u.scheme);
    // Special schemes take a host of any script (turned into its ASCII form
    // below); others only the characters a host may hold as written.
    if (!ValidEncoded(host, [special](unsigned char c) {
          return IsUnreserved(c) || IsSubDelim(c) || (special && c >= 0x80);
        })) {
      return base::Fail(ParseError(text, "invalid character in host name"));
    }
    auto decoded = Unescape(host);
    if (!decoded) return base::Fail(ParseError(text, decoded.error().message()));
    // A second check, since decoding can bring in delimiters the first could not see: "a%2Fb"
    // passes as a well-formed escape but decodes to "a/b". With them stored, String would write a
    // URL with another host.
    for (unsigned char c : *decoded) {
      if (c <= ' ' || c == 0x7f ||
          std::string_view("/?#@[]:\\%").find(static_cast<char>(c)) != std::string_view::npos) {
        return base::Fail(ParseError(text, "invalid character in host name"));
      }
    }
    // An empty host skips the conversion and is reported as "missing host" further down, the same
    // for every scheme.
    if (special && !decoded->empty()) {
      auto canonical = CanonicalHost(*decoded);
      if (!canonical) return base::Fail(ParseError(text, canonical.error().message()));
      u.host = std::move(*canonical);
    } else {
      u.host = base::AsciiLower(*decoded);
    }
  }
  if (has_port && !ValidPort(port)) {
    return base::Fail(ParseError(text, "invalid port \":" + std::string(port) + "\" after host"));
  }
  u.port = std::string(port);
  if (u.host.empty()) return base::Fail(ParseError(text, "missing host"));
  if (base::Error err = SetPath(&u, path)) return base::Fail(ParseError(text, err.message()));
  return u;
}

std::string URL::Host() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

// std::stoi throws on text that is no number. Parse lets through at most five digits, so code that
// sets port by hand has to keep to digits as well.
int URL::Port() const {
  if (!port.empty()) return std::stoi(port);
  return DefaultPort(scheme);
}

// Goes through the number, so a port written "0443" comes out as "443", whereas Host keeps it as
// written. A scheme without a default port gives port 0.
std::string URL::HostPort() const { return JoinHostPort(host, std::to_string(Port())); }

// An empty path comes back empty; RequestURI puts in the "/" itself and ResolveReference does so
// for its base.
std::string URL::EscapedPath() const {
  if (!raw_path.empty()) return raw_path;
  return PathEscape(path);
}

std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (!raw_query.empty() || force_query) out += "?" + raw_query;
  return out;
}

std::string URL::Origin() const {
  std::string out =
      scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (!port.empty() && Port() != DefaultPort(scheme)) out += ":" + port;
  return out;
}

std::string URL::String() const {
  std::string out = scheme + "://";
  if (has_user) {
    out += EscapeUserInfo(user);
    if (has_password) out += ":" + EscapeUserInfo(password);
    out += "@";
  }
  out += Host();
  std::string p = EscapedPath();
  // A URL from Parse has an empty path or one that begins with '/'. This covers a path set by
  // hand, which would otherwise run into the host or port.
  if (!p.empty() && p.front() != '/') out += '/';
  out += p;
  if (!raw_query.empty() || force_query) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapeFragment(fragment);
  return out;
}

URL Normalize(URL u) {
  if (DefaultPort(u.scheme) == 0) return u;
  if (!u.port.empty() && u.Port() == DefaultPort(u.scheme)) u.port.clear();
  if (u.path.empty() && u.raw_path.empty()) u.path = "/";
  return u;
}

std::string URL::Redacted() const {
  URL copy = *this;
  if (copy.has_password) copy.password = "xxxxx";
  return copy.String();
}

base::Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  // A colon marks a scheme only when it comes before any '/', '?' or '#': "a/b:c" is a relative
  // path. An absolute reference goes to Parse and takes nothing from base.
  if (size_t colon = ref.find(':'); colon != std::string_view::npos) {
    size_t first_special = ref.find_first_of("/?#");
    if (first_special == std::string_view::npos || colon < first_special) return Parse(ref);
  }
  if (ref.substr(0, 2) == "//") return Parse(base.scheme + ":" + std::string(ref));
  // Starts from a copy, so scheme, user info, host and port carry over. An empty reference gives
  // base without its fragment.
  URL u = base;
  u.fragment.clear();
  std::string_view rest = ref;
  std::string fragment;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag) return base::Fail(frag.error());
    fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  // The optional tells no query from an empty one: without '?' the reference "" keeps the query of
  // base, while "?" replaces it with an empty one and sets force_query.
  std::optional<std::string> query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.empty()) {
    std::string merged;
    if (rest.front() == '/') {
      merged = std::string(rest);
    } else {
      // Merges the escaped form, so that a "%2F" in base is not taken for a separator.
      std::string bp = base.EscapedPath();
      if (bp.empty()) bp = "/";
      // Replaces what follows the last '/': base "/a/b/c" with "../d" gives "/a/b/../d", which
      // RemoveDotSegments turns into "/a/d".
      merged = bp.substr(0, bp.rfind('/') + 1) + std::string(rest);
    }
    if (base::Error err = SetPath(&u, RemoveDotSegments(merged))) return base::Fail(err);
    // A reference with a path does not inherit the query of base, even when it has none itself.
    u.raw_query = query.value_or("");
    u.force_query = query && query->empty();
  } else if (query) {
    u.raw_query = *query;
    u.force_query = query->empty();
  }
  u.fragment = std::move(fragment);
  return u;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::string h = base::AsciiLower(host);
  // ".localhost" has 10 characters, so the size test asks for at least one more in front of it.
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  // inet_aton stops at white space and accepts what came before; such a
  // host is not an address at all.
  if (h.find_first_of(" \t\r\n\v\f") != std::string::npos) return false;
  in_addr v4{};
  // inet_aton stores the address in network byte order; after ntohl the first byte is on top.
  // "2130706433" is 0x7F000001, and 0x7F is 127.
  if (h.find(':') == std::string::npos && ::inet_aton(h.c_str(), &v4) != 0) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

bool SameOrigin(const URL& a, const URL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.Port() == b.Port();
}

// Repeated names are all kept. A name without '=' gets an empty value, and only the first '='
// splits: "a=b=c" is "a" with "b=c".
base::Result<Values> ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Looks at the raw text, so an escaped "%3B" is still accepted as part of a name or value.
    if (pair.find(';') != std::string_view::npos) {
      return base::Fail("invalid semicolon separator in query");
    }
    size_t eq = pair.find('=');
    // Splits before decoding, so that "%26" and "%3D" stay data and do not act as separators.
    auto key = Unescape(pair.substr(0, eq), true);
    if (!key) return base::Fail(key.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = Unescape(pair.substr(eq + 1), true);
      if (!v) return base::Fail(v.error());
      value = std::move(*v);
    }
    out.emplace_back(std::move(*key), std::move(value));
  }
  return out;
}

// Parses the whole query first, so a bad escape in a later pair hides earlier ones: "a=1&b=%zz"
// gives "" for "a".
std::string QueryValue(std::string_view raw, std::string_view name) {
  auto values = ParseQuery(raw);
  if (!values) return "";
  for (const auto& [k, v] : *values) {
    if (k == name) return v;
  }
  return "";
}

// Takes its argument by value because it sorts it. The order is that of the decoded names, and the
// values of a repeated name keep their order.
std::string EncodeQuery(Values values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    // Each pair writes at least its '=', so out is empty only before the first pair, even when
    // that pair has an empty name.
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace tolv::url
