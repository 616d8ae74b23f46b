/*
 * Lifts the soft limit on open files to the hard limit, which needs no privilege, and reports
 * which of the two system calls failed.
 */
#include "internal/foundation/platform/rlimit.h"

#include <sys/resource.h>

#include <cerrno>

namespace tolv::platform {

base::Error RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::SysErr("getrlimit", errno);
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return base::SysErr("setrlimit", errno);
  return {};
}

}  // namespace tolv::platform
