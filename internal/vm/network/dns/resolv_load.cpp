// The two libresolv functions that read the host resolver's answers, loaded
// from the shared library at their first use instead of when the program
// starts: only the gateway's DNS server asks the host's resolver. When the
// library cannot be loaded, an answer does not parse and the name counts as
// unknown.
#include <arpa/nameser.h>

#include <cerrno>

#include "internal/foundation/platform/shared_library.h"

static constinit tolv::platform::LazySharedLibrary kLibresolv("libresolv.so.2");

extern "C" int ns_initparse(const unsigned char* msg, int len, ns_msg* handle) __THROW {
  using Fn = int (*)(const unsigned char*, int, ns_msg*);
  static const Fn real_fn = reinterpret_cast<Fn>(kLibresolv.Symbol("ns_initparse"));
  if (real_fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real_fn(msg, len, handle);
}

extern "C" int ns_parserr(ns_msg* handle, ns_sect section, int rrnum, ns_rr* rr) __THROW {
  using Fn = int (*)(ns_msg*, ns_sect, int, ns_rr*);
  static const Fn real_fn = reinterpret_cast<Fn>(kLibresolv.Symbol("ns_parserr"));
  if (real_fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real_fn(handle, section, rrnum, rr);
}
