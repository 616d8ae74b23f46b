/*
 * Moves bytes through an owned pipe descriptor and keeps the tail of a stream in bounded memory. A
 * PipeEnd holds its descriptor in fd_, where a negative value means closed or given away: reading
 * and writing then fail with ErrClosed, and closing again does nothing. Both directions retry on
 * EINTR and wait in poll on EAGAIN, so callers see blocking behaviour even on a non-blocking
 * descriptor.
 */
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal/foundation/proc/proc.h"

namespace tolv::proc {

PipeEnd::PipeEnd(PipeEnd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PipeEnd::~PipeEnd() { Close(); }

base::Result<size_t> PipeEnd::Read(char* buf, size_t n) {
  if (fd_ < 0) return base::Fail(base::ErrClosed());
  for (;;) {
    ssize_t r = read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    return base::Fail(base::SysErr("read", errno));
  }
}

base::Result<std::string> PipeEnd::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

base::Error PipeEnd::WriteAll(std::string_view data) {
  if (fd_ < 0) return base::ErrClosed();
  // Keep SIGPIPE away from the process: block it on this thread for the
  // write, and take back the one the write raised, unless one was already
  // pending for other reasons.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);

  base::Error err;
  while (!data.empty()) {
    ssize_t n = write(fd_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    // Saved first because sigtimedwait can overwrite errno, which would change the error reported
    // below.
    int e = errno;
    if (e == EPIPE && !was_pending) {
      timespec zero{};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    err = base::SysErr("write", e);
    break;
  }
  // Must come after the sigtimedwait above, since unblocking SIGPIPE while the write's own signal
  // is pending would deliver it.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return err;
}

base::Error PipeEnd::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before close, so that no later call, the destructor's included, can close a number the
  // kernel has since reused.
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR.
  if (close(fd) != 0 && errno != EINTR) return base::SysErr("close", errno);
  return {};
}

int PipeEnd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void TailBuffer::Append(std::string_view data) {
  total_ += data.size();
  if (limit_ == 0) return;
  // With a limit of 4, appending "abcdef" replaces the buffer with "cdef", as nothing older can
  // still be in the tail.
  if (data.size() >= limit_) {
    buf_.assign(data.substr(data.size() - limit_));
    return;
  }
  buf_.append(data);
  // Compact only now and then, so that many small appends stay linear.
  if (buf_.size() > 2 * limit_) buf_.erase(0, buf_.size() - limit_);
}

std::string TailBuffer::str() const {
  // With a limit of 4, "abc" then "def" leaves six bytes buffered, under the compaction threshold
  // of 8, and gives "cdef".
  if (buf_.size() <= limit_) return buf_;
  return buf_.substr(buf_.size() - limit_);
}

}  // namespace tolv::proc
