/*
 * Converts between name and value pairs and the form-encoded text used in query strings and form
 * posts. Both directions keep the order of the pairs and any repeated names. Encoding works byte
 * by byte, and decoding accepts malformed input instead of failing.
 */
#include "shell/src/captcha/form.h"

#include "internal/foundation/base/text.h"

namespace tolv::shell {

namespace {

// Fixed ASCII ranges keep the result independent of the locale. '~' is not in the set and becomes
// %7E.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

void Encode(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes must be unsigned, or those above 0x7F would give negative indexes into kHex. 0xE4
  // splits into 14 and 4 and is written %E4.
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}


std::string Decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && base::HexDigitValue(s[i + 1]) >= 0 && base::HexDigitValue(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Repair waits until all bytes are together, because one character may span several escapes, as
  // in "%C3%A9".
  return base::ToValidUTF8(bytes);
}

}  // namespace

std::string FormEncode(const FormPairs& pairs) {
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.push_back('&');
    // Names and values are escaped separately, so the '=' and '&' added here are the only bare
    // ones: {"a b", "c&d"} gives "a+b=c%26d".
    Encode(out, pairs[i].first);
    out.push_back('=');
    Encode(out, pairs[i].second);
  }
  return out;
}

FormPairs FormDecode(std::string_view text) {
  FormPairs pairs;
  size_t start = 0;
  // The start may equal the size after a final '&'; substr then gives an empty piece, which is
  // skipped, and the loop ends.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view piece =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      // The split is at the first '=', so "a=1&&b=x=y&c" gives a with "1", b with "x=y" and c with
      // an empty value.
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(Decode(name), Decode(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

}  // namespace tolv::shell
