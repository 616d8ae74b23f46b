/*
 * Opens TCP and Unix stream connections without blocking past a deadline or the end of a context.
 * Sockets are non-blocking: connect starts the attempt, WaitFd polls the socket together with a
 * CancelFd, and SO_ERROR gives the outcome. TCPDialer::Dial does the whole job, including name
 * lookup on a helper thread and trying the addresses in turn. TCPDialer::Begin starts the connect
 * for an IPv4 literal at once and leaves either a finished result in now or the remaining work in
 * wait. A connected descriptor passes to a Socket inside a SocketConn; on the failure paths it is
 * closed here.
 */
#include "internal/foundation/web/dialer.h"

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/net_error.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/socket.h"

namespace tolv::web {
namespace {

using Deadline = std::optional<base::Clock::time_point>;

// The earlier of the context's deadline and now + timeout.
Deadline DialDeadline(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  Deadline d = ctx.deadline();
  // A zero or negative timeout adds no limit. With a context deadline 10 s away and a timeout of 3
  // s the result is 3 s from now; with neither it is empty, meaning wait without limit.
  if (timeout > std::chrono::nanoseconds::zero()) {
    auto t = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(timeout);
    if (!d || t < *d) d = t;
  }
  return d;
}

// An eventfd that becomes readable when the context ends, for poll(2). It
// is made when a wait first asks for it: a connect that completes at once
// (a local Unix socket's, most often) costs no eventfd and no callback.
class CancelFd {
 public:
  explicit CancelFd(const base::Context& ctx) : ctx_(ctx) {}
  ~CancelFd() {
    // stop_ is empty when no wait ever asked for the descriptor.
    if (stop_) stop_();
  }
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  int fd() const {
    if (!state_) Arm();
    return state_->fd;
  }

 private:
  // Shared with the callback, so the descriptor is closed when the last holder lets go. A callback
  // still running after the CancelFd is gone thus cannot write to a number that has been reused.
  struct State {
    int fd = -1;
    ~State() {
      if (fd >= 0) ::close(fd);
    }
  };
  void Arm() const {
    state_ = std::make_shared<State>();
    state_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::shared_ptr<State> s = state_;
    stop_ = base::AfterFunc(ctx_, [s] {
      // An eventfd takes writes of 8 bytes. Nothing here reads the counter back, so the descriptor
      // stays readable and later waits with the same CancelFd see the cancellation too.
      uint64_t one = 1;
      ssize_t r = ::write(s->fd, &one, sizeof one);
      (void)r;
    });
  }
  // Held by reference: the context must outlive this object.
  const base::Context& ctx_;
  mutable std::shared_ptr<State> state_;
  mutable std::function<bool()> stop_;
};

// The time left in the form poll takes: -1 for no limit, 0 when the deadline has passed. The
// division drops fractions, so 1 is added: 0.4 ms gives 1 rather than 0, which would make WaitFd
// spin until the deadline. Cutting to INT_MAX is harmless because WaitFd loops and computes the
// rest again.
int PollMillis(const Deadline& d) {
  if (!d) return -1;
  auto left = *d - base::Clock::now();
  if (left <= base::Clock::duration::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool Passed(const Deadline& d) { return d && base::Clock::now() >= *d; }

// What ended a wait: nothing, the deadline or the context.
enum class Wait { kReady, kTimeout, kCanceled };

// Waits for events on fd, the deadline or the context's end.
Wait WaitFd(int fd, short events, const CancelFd& cancel, const Deadline& deadline) {
  for (;;) {
    // Also where a poll that ran out of time ends up: it returns 0, the loop comes round and the
    // deadline is found passed. On entry with a passed deadline the result is a time-out even if
    // fd is ready.
    if (Passed(deadline)) return Wait::kTimeout;
    pollfd p[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
    int r = ::poll(p, 2, PollMillis(deadline));
    // After an interrupted poll the revents fields say nothing, so they are not looked at.
    if (r < 0 && errno == EINTR) continue;
    // Looked at before the socket, so a cancel wins when both are ready.
    if (p[1].revents != 0) return Wait::kCanceled;
    if (r > 0) return Wait::kReady;
  }
}

// Parallel lists: lens[i] is the length of addrs[i]. The ports are still zero; Dial fills them in.
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

// getaddrinfo on a helper thread; the caller waits for the answer, the
// deadline or the context, whichever comes first. The helper thread keeps
// its own reference to the shared state and finishes on its own.
base::Result<Resolved> Lookup(const base::Context& ctx, const std::string& host, int family,
                              const Deadline& deadline) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool canceled = false;
    int rc = 0;
    Resolved out;
  };
  auto st = std::make_shared<State>();
  // The thread works on copies and is detached because getaddrinfo cannot be interrupted; a caller
  // that gives up leaves it to finish against the shared state.
  std::thread([st, host, family] {
    addrinfo hints{};
    hints.ai_family = family;
    // Without a socket type getaddrinfo would list an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    Resolved out;
    if (rc == 0) {
      for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        sockaddr_storage ss{};
        std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        out.addrs.push_back(ss);
        out.lens.push_back(ai->ai_addrlen);
      }
      ::freeaddrinfo(res);
    }
    // Taken after the slow call, so the waiting caller can always wake and leave at its deadline.
    std::lock_guard lock(st->mu);
    st->rc = rc;
    st->out = std::move(out);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  auto stop = base::AfterFunc(ctx, [st] {
    std::lock_guard lock(st->mu);
    st->canceled = true;
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  // Checked before sleeping and after each wake, so an answer or a cancel that came before the
  // wait is not missed and a spurious wake does no harm.
  auto ready = [&] { return st->done || st->canceled; };
  if (deadline) {
    st->cv.wait_until(lock, *deadline, ready);
  } else {
    st->cv.wait(lock, ready);
  }
  // Copied while the lock is held. An answer that is there counts even if the context ended as
  // well.
  bool done = st->done;
  int rc = st->rc;
  Resolved out = std::move(st->out);
  // Unlocked before stop, since the callback takes the same mutex.
  lock.unlock();
  stop();
  if (!done) {
    // Without an answer, either the context ended or the deadline passed; the context's own error
    // is preferred.
    if (ctx.done()) return base::Fail(ctx.err());
    return base::Fail(base::DNSErr(host, "i/o timeout", true));
  }
  if (rc != 0) {
    // A missing name gets a fixed text and the not-found flag. EAI_AGAIN sets the same flag as the
    // time-out above; other codes use the system's text.
    bool not_found = rc == EAI_NONAME || rc == EAI_NODATA;
    return base::Fail(base::DNSErr(host, not_found ? "no such host" : ::gai_strerror(rc),
                                   rc == EAI_AGAIN, not_found));
  }
  if (out.addrs.empty()) return base::Fail(base::DNSErr(host, "no suitable address", false, true));
  return out;
}

// Connects fd to addr with the deadline and the context; 0 or an errno
// (ETIMEDOUT for the deadline, ECANCELED for the context).
int ConnectFd(int fd, const sockaddr* addr, socklen_t len, const CancelFd& cancel,
              const Deadline& deadline) {
  if (::connect(fd, addr, len) == 0) return 0;
  // EINPROGRESS is the usual reply of a non-blocking connect. After EINTR the attempt goes on in
  // the background as well, so it is waited for and not started again.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  // A connection to this host is often complete by the time connect
  // returns: a look without waiting spares the cancellation descriptor
  // that a wait needs.
  pollfd now{fd, POLLOUT, 0};
  if (::poll(&now, 1, 0) <= 0) {
    switch (WaitFd(fd, POLLOUT, cancel, deadline)) {
      case Wait::kTimeout:
        return ETIMEDOUT;
      case Wait::kCanceled:
        return ECANCELED;
      case Wait::kReady:
        break;
    }
  }
  // Writable means only that the attempt has ended. SO_ERROR says how: 0 for connected, or an
  // errno such as ECONNREFUSED.
  int err = 0;
  socklen_t elen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return errno;
  return err;
}

base::Error DialError(std::string_view network, std::string_view address, int code,
                      const base::Context& ctx) {
  std::string op = "dial " + std::string(network);
  // Covers both the deadline reported by WaitFd and a time-out that the kernel reports itself.
  if (code == ETIMEDOUT) return base::NetErr(op, std::string(address), ErrIOTimeout(), true);
  if (code == ECANCELED) {
    // The context tells a cancel from a deadline; the last argument marks the second as a
    // time-out.
    base::Error cause = ctx.err() ? ctx.err() : base::ErrCanceled();
    return base::NetErr(op, std::string(address), cause,
                        base::Is(cause, base::ErrDeadlineExceeded()));
  }
  return base::NetErr(op, std::string(address), base::SysErr("connect", code));
}

std::unique_ptr<Conn> WrapFd(int fd) {
  return std::make_unique<SocketConn>(std::make_shared<Socket>(fd), std::string());
}

// A connected Unix socket: its addresses format as "" (FormatSockAddr names
// only IP addresses), so they are not looked up.
std::unique_ptr<Conn> WrapUnixFd(int fd) {
  return std::make_unique<SocketConn>(std::make_shared<Socket>(fd, std::string(), std::string()),
                                      std::string());
}

// The connection of a connected fd, with the options applied.
std::unique_ptr<Conn> Connected(int fd, const TCPDialerOptions& options) {
  // Turns off Nagle's algorithm, so small writes do not wait for earlier data to be acknowledged.
  if (options.no_delay) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (options.keep_alive > std::chrono::nanoseconds::zero()) {
    int one = 1;
    // The kernel takes whole seconds and refuses 0, so the value is rounded down but kept at 1 or
    // more: 1500 ms and 200 ms both give 1. It serves as the idle time before the first probe and
    // as the gap between probes.
    int secs = static_cast<int>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(options.keep_alive).count()));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  return WrapFd(fd);
}

// A socket whose connect is in progress, closed unless taken.
struct ConnectingFd {
  int fd;
  explicit ConnectingFd(int f) : fd(f) {}
  ~ConnectingFd() {
    if (fd >= 0) ::close(fd);
  }
  ConnectingFd(const ConnectingFd&) = delete;
  ConnectingFd& operator=(const ConnectingFd&) = delete;
  // Hands the descriptor over and leaves -1, so the destructor closes nothing and a later look can
  // tell it is gone.
  int Take() { return std::exchange(fd, -1); }
};

}  // namespace

// Never waits: it connects at once only for "tcp" or "tcp4" with an IPv4 literal or an empty host.
// Names, IPv6 addresses and malformed input are left to Dial, which also produces their errors.
BegunDial TCPDialer::Begin(std::string_view network, std::string_view address) {
  BegunDial begun;
  std::string net(network), addr(address);
  TCPDialerOptions options = options_;
  // What cannot start here is dialled whole by the wait.
  auto whole = [&] {
    // Captures copies, because the wait may run after the caller's string views and this dialer
    // are gone.
    begun.wait = [options, net, addr](const base::Context& ctx) {
      TCPDialer d(options);
      return d.Dial(ctx, net, addr);
    };
    return std::move(begun);
  };
  if (network != "tcp" && network != "tcp4") return whole();
  auto split = url::SplitHostPort(address);
  if (!split) return whole();
  const auto& [host, port_text] = *split;
  // Five digits at most keep stoi in range; 99999 is the largest it sees, and the last test then
  // refuses anything over 65535.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos || std::stoi(port_text) > 65535) {
    return whole();
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port_text)));
  std::string literal = host.empty() ? "127.0.0.1" : std::string(host);
  if (::inet_pton(AF_INET, literal.c_str(), &a.sin_addr) != 1) return whole();

  auto failed = [&](int code) {
    // There is no context yet at this stage, so the background one stands in.
    begun.now = base::Fail(DialError(net, addr, code, base::Context::Background()));
    return std::move(begun);
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    begun.now = base::Fail(base::NetErr("dial " + net, addr, base::SysErr("socket", errno)));
    return begun;
  }
  // A std::function must be copyable and ConnectingFd is not, so the lambda shares it. If the wait
  // is dropped without being run, the last copy closes the socket.
  auto socket = std::make_shared<ConnectingFd>(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    begun.now = Connected(socket->Take(), options);
    return begun;
  }
  if (errno != EINPROGRESS && errno != EINTR) return failed(errno);
  pollfd p{fd, POLLOUT, 0};
  // A zero time-out only looks: a connect that has already ended is settled here, and now gets the
  // result.
  if (::poll(&p, 1, 0) > 0) {
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return failed(errno);
    if (err != 0) return failed(err);
    begun.now = Connected(socket->Take(), options);
    return begun;
  }
  begun.wait = [socket, options, net, addr](const base::Context& ctx) -> base::Result<std::unique_ptr<Conn>> {
    // The wait works once. Whether it succeeded or failed, the descriptor has been taken, and
    // another call gets a closed error.
    if (socket->fd < 0) return base::Fail(base::NetErr("dial " + net, addr, base::ErrClosed()));
    CancelFd cancel(ctx);
    int code = 0;
    // The timeout is counted from here, not from Begin; the context's deadline can still shorten
    // it.
    switch (WaitFd(socket->fd, POLLOUT, cancel, DialDeadline(ctx, options.timeout))) {
      case Wait::kTimeout:
        code = ETIMEDOUT;
        break;
      case Wait::kCanceled:
        code = ECANCELED;
        break;
      case Wait::kReady: {
        socklen_t elen = sizeof code;
        if (::getsockopt(socket->fd, SOL_SOCKET, SO_ERROR, &code, &elen) != 0) code = errno;
        break;
      }
    }
    if (code != 0) {
      // The attempt is over either way: a later wait finds it closed.
      ::close(socket->Take());
      return base::Fail(DialError(net, addr, code, ctx));
    }
    return Connected(socket->Take(), options);
  };
  return begun;
}

base::Result<std::unique_ptr<Conn>> TCPDialer::Dial(const base::Context& ctx,
                                                    std::string_view network,
                                                    std::string_view address) {
  std::string op = "dial " + std::string(network);
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return base::Fail(base::NetErr(op, std::string(address),
                                   base::Error::New("unknown network " + std::string(network))));
  }
  if (ctx.done()) return base::Fail(base::NetErr(op, std::string(address), ctx.err()));
  auto split = url::SplitHostPort(address);
  if (!split) return base::Fail(base::NetErr(op, std::string(address), split.error()));
  const auto& [host, port_text] = *split;
  int port = 0;
  // The order matters: stoi runs after the text is known to be 1 to 5 digits, and it sets port on
  // the way.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoi(port_text)) > 65535) {
    return base::Fail(base::NetErr(op, std::string(address), base::Error::New("invalid port")));
  }
  // One deadline for the lookup and the connects together, so a slow lookup leaves less time for
  // connecting.
  const Deadline deadline = DialDeadline(ctx, options_.timeout);

  // Literal addresses need no lookup.
  Resolved resolved;
  std::string lookup_host = host.empty() ? "127.0.0.1" : host;
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // The network limits which literals count: under "tcp6" an IPv4 literal is not taken here and
  // goes to Lookup with AF_INET6.
  if (family != AF_INET6 && ::inet_pton(AF_INET, lookup_host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    resolved.addrs.push_back(ss);
    resolved.lens.push_back(sizeof(sockaddr_in));
  } else if (family != AF_INET && ::inet_pton(AF_INET6, lookup_host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    resolved.addrs.push_back(ss);
    resolved.lens.push_back(sizeof(sockaddr_in6));
  } else {
    auto found = Lookup(ctx, lookup_host, family, deadline);
    if (!found) {
      return base::Fail(base::NetErr(op, std::string(address), found.error(),
                                     base::Is(found.error(), base::ErrDeadlineExceeded())));
    }
    resolved = std::move(*found);
  }

  // Shared by the attempts below, so at most one eventfd is made however many addresses are tried.
  CancelFd cancel(ctx);
  base::Error first;
  for (size_t i = 0; i < resolved.addrs.size(); ++i) {
    sockaddr_storage& a = resolved.addrs[i];
    if (a.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(static_cast<uint16_t>(port));
    } else {
      reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(static_cast<uint16_t>(port));
    }
    int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
      return base::Fail(base::NetErr(op, std::string(address), base::SysErr("socket", errno)));
    int code = ConnectFd(fd, reinterpret_cast<sockaddr*>(&a), resolved.lens[i], cancel, deadline);
    // The descriptor now belongs to the returned connection.
    if (code == 0) return Connected(fd, options_);
    ::close(fd);
    base::Error err = DialError(network, address, code, ctx);
    // If every address fails, the first error is reported: refused, then unreachable, gives
    // refused.
    if (!first) first = err;
    // Time and cancellation end the whole dial; a refused address lets the
    // next one try.
    if (code == ETIMEDOUT || code == ECANCELED) return base::Fail(err);
  }
  // The list is never empty here, since a literal adds one entry and Lookup fails on none, so
  // first is set.
  return base::Fail(first);
}

base::Result<std::unique_ptr<Conn>> UnixDialer::Dial(const base::Context& ctx,
                                                     std::string_view network,
                                                     std::string_view address) {
  std::string op = "dial " + std::string(network);
  if (network != "unix") {
    return base::Fail(base::NetErr(op, std::string(address),
                                   base::Error::New("unknown network " + std::string(network))));
  }
  if (ctx.done()) return base::Fail(base::NetErr(op, std::string(address), ctx.err()));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must be shorter than sun_path so that a terminating zero is left from the zeroed
  // structure. With the 108 bytes of Linux the longest path is 107.
  if (address.empty() || address.size() >= sizeof sa.sun_path) {
    return base::Fail(
        base::NetErr(op, std::string(address), base::Error::New("invalid socket path")));
  }
  std::memcpy(sa.sun_path, address.data(), address.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return base::Fail(base::NetErr(op, std::string(address), base::SysErr("socket", errno)));
  CancelFd cancel(ctx);
  // The length counts the path without its terminating zero. The empty timeout leaves the
  // context's deadline as the only limit.
  int code = ConnectFd(fd, reinterpret_cast<sockaddr*>(&sa),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size()),
                       cancel, DialDeadline(ctx, {}));
  if (code != 0) {
    ::close(fd);
    return base::Fail(DialError(network, address, code, ctx));
  }
  return WrapUnixFd(fd);
}

base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, std::string_view address,
                                            std::chrono::nanoseconds timeout) {
  TCPDialer d(TCPDialerOptions{.timeout = timeout});
  return d.Dial(ctx, "tcp", address);
}

}  // namespace tolv::web
