// Keeps SIGPIPE away from the process while a pipe or socket is written by a
// call that has no MSG_NOSIGNAL (write(2) to a pipe, splice(2) into a
// socket): the signal is blocked on this thread for the guard's life, and
// the one such a write raised is taken back with Consume, unless one was
// already pending for other reasons.
#pragma once

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace tolv::web {

class PipeSignalGuard {
 public:
  // A guard inside another one on the same thread (a relay loop that holds
  // one around many writes) finds the signal blocked already: it costs no
  // system call, and Consume works as the outer guard's would.
  explicit PipeSignalGuard(bool active = true) : active_(active) {
    if (!active_) return;
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    State& state = ThreadState();
    if (state.depth > 0) {
      nested_ = true;
      was_pending_ = state.was_pending;
      ++state.depth;
      return;
    }
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    state.depth = 1;
    state.was_pending = was_pending_;
  }
  ~PipeSignalGuard() {
    if (!active_) return;
    --ThreadState().depth;
    if (!nested_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

  // Takes back the SIGPIPE that a failed write (EPIPE) raised on this thread.
  void Consume() {
    if (!active_ || was_pending_) return;
    timespec zero{};
    while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  struct State {
    int depth = 0;             // guards alive on this thread
    bool was_pending = false;  // the outermost one's finding
  };
  static State& ThreadState() {
    thread_local State state;
    return state;
  }

  bool active_;
  bool nested_ = false;
  bool was_pending_ = false;
  sigset_t set_;
  sigset_t old_;
};

}  // namespace tolv::web
