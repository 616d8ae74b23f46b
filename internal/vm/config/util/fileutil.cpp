#include "internal/vm/config/util/fileutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/fd.h"

namespace tolv::vm::config::fileutil {

base::Result<std::string> ReadFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathErr("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErr("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tolv::vm::config::fileutil
