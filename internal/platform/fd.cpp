#include "internal/platform/fd.h"

#include <unistd.h>

#include <cerrno>

namespace tolv::platform {

void UniqueFd::reset(int fd) noexcept {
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

}  // namespace tolv::platform
