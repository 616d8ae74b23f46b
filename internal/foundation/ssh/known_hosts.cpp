/*
 * Scans known_hosts text line by line and returns the decoded key of the first unmarked line whose
 * host list has an entry equal to the wanted host. A hashed entry is tested by redoing the HMAC
 * with the salt stored in it, so HashKnownHost and the matcher have to build the digest the same
 * way. Between calls nothing is kept here; only the caller's stream moves forward.
 */
#include "internal/foundation/ssh/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/text.h"

namespace tolv::ssh {
namespace {

std::string HMACSHA1(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), out, &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

bool HostMatches(std::string_view entry, std::string_view host) {
  if (!entry.starts_with("|1|")) return entry == host;
  std::string_view rest = entry.substr(3);
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base::Base64Decode(rest.substr(0, bar), base::Base64Alphabet::Std);
  auto hash = base::Base64Decode(rest.substr(bar + 1), base::Base64Alphabet::Std);
  // HMACSHA1 returns an empty string on failure, which would equal an empty stored hash and so
  // match every host.
  if (!salt || !hash || hash->empty()) return false;
  return HMACSHA1(*salt, host) == *hash;
}

}  // namespace

std::string HashKnownHost(std::string_view host, std::string_view salt) {
  return "|1|" + base::Base64Encode(salt, base::Base64Alphabet::Std) + "|" +
         base::Base64Encode(HMACSHA1(salt, host), base::Base64Alphabet::Std);
}

std::optional<std::string> FindKnownHost(std::istream& in, std::string_view host,
                                         const std::function<void(std::string_view line)>& bad_line) {
  std::string line;
  while (true) {
    line.clear();
    bool too_long = false;
    char c;
    bool any = false;
    while (in.get(c)) {
      any = true;
      if (c == '\n') break;
      // Tested before appending, so a line of exactly kMaxKnownHostsLine characters still passes
      // and one character more ends the scan.
      if (line.size() >= kMaxKnownHostsLine) {
        too_long = true;
        break;
      }
      line += c;
    }
    if (too_long) return std::nullopt;
    // A last line without a newline has set any and is still parsed.
    if (!any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string_view> fields = base::AsciiFields(line);
    if (fields.empty() || fields[0].starts_with("#")) continue;
    bool marker = fields[0].starts_with("@");
    // Host list, type and key are fields 0, 1 and 2, or 1, 2 and 3 after a marker, which then
    // needs four fields.
    size_t first = marker ? 1 : 0;
    if (fields.size() < first + 3) {
      if (bad_line) bad_line(line);
      continue;
    }
    auto key = base::Base64Decode(fields[first + 2], base::Base64Alphabet::Std);
    if (!key || key->empty()) {
      if (bad_line) bad_line(line);
      continue;
    }
    // Skipped only after the key check, so a malformed marked line is still reported.
    if (marker) continue;
    std::string_view hosts = fields[first];
    bool match = false;
    size_t start = 0;
    while (start <= hosts.size() && !match) {
      size_t comma = hosts.find(',', start);
      std::string_view entry = hosts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      match = HostMatches(entry, host);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (match) return *key;
  }
}

}  // namespace tolv::ssh
