/*
 * Implements closing for the descriptor owner, and read and write loops that carry on after short
 * transfers and signals. The path given to the loops only names the file in errors.
 */
#include "internal/foundation/platform/fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolv::platform {

void UniqueFd::reset(int fd) noexcept {
  // Resetting to the descriptor already held must not close it, or the object would own a dead
  // number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

base::Error UniqueFd::Close() {
  int fd = release();
  if (fd < 0) return {};
  // Linux releases the descriptor even when close reports an error, so the
  // call is never repeated.
  if (::close(fd) != 0 && errno != EINTR) return base::SysErr("close", errno);
  return {};
}

base::Error WriteFull(int fd, const void* data, size_t n, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::PathErr("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

base::Result<std::string> ReadFull(int fd, int64_t limit, const std::string& path) {
  std::string out;
  char buf[16384];
  while (limit < 0 || static_cast<int64_t>(out.size()) < limit) {
    size_t want = sizeof buf;
    // With limit 20000 the first read asks for 16384 bytes and, if that is filled, the next for
    // 3616.
    if (limit >= 0) want = std::min<size_t>(want, static_cast<size_t>(limit) - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErr("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tolv::platform
