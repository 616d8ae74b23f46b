/*
 * Fills buffers from the kernel's random source, looping until the whole request is met.
 */
#include "internal/platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace tolv::platform {

base::Error RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("getrandom", errno);
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues behind them.
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

base::Result<uint32_t> RandomUint32() {
  uint32_t v = 0;
  if (auto err = RandomBytes(&v, sizeof v)) return base::Fail(err);
  return v;
}

}  // namespace tolv::platform
