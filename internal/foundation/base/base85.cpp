#include "internal/foundation/base/base85.h"

#include <cstdint>

namespace tolv::base {

namespace {
constexpr char kAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";
}  // namespace

std::string CliTransport85(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 3) / 4 * 5);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    const size_t n = bytes.size() - i < 4 ? bytes.size() - i : 4;
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k)
      word = (word << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    char digits[5];
    for (int k = 4; k >= 0; --k) {
      digits[k] = kAlphabet[word % 85];
      word /= 85;
    }
    out.append(digits, n + 1);
  }
  return out;
}

}  // namespace tolv::base
