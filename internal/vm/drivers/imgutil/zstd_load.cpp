// The libzstd functions the image reader calls for zstd-compressed qcow2
// clusters, loaded from the shared library at their first use instead of
// when the program starts: few images use that compression. When the
// library cannot be loaded, no decompression context is made,
// ZSTD_decompressStream gives an error code, ZSTD_isError says so and
// ZSTD_getErrorName tells why, so the cluster fails as a corrupt one would.
#include <zstd.h>

#include "internal/foundation/platform/shared_library.h"

static constinit tolv::platform::LazySharedLibrary kLibzstd("libzstd.so.1");

namespace {
// An error code as libzstd makes them (a negated small number).
constexpr size_t kUnavailable = static_cast<size_t>(-1);
}  // namespace

TOLV_LAZY_FUNCTION(kLibzstd, ZSTD_DCtx*, ZSTD_createDCtx, nullptr, (void), ())
TOLV_LAZY_FUNCTION(kLibzstd, size_t, ZSTD_freeDCtx, 0, (ZSTD_DCtx * dctx), (dctx))
TOLV_LAZY_FUNCTION(kLibzstd, size_t, ZSTD_decompressStream, kUnavailable,
                   (ZSTD_DStream * zds, ZSTD_outBuffer* output, ZSTD_inBuffer* input),
                   (zds, output, input))
TOLV_LAZY_FUNCTION(kLibzstd, unsigned, ZSTD_isError, 1u, (size_t code), (code))

extern "C" const char* ZSTD_getErrorName(size_t code) {
  using Fn = const char* (*)(size_t);
  static const Fn real_fn = reinterpret_cast<Fn>(kLibzstd.Symbol("ZSTD_getErrorName"));
  if (real_fn == nullptr) {
    const char* why = kLibzstd.error();
    return why[0] == '\0' ? "libzstd lacks ZSTD_getErrorName" : why;
  }
  return real_fn(code);
}
