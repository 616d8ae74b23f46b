// A pipe for moving bytes between descriptors inside the kernel (splice(2)),
// made as large as an unprivileged process may have one by default (1 MiB),
// so that a fast stream needs few system calls; a process past its pipe
// memory limit keeps the system's default size.
#pragma once

#include <cstddef>

#include "internal/foundation/base/error.h"

namespace tolv::base {

// Asks for the pipe of fd to hold 1 MiB, so a fast stream needs few system
// calls; a pipe the system keeps smaller still works.
void WidenPipe(int fd);

class KernelPipe {
 public:
  // A close-on-exec pipe, with extra_flags (O_NONBLOCK) on both ends.
  static Result<KernelPipe> Open(int extra_flags = 0);

  KernelPipe(KernelPipe&& other) noexcept;
  KernelPipe& operator=(KernelPipe&& other) noexcept;
  ~KernelPipe();

  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  // How many bytes the pipe holds.
  size_t capacity() const { return capacity_; }

 private:
  KernelPipe(int read_fd, int write_fd, size_t capacity)
      : fds_{read_fd, write_fd}, capacity_(capacity) {}
  void Close();

  int fds_[2] = {-1, -1};
  size_t capacity_ = 0;
};

}  // namespace tolv::base
