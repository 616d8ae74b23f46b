// The cleaner of TIFF files on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolv::files::metaclean;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzzing::CheckCleaner(detail::SanitizeTIFF, input, static_cast<int64_t>(size));
  return 0;
}
