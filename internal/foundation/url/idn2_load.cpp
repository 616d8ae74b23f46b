// The libidn2 functions the host name rules call, loaded from the shared
// library at their first use instead of when the program starts: only an
// international or punycode host name needs them, and every start of every
// program would otherwise map libidn2 and libunistring. When the library
// cannot be loaded, a conversion fails with IDN2_MALLOC and idn2_strerror
// tells why, so that the name is refused as any other invalid one.
#include <idn2.h>

#include "internal/foundation/platform/shared_library.h"

static constinit tolv::platform::LazySharedLibrary kLibidn2("libidn2.so.0");

extern "C" int idn2_to_ascii_8z(const char* input, char** output, int flags) {
  using Fn = int (*)(const char*, char**, int);
  static const Fn real_fn = reinterpret_cast<Fn>(kLibidn2.Symbol("idn2_to_ascii_8z"));
  if (real_fn == nullptr) {
    if (output != nullptr) *output = nullptr;
    return IDN2_MALLOC;
  }
  return real_fn(input, output, flags);
}

extern "C" const char* idn2_strerror(int rc) {
  using Fn = const char* (*)(int);
  static const Fn real_fn = reinterpret_cast<Fn>(kLibidn2.Symbol("idn2_strerror"));
  if (real_fn == nullptr) {
    const char* why = kLibidn2.error();
    return why[0] == '\0' ? "libidn2 lacks idn2_strerror" : why;
  }
  return real_fn(rc);
}

TOLV_LAZY_VOID_FUNCTION(kLibidn2, idn2_free, (void* ptr), (ptr))
