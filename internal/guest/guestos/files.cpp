/*
 * Loops over the write and read system calls until the bytes are moved or an error comes,
 * repeating a call that a signal interrupted. WriteAll leaves fd open for its caller, while
 * ReadSmall opens and closes its own descriptor.
 */
#include "internal/guest/guestos/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolv::guest::guestos::detail {

base::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("write", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::string> ReadSmall(const std::string& path, int64_t max, bool nofollow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) return base::Fail(base::PathErr("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathErr("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Exactly max bytes still pass; one more fails with EFBIG.
    if (max >= 0 && static_cast<int64_t>(out.size()) > max) {
      ::close(fd);
      return base::Fail(base::PathErr("read", path, EFBIG));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace tolv::guest::guestos::detail
