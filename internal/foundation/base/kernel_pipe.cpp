/*
 * Opens a close-on-exec pipe, tries to enlarge it and records the size the kernel granted. The
 * object owns both descriptors until it is moved from or destroyed; a moved-from one holds -1
 * twice, so closing it does nothing.
 */
#include "internal/foundation/base/kernel_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolv::base {
namespace {
constexpr int kPipeSize = 1 << 20;
}  // namespace

void WidenPipe(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize); }

Result<KernelPipe> KernelPipe::Open(int extra_flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) return Fail(SysErr("pipe2", errno));
  // A refusal is ignored here because the size is read back next.
  WidenPipe(fds[1]);
  int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (size <= 0) {
    // Saved first, because close may overwrite errno.
    int code = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(SysErr("fcntl", code));
  }
  return KernelPipe(fds[0], fds[1], static_cast<size_t>(size));
}

KernelPipe::KernelPipe(KernelPipe&& other) noexcept
    : fds_{std::exchange(other.fds_[0], -1), std::exchange(other.fds_[1], -1)},
      capacity_(std::exchange(other.capacity_, 0)) {}

KernelPipe& KernelPipe::operator=(KernelPipe&& other) noexcept {
  if (this != &other) {
    // The descriptors held so far would leak if they were simply overwritten.
    Close();
    fds_[0] = std::exchange(other.fds_[0], -1);
    fds_[1] = std::exchange(other.fds_[1], -1);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

KernelPipe::~KernelPipe() { Close(); }

void KernelPipe::Close() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace tolv::base
