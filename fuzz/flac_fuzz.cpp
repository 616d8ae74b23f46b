// The cleaner of FLAC files, cover pictures included on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolv::files::metaclean;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzzing::CheckCleaner(detail::SanitizeFLAC, input, -1);
  return 0;
}
