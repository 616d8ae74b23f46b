/*
 * Converts bytes to base64 text and back, in the standard and the URL alphabet, with or without
 * padding. Decoding first counts the characters and the padding, then shifts six bits in per
 * character and takes a byte out whenever eight are there. The strict form runs the ordinary
 * standard decode and afterwards looks at the last character, so it accepts only part of what the
 * ordinary one accepts.
 */
#include "internal/foundation/base/base64.h"

namespace tolv::base {

namespace {

bool Url(Base64Alphabet a) { return a == Base64Alphabet::URL || a == Base64Alphabet::RawURL; }
bool Padded(Base64Alphabet a) { return a == Base64Alphabet::Std || a == Base64Alphabet::URL; }

int Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  const bool url = Url(alphabet);
  const bool padded = Padded(alphabet);
  // Line breaks are skipped where they stand: the text, which may encode a
  // secret, is never copied.
  auto line_break = [](char c) { return c == '\r' || c == '\n'; };
  size_t count = 0;
  for (char c : text)
    if (!line_break(c)) ++count;
  size_t pad = 0;
  if (padded) {
    if (count % 4 != 0) return Fail("illegal base64 data");
    // At most two '=' count as padding, also with line breaks between them. A third stays in the
    // body, where Value rejects it.
    for (size_t i = text.size(); pad < 2 && i > 0; --i) {
      if (line_break(text[i - 1])) continue;
      if (text[i - 1] != '=') break;
      ++pad;
    }
  }
  const size_t body = count - pad;
  // One character left over carries six bits, too few for a byte.
  if (!padded && body % 4 == 1) return Fail("illegal base64 data");
  if (padded && pad > 0 && (body % 4) + pad != 4) return Fail("illegal base64 data");
  std::string out;
  out.reserve(body * 3 / 4 + 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t taken = 0;
  for (size_t i = 0; i < text.size() && taken < body; ++i) {
    const char c = text[i];
    if (line_break(c)) continue;
    ++taken;
    int v = Value(c, url);
    if (v < 0) return Fail("illegal base64 data");
    // Old bits may run off the top of acc, as fewer than eight unread ones are ever left. For
    // "TQ==", 19 and 16 give 1232 with 12 bits; shifted right by 4 that is 77, "M", and the last
    // four bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
  const char* table = Url(alphabet)
                          ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact with padding, an upper bound without: 4 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte left gives two characters and two '=', two bytes give three and one; the raw
  // alphabets leave the '=' out.
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    if (rest == 2) out += table[(v >> 6) & 63];
    if (Padded(alphabet)) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

Result<std::string> Base64DecodeStrict(std::string_view text) {
  auto out = Base64Decode(text, Base64Alphabet::Std);
  if (!out) return out;
  size_t end = text.size();
  int pad = 0;
  while (end > 0) {
    const char c = text[end - 1];
    if (c == '\r' || c == '\n') {
      --end;
    } else if (c == '=') {
      ++pad;
      --end;
    } else {
      break;
    }
  }
  // Without padding the last character is fully used, so there are no spare bits to check.
  if (pad == 0 || end == 0) return out;
  const char last = text[end - 1];
  int value = -1;
  if (last >= 'A' && last <= 'Z') value = last - 'A';
  if (last >= 'a' && last <= 'z') value = last - 'a' + 26;
  if (last >= '0' && last <= '9') value = last - '0' + 52;
  if (last == '+') value = 62;
  if (last == '/') value = 63;
  // With two '=' the last character carries 2 data bits and 4 spare ones, with one '=' 4 and 2.
  // "TR==" decodes to "M" in the ordinary form but fails here, since 17 & 0x0F is 1.
  const int spare = pad == 2 ? 0x0F : 0x03;
  if (value < 0 || (value & spare) != 0) return Fail(std::string("illegal base64 data: spare bits"));
  return out;
}

}  // namespace tolv::base
