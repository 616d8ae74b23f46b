// The JPEG decoder on arbitrary bytes (see imaging_fuzz.h).
#include "fuzz/imaging_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolv_fuzz::CheckDecoder(tolv::imaging::detail::JPEGHeader, tolv::imaging::detail::JPEGDecode,
                          data, size);
  return 0;
}
