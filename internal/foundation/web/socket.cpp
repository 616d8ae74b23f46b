/*
 * Implements stream sockets with time limits, an in-kernel byte path between two sockets, and the
 * listeners that produce them. A socket operation tries its system call without blocking first,
 * and when the kernel has nothing to give or no room it waits in poll until the socket is ready or
 * a time limit passes, then tries again. Deadlines, the stall limit and the shut-down flag are
 * atomics, so another thread can change them while a call runs. Shutting down is separate from
 * closing: Shutdown and Close end the traffic, while the descriptor stays open until the owning
 * object is destroyed. CopyConn sits on top and moves bytes through a SplicePipe when it can, and
 * through a memory buffer otherwise.
 */
#include "internal/foundation/web/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include "internal/foundation/base/net_error.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/web/pipe_signal_guard.h"

namespace tolv::web {
namespace {

// Deadlines are stored as plain integers so that they fit in an atomic, with 0 standing for no
// deadline. A real time that happens to convert to 0 becomes 1, which still counts as long past
// rather than as no limit.
int64_t ToNanos(base::Clock::time_point t) {
  if (t == base::Clock::time_point{}) return 0;
  int64_t ns = base::UnixNanos(t);
  return ns == 0 ? 1 : ns;  // keep 0 for "none"
}

// Milliseconds to wait for a deadline: -1 for none, 0 when it has passed.
int PollTimeout(int64_t deadline_ns) {
  if (deadline_ns == 0) return -1;
  int64_t now = base::UnixNanos(base::Clock::now());
  if (now >= deadline_ns) return 0;
  // Rounds up to whole milliseconds. With 1,500,000 ns left this gives 2 ms; rounding down would
  // give 0 for the last fraction of a millisecond and make the caller's loop spin until the
  // deadline.
  int64_t ms = (deadline_ns - now + 999'999) / 1'000'000;
  // A wait cut to INT_MAX ends early, which is harmless because WaitFor checks the deadline again
  // and polls once more.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool Passed(int64_t deadline_ns) {
  return deadline_ns != 0 && base::UnixNanos(base::Clock::now()) >= deadline_ns;
}

// The earlier of a deadline and the end of a stall that starts now; 0 when
// neither applies.
int64_t EffectiveDeadline(int64_t deadline_ns, int64_t stall_ns) {
  // Without a stall limit the deadline is passed through unchanged, including its 0 for none. With
  // a deadline 10 s away and a stall limit of 3 s the result is 3 s from now; with the deadline 2
  // s away it is the deadline.
  if (stall_ns <= 0) return deadline_ns;
  int64_t stall_end = base::UnixNanos(base::Clock::now()) + stall_ns;
  if (deadline_ns == 0 || stall_end < deadline_ns) return stall_end;
  return deadline_ns;
}

std::string LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A failed look-up gives an empty address instead of an error, so a Socket can still be built.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FormatSockAddr(&ss, len);
}

// The local address of a socket that a listener of listener_addr accepted
// from peer, as LocalOf would give it: a Unix socket's formats as "", and a
// listener bound to one address accepts on that address; only a wildcard
// listener's sockets need the look-up.
std::string LocalOfAccepted(int fd, const sockaddr_storage& peer,
                            const std::string& listener_addr) {
  if (peer.ss_family == AF_UNIX) return {};
  if (listener_addr.empty() || listener_addr.starts_with("0.0.0.0:") ||
      listener_addr.starts_with("[::]:"))
    return LocalOf(fd);
  return listener_addr;
}

std::string RemoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FormatSockAddr(&ss, len);
}

// Splits "host:port" and fills a socket address.
base::Error ParseAddress(std::string_view address, sockaddr_storage* ss, socklen_t* len) {
  // The last colon separates the port, so the colons inside "[::1]:80" stay in the host. The
  // brackets are stripped afterwards because inet_pton doesn't accept them.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error::New("address " + std::string(address) + ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Five digits are enough for 65535, and the cap also keeps the sum below from overflowing: the
  // largest value it can reach is 99999, which the range check then rejects.
  if (port_text.empty() || port_text.size() > 5) {
    return base::Error::New("address " + std::string(address) + ": invalid port");
  }
  int port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') {
      return base::Error::New("address " + std::string(address) + ": invalid port");
    }
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return base::Error::New("address " + std::string(address) + ": invalid port");
  // Names are not resolved; "localhost" is the one exception and means the IPv4 loopback address.
  if (host == "localhost") host = "127.0.0.1";
  std::memset(ss, 0, sizeof *ss);
  // An address such as ":8080" has an empty host and listens on every IPv4 interface.
  if (host.empty()) host = "0.0.0.0";
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  // IPv4 is tried first and IPv6 only if that fails. Both views write into the same zeroed
  // storage, and len is set to the size of the family that matched, as bind expects.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in);
    return {};
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in6);
    return {};
  }
  return base::Error::New("address " + std::string(address) + ": not an IP address");
}

}  // namespace

const base::Error& ErrIOTimeout() { return base::Sentinel<ErrIOTimeout>("i/o timeout"); }

// The length is checked along with the family before the cast, so a truncated address is never
// read past its end. Other families, Unix sockets among them, format as an empty string.
std::string FormatSockAddr(const void* addr, size_t len) {
  const auto* sa = static_cast<const sockaddr*>(addr);
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* v4 = static_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* v6 = static_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    std::string out = "[";
    out += buf;
    out += "]:";
    out += std::to_string(ntohs(v6->sin6_port));
    return out;
  }
  return {};
}

// ---- SplicePipe --------------------------------------------------------------

namespace {
// Shared by all sockets of the process. It counts bytes when they leave a pipe for a socket, not
// when they enter the pipe.
std::atomic<uint64_t> spliced_bytes{0};
}  // namespace

uint64_t SplicedBytes() { return spliced_bytes.load(); }

base::Result<std::unique_ptr<SplicePipe>> SplicePipe::Open() {
  // The non-blocking pipe keeps splice from blocking on the pipe's side, so waiting happens only
  // in WaitFor, where the time limits apply.
  auto pipe = base::KernelPipe::Open(O_NONBLOCK);
  if (!pipe) return base::Fail(pipe.error());
  return std::unique_ptr<SplicePipe>(new SplicePipe(std::move(*pipe)));
}

// ---- Socket ----------------------------------------------------------------

Socket::Socket(int fd) : fd_(fd), local_(LocalOf(fd)), remote_(RemoteOf(fd)) {}

Socket::Socket(int fd, std::string local_addr, std::string remote_addr)
    : fd_(fd), local_(std::move(local_addr)), remote_(std::move(remote_addr)) {}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// After Shutdown the kernel's code only reflects our own shutdown, so the closed error replaces
// it. This is how a caller tells a connection ended locally from one that broke.
base::Error Socket::IOError(const char* op, int code) const {
  base::Error cause = shut_.load() ? base::ErrClosed() : base::Errno(code);
  return base::NetErr(op, "tcp " + local_ + "->" + remote_, cause);
}

base::Error Socket::TimeoutError(const char* op) const {
  return base::NetErr(op, "tcp " + local_ + "->" + remote_, ErrIOTimeout(), true);
}

// Runs a non-blocking read-side call (recv, splice from the socket) until it
// moves bytes or the peer finished, waiting for the socket to be readable in
// between. The stall limit counts from the start of the call.
template <class Call>
base::Result<size_t> Socket::ReadWhenReady(Call call, bool wait_first) {
  // Fixed once for the whole call. Interrupted calls and repeated waits therefore don't extend the
  // limit.
  const int64_t until = EffectiveDeadline(read_deadline_.load(), stall_ns_.load());
  // Waiting first also means an expired deadline fails the call even if bytes are ready. Without
  // it the read is tried before any deadline is looked at, and bytes already there are returned.
  if (wait_first) {
    auto ready = WaitFor(POLLIN, until, "read");
    if (!ready) return base::Fail(ready.error());
    if (!*ready) return base::Fail(TimeoutError("read"));
  }
  for (;;) {
    ssize_t got = call();
    // Zero is passed on as a result, not retried: it marks the end of the stream.
    if (got >= 0) return static_cast<size_t>(got);
    int code = errno;
    if (code == EINTR) continue;
    if (code != EAGAIN && code != EWOULDBLOCK) return base::Fail(IOError("read", code));
    // Readiness is only a hint. The loop repeats the call afterwards, and if it would still block,
    // it waits again.
    auto ready = WaitFor(POLLIN, until, "read");
    if (!ready) return base::Fail(ready.error());
    if (!*ready) return base::Fail(TimeoutError("read"));
  }
}

base::Result<size_t> Socket::Read(char* buf, size_t n) {
  // The 0 here means nothing was asked for, although it looks the same to the caller as the end of
  // the stream.
  if (n == 0) return size_t{0};
  // The stall limit counts from the start of this call: a Read returns as
  // soon as any byte arrived, so every call is one step of progress.
  return ReadWhenReady([&] { return ::recv(fd_, buf, n, MSG_DONTWAIT); });
}

base::Result<bool> Socket::WaitFor(short events, int64_t until, const char* op) {
  for (;;) {
    // A deadline set while waiting (from another thread) counts as well.
    int64_t deadline = read_deadline_.load();
    if (events == POLLOUT) deadline = write_deadline_.load();
    // Picks the earlier of the two limits, with 0 meaning none on either side. If the direction's
    // deadline is 0 and until is set, until applies alone.
    if (until != 0 && (deadline == 0 || until < deadline)) deadline = until;
    if (Passed(deadline)) return false;
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, PollTimeout(deadline));
    // An error or hang-up also makes poll return a positive count. It is reported as ready so that
    // the caller's next system call fetches the actual error or the end of the stream.
    if (r > 0) return true;
    // A poll that ran out of time, or was interrupted by a signal, falls through to the next
    // round, where the deadline check decides whether to give up.
    if (r < 0 && errno != EINTR) return base::Fail(IOError(op, errno));
  }
}

base::Result<bool> Socket::WaitReadable() { return WaitFor(POLLIN, 0, "read"); }

base::Result<size_t> Socket::SpliceIn(SplicePipe& pipe, size_t n, bool wait_first) {
  if (n == 0) return size_t{0};
  // Limits the move to the room left by the pipe's own count. With a capacity of 65,536 and 60,000
  // pending, a request for 16,384 becomes 5,536.
  n = std::min(n, pipe.capacity() - pipe.pending_);
  // A full pipe has to be an error, since a result of 0 would be taken for the end of the stream.
  if (n == 0) return base::Fail(base::Error::New("splice: the pipe is full"));
  auto got = ReadWhenReady([&] {
    return ::splice(fd_, nullptr, pipe.pipe_.write_fd(), nullptr, n,
                    SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  }, wait_first);
  // Keeps the count that SpliceOut relies on to know when the pipe is empty. It is a plain
  // integer, so a pipe must not be used by two threads at once.
  if (got) pipe.pending_ += *got;
  return got;
}

base::Result<size_t> Socket::SpliceOut(SplicePipe& pipe, bool more) {
  size_t total = 0;
  // Only the stall limit goes in here; WaitFor adds the write deadline itself. The limit is
  // renewed after each successful move, so a slow transfer that keeps advancing isn't cut off.
  int64_t until = EffectiveDeadline(0, stall_ns_.load());
  const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0u);
  PipeSignalGuard guard;  // splice(2) into a socket has no MSG_NOSIGNAL
  while (pipe.pending_ > 0) {
    ssize_t put = ::splice(pipe.pipe_.read_fd(), nullptr, fd_, nullptr, pipe.pending_, flags);
    if (put > 0) {
      pipe.pending_ -= static_cast<size_t>(put);
      total += static_cast<size_t>(put);
      spliced_bytes.fetch_add(static_cast<uint64_t>(put));
      until = EffectiveDeadline(0, stall_ns_.load());  // progress
      continue;
    }
    // The pipe should still hold pending_ bytes, so moving none can't count as progress. Turning
    // it into EPIPE ends the loop instead of repeating it forever.
    int code = put == 0 ? EPIPE : errno;
    if (code == EINTR) continue;
    // EPIPE is the case in which the kernel also raises SIGPIPE, so the guard is told about it
    // before the error is returned.
    if (code == EPIPE) guard.Consume();
    if (code != EAGAIN && code != EWOULDBLOCK) return base::Fail(IOError("write", code));
    auto ready = WaitFor(POLLOUT, until, "write");
    if (!ready) return base::Fail(ready.error());
    if (!*ready) return base::Fail(TimeoutError("write"));
  }
  return total;
}

base::Result<size_t> Socket::Write(std::string_view data) {
  return WriteV(std::span<const std::string_view>(&data, 1));
}

base::Result<size_t> Socket::WriteV(std::span<const std::string_view> pieces) {
  // Enough for many small pieces in one call: a burst of frames, each
  // behind its length, goes out in one system call.
  constexpr size_t kMaxIov = 128;
  size_t total = 0;
  size_t piece = 0;   // first piece not yet fully sent
  size_t offset = 0;  // bytes of that piece already sent
  int64_t until = EffectiveDeadline(0, stall_ns_.load());
  for (;;) {
    // Steps over finished and empty pieces alike, since an empty piece matches an offset of 0. The
    // current piece then has bytes left, so the list built below has at least one entry.
    while (piece < pieces.size() && offset == pieces[piece].size()) {
      ++piece;
      offset = 0;
    }
    if (piece == pieces.size()) return total;
    iovec iov[kMaxIov];
    size_t count = 0;
    // At most 128 pieces go into one call; with 300 non-empty ones the outer loop needs at least
    // three. Only the first entry can start in the middle of its piece.
    for (size_t i = piece; i < pieces.size() && count < kMaxIov; ++i) {
      size_t skip = i == piece ? offset : 0;
      if (pieces[i].size() == skip) continue;
      iov[count].iov_base = const_cast<char*>(pieces[i].data() + skip);
      iov[count].iov_len = pieces[i].size() - skip;
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL makes a write to a closed connection return EPIPE instead of raising SIGPIPE,
    // so no signal guard is needed here.
    ssize_t put = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put >= 0) {
      size_t left = static_cast<size_t>(put);
      total += left;
      // Moves the position forward by what the kernel took. For pieces of 4 and 6 bytes with 7
      // sent, the first uses up 4 and the remaining 3 become the offset into the second. An empty
      // piece in between has no room and is simply passed.
      while (left > 0) {
        size_t room = pieces[piece].size() - offset;
        if (left < room) {
          offset += left;
          left = 0;
        } else {
          left -= room;
          ++piece;
          offset = 0;
        }
      }
      if (put > 0) until = EffectiveDeadline(0, stall_ns_.load());  // progress
      continue;
    }
    int code = errno;
    if (code == EINTR) continue;
    if (code != EAGAIN && code != EWOULDBLOCK) return base::Fail(IOError("write", code));
    auto ready = WaitFor(POLLOUT, until, "write");
    if (!ready) return base::Fail(ready.error());
    if (!*ready) return base::Fail(TimeoutError("write"));
  }
}

void Socket::SetReadDeadline(base::Clock::time_point t) { read_deadline_.store(ToNanos(t)); }
void Socket::SetWriteDeadline(base::Clock::time_point t) { write_deadline_.store(ToNanos(t)); }
void Socket::SetStallTimeout(std::chrono::nanoseconds d) {
  // Zero and negative durations both turn the limit off. A call that is already waiting keeps the
  // limit it computed earlier; the new one is read at the next call or after the next progress of
  // a write.
  stall_ns_.store(d.count() > 0 ? d.count() : 0);
}

void Socket::Shutdown() {
  // The flag is set before the kernel call, so an operation woken with an error by it finds the
  // flag set and reports the closed error. The exchange lets only the first caller go on.
  if (shut_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

// Leaves the shut-down flag alone, because reading may go on. Later write errors therefore keep
// their own code.
void Socket::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// ---- SocketConn ------------------------------------------------------------

SocketConn::SocketConn(std::shared_ptr<Socket> socket, std::string buffered)
    : socket_(std::move(socket)), buffered_(std::move(buffered)) {}

// Shuts the connection down even if someone else still shares the Socket; the descriptor itself is
// closed when the last owner lets go.
SocketConn::~SocketConn() { socket_->Shutdown(); }

base::Result<size_t> SocketConn::Read(char* buf, size_t n) {
  {
    std::lock_guard lock(mu_);
    // Buffered bytes are returned on their own, without waiting for the socket to fill the rest.
    // With 10 bytes buffered and reads of 4, the results are 4, 4 and 2, and only the fourth read
    // reaches the socket.
    if (pos_ < buffered_.size() && n > 0) {
      size_t k = std::min(n, buffered_.size() - pos_);
      std::memcpy(buf, buffered_.data() + pos_, k);
      pos_ += k;
      if (pos_ == buffered_.size()) {
        buffered_.clear();
        pos_ = 0;
      }
      return k;
    }
  }
  // Runs after the lock is released, so a read that blocks doesn't hold up Buffered or RawSocket.
  return socket_->Read(buf, n);
}

base::Result<size_t> SocketConn::Write(std::string_view data) { return socket_->Write(data); }

base::Result<size_t> SocketConn::WriteV(std::span<const std::string_view> parts) {
  return socket_->WriteV(parts);
}

base::Error SocketConn::Close() {
  socket_->Shutdown();
  return {};
}

base::Error SocketConn::CloseWrite() {
  socket_->ShutdownWrite();
  return {};
}

base::Error SocketConn::SetReadDeadline(base::Clock::time_point t) {
  socket_->SetReadDeadline(t);
  return {};
}

base::Error SocketConn::SetWriteDeadline(base::Clock::time_point t) {
  socket_->SetWriteDeadline(t);
  return {};
}

size_t SocketConn::Buffered() const {
  std::lock_guard lock(mu_);
  return buffered_.size() - pos_;
}

// The pointer is borrowed and stays valid only while something still owns the Socket.
Socket* SocketConn::RawSocket() { return Buffered() == 0 ? socket_.get() : nullptr; }

base::Error CopyConn(Conn& to, Conn& from) {
  auto* plain_to = dynamic_cast<SocketConn*>(&to);
  auto* plain_from = dynamic_cast<SocketConn*>(&from);
  std::unique_ptr<SplicePipe> pipe;
  bool pipe_failed = false;
  // One signal guard for every splice of the copy rather than one each.
  std::optional<PipeSignalGuard> guard;
  // A read that moved less than this drained the socket, most likely: the
  // next one waits for bytes first instead of trying and failing.
  constexpr size_t kDrained = 16 * 1024;
  bool drained = false;
  std::string buf;
  for (;;) {
    // The socket under `to` takes writes whatever its own reads hold back.
    Socket* out = plain_to != nullptr ? plain_to->socket_.get() : nullptr;
    Socket* in = plain_from != nullptr ? plain_from->RawSocket() : nullptr;
    // The pipe is opened only when both ends can use it, and kept for the rest of the copy. A
    // failure is remembered so that the copy goes on through memory without trying to open one in
    // every round.
    if (out != nullptr && in != nullptr && !pipe && !pipe_failed) {
      if (auto p = SplicePipe::Open()) {
        pipe = std::move(*p);
        guard.emplace();
      } else {
        pipe_failed = true;
      }
    }
    if (out != nullptr && in != nullptr && pipe) {
      // SpliceOut empties the pipe or ends the copy, so every round starts with the full capacity
      // free.
      auto got = in->SpliceIn(*pipe, pipe->capacity(), drained);
      if (!got) return got.error();
      if (*got == 0) return {};
      // A read of 5,000 bytes makes the next one wait first; one of 16,384 or more tries again at
      // once, since more is probably queued.
      drained = *got < kDrained;
      // A tunnel's bytes are not held back for more: the peer may be
      // waiting for exactly these.
      if (auto put = out->SpliceOut(*pipe, false); !put) return put.error();
      continue;
    }
    // Allocated on the first round that needs it, so a copy that is spliced from the start never
    // pays for the buffer.
    if (buf.empty()) buf.resize(64 * 1024);
    auto got = from.Read(buf.data(), buf.size());
    if (!got) return got.error();
    if (*got == 0) return {};
    if (auto put = to.Write(std::string_view(buf.data(), *got)); !put) return put.error();
  }
}

// ---- Listener --------------------------------------------------------------

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (base::Error err = ParseAddress(address, &ss, &len)) {
    return base::Fail(base::NetErr("listen tcp", std::string(address), err));
  }
  // The code is passed by value, so errno is read before close runs and could overwrite it. A
  // descriptor of -1 means there is none to close yet.
  auto fail = [&](const char* op, int code, int fd) {
    if (fd >= 0) ::close(fd);
    return base::Fail(base::NetErr("listen tcp", std::string(address), base::SysErr(op, code)));
  };
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", errno, -1);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno, fd);
  if (::listen(fd, 4096) != 0) return fail("listen", errno, fd);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd", errno, fd);
  // Asks for the address actually bound: after a request for port 0 this is where the chosen port
  // becomes known.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  int port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<Listener>(new Listener(fd, wake, FormatSockAddr(&bound, blen), port));
}

base::Result<std::unique_ptr<Listener>> Listener::ListenUnix(const std::string& path) {
  auto fail = [&](const char* op, int code, int fd) {
    if (fd >= 0) ::close(fd);
    return base::Fail(base::NetErr("listen unix", path, base::SysErr(op, code)));
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The comparison keeps one byte free for the terminating zero. An empty path is refused with the
  // same code, as a name starting with a zero byte would mean an abstract socket on Linux rather
  // than a file.
  if (path.empty() || path.size() >= sizeof(sa.sun_path)) return fail("bind", ENAMETOOLONG, -1);
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", errno, -1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind", errno, fd);
  if (::listen(fd, 4096) != 0) return fail("listen", errno, fd);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd", errno, fd);
  return std::unique_ptr<Listener>(new Listener(fd, wake, path, 0));
}

Listener::Listener(int fd, int wake_fd, std::string addr, int port)
    : fd_(fd), wake_fd_(wake_fd), addr_(std::move(addr)), port_(port) {}

// The descriptors are closed here and not in Close, so a thread woken by Close still polls valid
// ones. No thread may be inside Accept or AcceptSome when the listener is destroyed.
Listener::~Listener() {
  ::close(fd_);
  ::close(wake_fd_);
}

base::Result<std::unique_ptr<Socket>> Listener::Accept() {
  std::vector<std::unique_ptr<Socket>> one;
  if (base::Error err = AcceptSome(1, one)) return base::Fail(err);
  // AcceptSome returns without an error only when it has taken at least one socket, so front() has
  // something to return.
  return std::move(one.front());
}

base::Error Listener::AcceptSome(size_t max, std::vector<std::unique_ptr<Socket>>& out) {
  out.clear();
  // The socket does not block: a try costs no more than a wait would.
  bool waited = true;
  for (;;) {
    // Checked at the top of each round so that a Close made before this call, or between two
    // waits, is noticed without polling.
    if (closed_.load()) return out.empty() ? base::ErrClosed() : base::Error();
    if (waited) {
      while (out.size() < max) {
        // The peer's address comes with the accept, so neither end of the
        // new socket needs a look-up of its own.
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                          SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
          int code = errno;
          // A connection that its peer dropped while it was queued is no failure of the listener,
          // so the next one is tried.
          if (code == EINTR || code == ECONNABORTED) continue;
          if (code == EAGAIN || code == EWOULDBLOCK) break;
          // Sockets already taken are handed over and the error is dropped. If the cause persists,
          // such as running out of descriptors, the next call meets it with an empty list and
          // reports it.
          if (!out.empty()) return {};
          return base::NetErr("accept tcp", addr_, base::SysErr("accept", code));
        }
        // Turns off Nagle's algorithm so that small writes go out without waiting for earlier data
        // to be acknowledged. The result is ignored; on a Unix socket the option doesn't apply.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        out.push_back(std::make_unique<Socket>(c, LocalOfAccepted(c, peer, addr_),
                                               FormatSockAddr(&peer, peer_len)));
      }
      if (!out.empty()) return {};
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Waits without a time limit; a new connection or the eventfd written by Close ends it.
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::NetErr("accept tcp", addr_, base::SysErr("poll", errno));
    }
    if (closed_.load()) return base::ErrClosed();
    waited = (p[0].revents & POLLIN) != 0;
  }
}

void Listener::Close() {
  // The flag is set before the wake-up, so a thread that poll releases is sure to see it. The
  // eventfd is never read back, so it stays readable and releases every waiting thread, not just
  // one.
  if (closed_.exchange(true)) return;
  // Shutting a listening socket down stops it listening at once: new
  // connection attempts are refused instead of waiting in the backlog.
  ::shutdown(fd_, SHUT_RDWR);
  uint64_t one = 1;
  ssize_t r = ::write(wake_fd_, &one, sizeof one);
  (void)r;
}

}  // namespace tolv::web
