// The host command line's proof: what a command line started by this
// service shows to be its own (X-Tolv-Host-CLI-Proof), derived from the
// controller token.
#pragma once

#include <string>

namespace tolv::terminals {

// SHA-256 of the fixed label followed by the token, as 64 lower-case
// hexadecimal digits.
std::string HostCLIProof(const std::string& token);

}  // namespace tolv::terminals
