#include "internal/desktopentry/local_protocol.h"

#include <openssl/sha.h>

#include <algorithm>

#include "internal/base/text.h"

namespace tolv::desktopentry {
namespace {

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string QuotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += base::Quote(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string LocalOwnerID(std::string_view token) {
  std::string data(kOwnerIDLabel);
  data.append(token);
  return Sha256Hex(data);
}

std::string LocalControllerStateID(std::string_view owner_id,
                                   const std::vector<std::string>& env_owners,
                                   std::string_view job_id, bool busy,
                                   std::vector<std::string> live_terminals) {
  std::sort(live_terminals.begin(), live_terminals.end());
  std::string data(owner_id);
  data.push_back('\0');
  data += QuotedList(env_owners);
  data.push_back('\0');
  data.append(job_id);
  data.push_back('\0');
  data += busy ? "true" : "false";
  data.push_back('\0');
  data += QuotedList(live_terminals);
  return Sha256Hex(data);
}

bool IsHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace tolv::desktopentry
