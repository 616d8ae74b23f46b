/*
 * Reads and writes big-endian SSH wire values and converts key blobs to and from the text forms of
 * OpenSSH. WireReader moves through a borrowed view, and a failed read jumps to the end so that
 * later reads fail as well. Parsing a key line goes through Base64Decode and then KeyTypeOf, which
 * reads the first wire string of the blob and so ties the type in the text to the data.
 */
#include "internal/foundation/ssh/wire.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

#include "internal/foundation/base/text.h"

namespace tolv::ssh {

std::optional<uint32_t> WireReader::U32() {
  // pos_ never exceeds the size, so the subtraction cannot wrap. After a failure empty() is true
  // too, so success shows only in the returned value.
  if (data_.size() - pos_ < 4) {
    pos_ = data_.size();
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
  pos_ += 4;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::optional<uint64_t> WireReader::U64() {
  auto hi = U32();
  if (!hi) return std::nullopt;
  auto lo = U32();
  if (!lo) return std::nullopt;
  return (uint64_t{*hi} << 32) | *lo;
}

std::optional<std::string_view> WireReader::String() {
  auto n = U32();
  if (!n) return std::nullopt;
  // Compared with what is left instead of adding to pos_, so a huge length cannot overflow. A
  // length of 0 succeeds with an empty view.
  if (data_.size() - pos_ < *n) {
    pos_ = data_.size();
    return std::nullopt;
  }
  std::string_view s = data_.substr(pos_, *n);
  pos_ += *n;
  return s;
}

void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

std::string Base64Encode(std::string_view data) {
  // 4 bytes need 4 * ((4 + 2) / 3) = 8 characters. EVP_EncodeBlock also writes a NUL after them,
  // which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  static const base::Error bad = base::Error::New("ssh: invalid base64");
  if (text.size() % 4 != 0) return base::Fail(bad);
  // EVP_DecodeBlock itself skips white space at the ends, so it has to be refused beforehand.
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') {
      return base::Fail(bad);
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return base::Fail(bad);
  // EVP_DecodeBlock counts padding as data: drop one byte per '='.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  // '=' may stand only as the last one or two characters: "ab=c" has pad 0 and its '=' at 2 < 4,
  // "a===" has pad 2 and its first '=' at 1 < 2.
  if (text.find('=') < text.size() - pad) return base::Fail(bad);
  // "YQ==" decodes to n = 3 with pad 2, leaving the one byte "a".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string FingerprintSHA256(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  std::string b64 = Base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string KeyTypeOf(std::string_view blob) {
  WireReader r(blob);
  auto t = r.String();
  return t ? std::string(*t) : std::string();
}

base::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line) {
  static const base::Error bad = base::Error::New("ssh: malformed public key line");
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  line = base::Trim(line, " \t\r\n");
  if (line.find('\n') != std::string_view::npos) return base::Fail(bad);
  size_t sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) return base::Fail(bad);
  AuthorizedKey key;
  // The first word is taken as the type, so a line that starts with options is refused.
  key.type = std::string(line.substr(0, sp));
  line.remove_prefix(sp);
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  size_t end = line.find_first_of(" \t");
  std::string_view b64 = line.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view comment = line.substr(end);
    while (!comment.empty() && is_space(comment.front())) comment.remove_prefix(1);
    key.comment = std::string(comment);
  }
  auto blob = Base64Decode(b64);
  if (!blob || blob->empty()) return base::Fail(bad);
  if (KeyTypeOf(*blob) != key.type) return base::Fail(bad);
  key.blob = std::move(*blob);
  return key;
}

std::string AuthorizedKeyLine(std::string_view blob) {
  return KeyTypeOf(blob) + " " + Base64Encode(blob);
}

}  // namespace tolv::ssh
