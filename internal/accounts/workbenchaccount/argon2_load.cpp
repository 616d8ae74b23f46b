// The libargon2 functions the password keys call, loaded from the shared
// library at their first use instead of when the program starts: only
// setting, checking or changing a password needs them. When the library
// cannot be loaded, argon2_ctx fails with ARGON2_MEMORY_ALLOCATION_ERROR
// and argon2_error_message tells why, so the caller reports it as any other
// failure of the hash.
#include <argon2.h>

#include "internal/foundation/platform/shared_library.h"

static constinit tolv::platform::LazySharedLibrary kLibargon2("libargon2.so.1");

TOLV_LAZY_FUNCTION(kLibargon2, int, argon2_ctx, ARGON2_MEMORY_ALLOCATION_ERROR,
                   (argon2_context * context, argon2_type type), (context, type))

extern "C" const char* argon2_error_message(int error_code) {
  using Fn = const char* (*)(int);
  static const Fn real_fn = reinterpret_cast<Fn>(kLibargon2.Symbol("argon2_error_message"));
  if (real_fn == nullptr) {
    const char* why = kLibargon2.error();
    return why[0] == '\0' ? "libargon2 lacks argon2_error_message" : why;
  }
  return real_fn(error_code);
}
