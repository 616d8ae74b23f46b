/*
 * Turns SIGINT and SIGTERM into bytes on a non-blocking pipe that a normal event loop can poll.
 * Start publishes the write end in g_signal_fd before installing the handlers, and the destructor
 * restores the old handlers before withdrawing and closing it, so OnSignal has a pipe while it is
 * installed.
 */
#include "internal/foundation/platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tolv::platform {
namespace {

// The write end of the pipe the handler reports to, while a subscription
// exists.
std::atomic<int> g_signal_fd{-1};

extern "C" void OnSignal(int sig) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

base::Result<std::unique_ptr<SignalSubscription>> SignalSubscription::Start() {
  auto sub = std::unique_ptr<SignalSubscription>(new SignalSubscription);
  if (::pipe2(sub->fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Fail(base::SysErr("pipe", errno));
  }
  int expected = -1;
  // Claims the single slot atomically. On failure installed_ is still false, so the discarded
  // object closes its own pipe and leaves the other subscription's handlers alone.
  if (!g_signal_fd.compare_exchange_strong(expected, sub->fds_[1])) {
    return base::Fail("signals are already taken by another subscription in this process");
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &sub->old_int_);
  ::sigaction(SIGTERM, &sa, &sub->old_term_);
  sub->installed_ = true;
  return sub;
}

SignalSubscription::~SignalSubscription() {
  if (installed_) {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    g_signal_fd.store(-1);
  }
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace tolv::platform
