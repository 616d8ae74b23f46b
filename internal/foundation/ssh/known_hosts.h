// Reading OpenSSH known_hosts files: the key recorded for a host, from
// plain host entries and hashed ones ("|1|salt|hash", HMAC-SHA1 of the host
// under the salt). Lines with a marker (@revoked, @cert-authority) supply
// no key; patterns are compared as they are written, not expanded.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::ssh {

// The longest line read; a longer one ends the scan.
inline constexpr size_t kMaxKnownHostsLine = 64 * 1024;

// The key (wire form) of the first line that names host, or none. host is
// "name" for port 22 and "[name]:port" otherwise. Each line that does not
// parse goes to bad_line and the scan goes on.
std::optional<std::string> FindKnownHost(std::istream& in, std::string_view host,
                                         const std::function<void(std::string_view line)>& bad_line = {});

// The hashed form of host under salt: "|1|" base64(salt) "|" base64(hmac).
std::string HashKnownHost(std::string_view host, std::string_view salt);

}  // namespace tolv::ssh
