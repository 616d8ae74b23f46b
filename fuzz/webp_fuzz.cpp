// The WebP cleaner on arbitrary bytes (see image_clean_fuzz.h).
#include "fuzz/image_clean_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolv_fuzz::CheckCleaner(tolv::files::metaclean::detail::SanitizeWebP, data, size);
  return 0;
}
