// The view proofs that tell the desktop window (and a remote desktop
// window) apart from any other page holding a session cookie. A proof is
// the lower-case hexadecimal SHA-256 of a fixed label followed by the
// controller token, so it changes with every start of the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolv::crypto {

std::string TrustedViewProof(std::string_view controller_token);
std::string RemoteDesktopProof(std::string_view controller_token);

// Whether a cookie value (the first cookie of its name, nullopt when the
// request has none) proves the expected value: empty or differently long
// values fail, equal lengths are compared in constant time.
bool ProofMatches(const std::optional<std::string>& cookie, std::string_view expected);

}  // namespace tolv::crypto
