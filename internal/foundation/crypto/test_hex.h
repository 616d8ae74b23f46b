// Hexadecimal helpers for the crypto tests' vectors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/text.h"

namespace tolv::crypto::testing {

// Each pair of digits makes one byte, the first as the high half. Letters must be lower case: "af"
// gives 0xaf.
inline std::vector<uint8_t> Unhex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return out;
}

// Views the bytes as characters in place, without a copy, because the encoder is given text.
inline std::string Hex(std::span<const uint8_t> bytes) {
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tolv::crypto::testing
