#include "internal/foundation/web/fd_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/foundation/base/net_error.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/web/pipe_signal_guard.h"
#include "internal/foundation/web/socket.h"

namespace tolv::web {
namespace {

// Milliseconds until t for poll: -1 for none, 0 once it has passed.
int PollTimeout(base::Clock::time_point t) {
  if (t == base::Clock::time_point{}) return -1;
  auto left = t - base::Clock::now();
  if (left <= base::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

bool IsSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool IsPipe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

bool SigpipeIgnored() {
  struct sigaction sa {};
  return ::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

class FdConn final : public Conn {
 public:
  FdConn(int rfd, int wfd, int close_ev, int shut_ev)
      : rfd_(rfd), wfd_(wfd), close_ev_(close_ev), shut_ev_(shut_ev) {}

  ~FdConn() override {
    Close();
    ::close(close_ev_);
    ::close(shut_ev_);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    Op op(*this, false);
    if (!op.ok) return base::Fail(Err("read", base::ErrClosed()));
    // InputReady just found nothing to read: wait before reading rather than
    // spend a read that fails. A failed wait is left to the loop below, which
    // reads what is there and reports the wait's error otherwise.
    if (wait_first_.exchange(false, std::memory_order_relaxed)) (void)Wait(rfd_, POLLIN, false);
    for (;;) {
      ssize_t got = ::read(rfd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      int code = errno;
      if (code == EINTR) continue;
      if (code != EAGAIN && code != EWOULDBLOCK) return base::Fail(Err("read", base::Errno(code)));
      if (base::Error err = Wait(rfd_, POLLIN, false)) return base::Fail(err);
    }
  }

  base::Result<size_t> Write(std::string_view data) override {
    const std::string_view parts[] = {data};
    return WriteV(parts);
  }

  // One writev per wait for room; a partial write goes on from where it
  // stopped.
  base::Result<size_t> WriteV(std::span<const std::string_view> parts) override {
    Op op(*this, true);
    if (!op.ok) return base::Fail(Err("write", base::ErrClosed()));
    PipeSignalGuard guard(write_is_pipe_ && !sigpipe_ignored_);
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    for (std::string_view p : parts) {
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    size_t first = 0, done = 0;
    while (first < iov.size()) {
      const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
      ssize_t put;
      if (write_is_socket_) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = static_cast<size_t>(count);
        put = ::sendmsg(wfd_, &msg, MSG_NOSIGNAL);
      } else {
        put = ::writev(wfd_, iov.data() + first, count);
      }
      if (put < 0) {
        int code = errno;
        if (code == EINTR) continue;
        if (code != EAGAIN && code != EWOULDBLOCK) {
          if (code == EPIPE) guard.Consume();
          return base::Fail(Err("write", base::Errno(code)));
        }
        if (base::Error err = Wait(wfd_, POLLOUT, true)) return base::Fail(err);
        continue;
      }
      done += static_cast<size_t>(put);
      // Skip what went out; the first part left may be cut.
      size_t n = static_cast<size_t>(put);
      while (first < iov.size() && n >= iov[first].iov_len) {
        n -= iov[first].iov_len;
        ++first;
      }
      if (n > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + n;
        iov[first].iov_len -= n;
      }
    }
    return done;
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) return {};
    Signal(close_ev_);
    // Blocked calls wake on the event and leave; only then are the
    // descriptors closed, so none is reused under a running call.
    Drained(active_);
    base::Error err;
    int rfd = rfd_.exchange(-1), wfd = wfd_.exchange(-1);
    if (rfd >= 0 && ::close(rfd) != 0) err = base::SysErr("close", errno);
    if (wfd >= 0 && wfd != rfd && ::close(wfd) != 0 && !err) err = base::SysErr("close", errno);
    return err;
  }

  base::Error CloseWrite() override {
    std::lock_guard lock(mu_);
    if (closed_ || write_shut_.exchange(true)) return {};
    Signal(shut_ev_);
    Drained(writers_);
    int fd = wfd_.load();
    if (fd == rfd_.load()) {
      if (::shutdown(fd, SHUT_WR) != 0) return base::SysErr("shutdown", errno);
      return {};
    }
    wfd_ = -1;
    if (::close(fd) != 0) return base::SysErr("close", errno);
    return {};
  }

  bool InputReady() override {
    Op op(*this, false);
    if (!op.ok) return true;  // a Read fails at once
    pollfd p{rfd_.load(std::memory_order_relaxed), POLLIN, 0};
    const bool ready = ::poll(&p, 1, 0) > 0;
    wait_first_.store(!ready, std::memory_order_relaxed);
    return ready;
  }

  base::Error SetReadDeadline(base::Clock::time_point t) override {
    read_deadline_.store(t, std::memory_order_relaxed);
    return {};
  }

  base::Error SetWriteDeadline(base::Clock::time_point t) override {
    write_deadline_.store(t, std::memory_order_relaxed);
    return {};
  }

  std::string LocalAddr() const override { return "fd " + std::to_string(rfd0_); }
  std::string RemoteAddr() const override { return "fd " + std::to_string(wfd0_); }

 private:
  // Registers a running call; ok is false once the direction is closed.
  // A call counts itself in first and then looks at the flags, a closer
  // sets its flag first and then waits for the count: either the call sees
  // the flag or the closer waits for it. No lock is taken on the way: a
  // TAP's reader and writer do not wait for each other for every frame.
  struct Op {
    Op(FdConn& c, bool write) : conn(c), writing(write) {
      conn.active_.fetch_add(1);
      if (writing) conn.writers_.fetch_add(1);
      ok = !conn.closed_.load() && !(writing && conn.write_shut_.load());
      if (!ok) Leave();
    }
    ~Op() {
      if (ok) Leave();
    }
    void Leave() {
      if (writing && conn.writers_.fetch_sub(1) == 1 && conn.write_shut_.load()) conn.writers_.notify_all();
      if (conn.active_.fetch_sub(1) == 1 && conn.closed_.load()) conn.active_.notify_all();
    }
    FdConn& conn;
    bool writing;
    bool ok = false;
  };

  // Until no call that count counts runs any more.
  static void Drained(std::atomic<int>& count) {
    for (int n = count.load(); n != 0; n = count.load()) count.wait(n);
  }

  static void Signal(int ev) {
    uint64_t one = 1;
    // An eventfd write only fails when the counter would overflow.
    (void)!::write(ev, &one, sizeof one);
  }

  base::Error Err(const char* op, base::Error cause) const {
    return base::NetErr(op, "fd", std::move(cause));
  }

  // Waits until fd is ready for events, the connection closes or the
  // deadline passes.
  base::Error Wait(int fd, short events, bool writing) {
    base::Clock::time_point deadline = (writing ? write_deadline_ : read_deadline_).load(std::memory_order_relaxed);
    pollfd p[3] = {{fd, events, 0}, {close_ev_, POLLIN, 0}, {shut_ev_, POLLIN, 0}};
    for (;;) {
      int timeout = PollTimeout(deadline);
      if (timeout == 0) {
        return base::NetErr(writing ? "write" : "read", "fd", ErrIOTimeout(), true);
      }
      int r = ::poll(p, writing ? 3 : 2, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Err("poll", base::Errno(errno));
      }
      if (p[1].revents || (writing && p[2].revents)) {
        return Err(writing ? "write" : "read", base::ErrClosed());
      }
      if (p[0].revents) return {};
    }
  }

  std::atomic<int> rfd_;
  std::atomic<int> wfd_;
  const int rfd0_ = rfd_;
  const int wfd0_ = wfd_;
  const int close_ev_;
  const int shut_ev_;
  const bool write_is_socket_ = IsSocket(wfd_);
  // Only a pipe raises SIGPIPE on write(2) (a socket is written with
  // MSG_NOSIGNAL); a device such as a TAP needs no guard.
  const bool write_is_pipe_ = IsPipe(wfd_);
  // Set when InputReady saw no input, so the next Read waits first.
  std::atomic<bool> wait_first_{false};
  // A process that ignores SIGPIPE (a server program, typically) needs no
  // guard around each write; the disposition is read once, here.
  const bool sigpipe_ignored_ = SigpipeIgnored();

  std::mutex mu_;  // one Close or CloseWrite at a time
  std::atomic<int> active_{0};   // calls running
  std::atomic<int> writers_{0};  // those of them that write
  std::atomic<bool> closed_{false};
  std::atomic<bool> write_shut_{false};
  std::atomic<base::Clock::time_point> read_deadline_{base::Clock::time_point{}};
  std::atomic<base::Clock::time_point> write_deadline_{base::Clock::time_point{}};
};

}  // namespace

base::Result<std::unique_ptr<Conn>> NewFdConn(int read_fd, int write_fd) {
  auto fail = [&](const char* op) {
    int code = errno;
    ::close(read_fd);
    if (write_fd != read_fd) ::close(write_fd);
    return base::Fail(base::SysErr(op, code));
  };
  if (read_fd < 0 || write_fd < 0) {
    errno = EBADF;
    return fail("fd conn");
  }
  if (!SetNonBlocking(read_fd) || !SetNonBlocking(write_fd)) return fail("fcntl");
  int close_ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (close_ev < 0) return fail("eventfd");
  int shut_ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shut_ev < 0) {
    int code = errno;
    ::close(close_ev);
    errno = code;
    return fail("eventfd");
  }
  return std::unique_ptr<Conn>(new FdConn(read_fd, write_fd, close_ev, shut_ev));
}

}  // namespace tolv::web
