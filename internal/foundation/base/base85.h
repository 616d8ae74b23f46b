// Base85 in the RFC 1924 alphabet, as Python's base64.b85encode writes it:
// each group of four bytes (big-endian) becomes five digits, a final group
// of n < 4 bytes is padded with zeros and written as its first n + 1 digits.
// Guest programs are carried to the guest's interpreter in this form.
#pragma once

#include <string>
#include <string_view>

namespace tolv::base {

std::string CliTransport85(std::string_view bytes);

}  // namespace tolv::base
