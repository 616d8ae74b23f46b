#include "internal/vm/config/util/strutil.h"

#include "internal/base/text.h"

namespace tolv::vm::config::strutil {

base::Result<std::string> FromUTF16leToString(std::string_view b) {
  bool big = false;
  size_t i = 0;
  if (b.size() >= 2) {
    auto b0 = static_cast<unsigned char>(b[0]), b1 = static_cast<unsigned char>(b[1]);
    if (b0 == 0xFF && b1 == 0xFE) i = 2;
    if (b0 == 0xFE && b1 == 0xFF) i = 2, big = true;
  }
  if ((b.size() - i) % 2 != 0) return base::Fail("utf16: odd number of bytes");
  auto unit = [&](size_t k) -> char32_t {
    auto lo = static_cast<unsigned char>(b[k]), hi = static_cast<unsigned char>(b[k + 1]);
    return big ? static_cast<char32_t>((lo << 8) | hi) : static_cast<char32_t>((hi << 8) | lo);
  };
  std::string out;
  for (; i < b.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= b.size()) return base::Fail("utf16: unpaired surrogate");
      char32_t v = unit(i + 2);
      if (v < 0xDC00 || v > 0xDFFF) return base::Fail("utf16: unpaired surrogate");
      u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return base::Fail("utf16: unpaired surrogate");
    }
    base::AppendRune(out, u);
  }
  return out;
}

}  // namespace tolv::vm::config::strutil
