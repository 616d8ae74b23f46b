// The MP3 cleaner and the ID3v2 text decoder on arbitrary bytes. With an
// ID3v2 tag a changed file keeps its length; without one only a 128-byte
// ID3v1 trailer may go. Decoded UTF-16 text is always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/media_fuzz.h"
#include "internal/files/metaclean/audio.h"

namespace {

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<uint8_t>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) return false;
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n]) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolv::files::metaclean;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto text = detail::ID3Text(input);
  if (text && !input.empty() && (input[0] == 1 || input[0] == 2) && !ValidUTF8(*text)) {
    std::fprintf(stderr, "UTF-16 text decoded to invalid UTF-8\n");
    std::abort();
  }
  const bool tagged = input.substr(0, 3) == "ID3";
  fuzzing::CheckCleaner(detail::SanitizeMP3, input,
                        tagged ? static_cast<int64_t>(size) : static_cast<int64_t>(size) - 128);
  return 0;
}
