// Stream sockets with deadlines: the layer under the server and the
// connections it hands out. Blocking calls wait with poll(2), so a deadline
// or a Shutdown from another thread ends them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/kernel_pipe.h"
#include "internal/foundation/web/conn.h"

namespace tolv::web {

// "i/o timeout": the error inside a network error whose deadline passed.
const base::Error& ErrIOTimeout();

// A kernel pipe that bytes pass through on their way from one socket to
// another (Socket::SpliceIn, then Socket::SpliceOut), so that they never
// enter this process's memory.
class SplicePipe {
 public:
  // A pipe made as large as the system allows without privileges.
  static base::Result<std::unique_ptr<SplicePipe>> Open();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  // How many bytes the pipe holds.
  size_t capacity() const { return pipe_.capacity(); }
  // Bytes moved in and not yet moved out.
  size_t pending() const { return pending_; }

 private:
  friend class Socket;
  explicit SplicePipe(base::KernelPipe pipe) : pipe_(std::move(pipe)) {}

  base::KernelPipe pipe_;
  size_t pending_ = 0;
};

// The bytes SpliceOut has moved in this process so far.
uint64_t SplicedBytes();

// One connected stream socket. The descriptor stays open until the object is
// destroyed, so a Shutdown racing with a read on another thread never touches
// a reused descriptor.
class Socket {
 public:
  // Takes ownership of fd (a connected stream socket).
  explicit Socket(int fd);
  // The same with the addresses given: a socket that stands in for another
  // connection (one end of a pair relaying a TLS connection) reports that
  // connection's addresses.
  Socket(int fd, std::string local_addr, std::string remote_addr);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  const std::string& local_addr() const { return local_; }
  const std::string& remote_addr() const { return remote_; }

  // Reads up to n bytes; 0 at the end of the stream.
  base::Result<size_t> Read(char* buf, size_t n);
  // Writes everything; a short count comes with an error.
  base::Result<size_t> Write(std::string_view data);
  // Writes the pieces in order with as few system calls as possible
  // (sendmsg with one entry per piece); a short count comes with an error.
  base::Result<size_t> WriteV(std::span<const std::string_view> pieces);
  // Waits until a read would not block (data, end of stream or an error);
  // false when the read deadline passed first.
  base::Result<bool> WaitReadable();

  // Read, with the bytes going into pipe instead of memory: moves up to n
  // bytes (no more than the pipe has room for); 0 at the end of the stream.
  // Deadlines, stall limit, Shutdown and errors work as for Read.
  // wait_first waits until the socket is readable before the first try: a
  // caller whose last read drained the socket saves the try that would fail.
  base::Result<size_t> SpliceIn(SplicePipe& pipe, size_t n, bool wait_first = false);
  // Write of everything the pipe holds; a short count comes with an error
  // (the bytes left in the pipe are then lost to the stream). more tells
  // the kernel that further bytes follow at once, so it may hold back a
  // partly filled segment for them; the last write of a message passes
  // false, or its tail can wait for the kernel's cork timeout. Deadlines,
  // stall limit, Shutdown and errors work as for Write.
  base::Result<size_t> SpliceOut(SplicePipe& pipe, bool more);

  // Zero time point: no deadline.
  void SetReadDeadline(base::Clock::time_point t);
  void SetWriteDeadline(base::Clock::time_point t);
  // How long a blocked Read or Write may go without moving a byte before it
  // fails with a time-out; zero for no limit. Unlike a deadline it restarts
  // with every byte that moves, so long transfers that keep going are never
  // cut.
  void SetStallTimeout(std::chrono::nanoseconds d);

  // Ends both directions and wakes blocked calls; idempotent.
  void Shutdown();
  void ShutdownWrite();
  bool is_shut_down() const { return shut_.load(); }

 private:
  base::Error IOError(const char* op, int code) const;
  base::Error TimeoutError(const char* op) const;
  // Waits for poll events until the deadline that applies to the direction
  // or `until` (Unix nanoseconds, 0 for none), whichever comes first; false
  // when that time passed.
  base::Result<bool> WaitFor(short events, int64_t until, const char* op);
  // Repeats a non-blocking read-side call until it moves bytes (defined in
  // socket.cpp, its only user).
  template <class Call>
  base::Result<size_t> ReadWhenReady(Call call, bool wait_first = false);

  int fd_;
  std::string local_;
  std::string remote_;
  std::atomic<int64_t> read_deadline_{0};   // Unix nanoseconds; 0 = none
  std::atomic<int64_t> write_deadline_{0};  // Unix nanoseconds; 0 = none
  std::atomic<int64_t> stall_ns_{0};        // 0 = none
  std::atomic<bool> shut_{false};
};

// A Conn over a Socket whose reads first return `buffered`.
class SocketConn : public Conn {
 public:
  SocketConn(std::shared_ptr<Socket> socket, std::string buffered);
  ~SocketConn() override;

  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Result<size_t> Write(std::string_view data) override;
  base::Result<size_t> WriteV(std::span<const std::string_view> parts) override;
  base::Error Close() override;
  base::Error CloseWrite() override;
  base::Error SetReadDeadline(base::Clock::time_point t) override;
  base::Error SetWriteDeadline(base::Clock::time_point t) override;
  size_t Buffered() const override;
  // The socket itself once nothing is buffered ahead of its bytes (its own
  // calls then read and write exactly the connection's bytes); null before.
  Socket* RawSocket();
  std::string LocalAddr() const override { return socket_->local_addr(); }
  std::string RemoteAddr() const override { return socket_->remote_addr(); }

 private:
  friend base::Error CopyConn(Conn& to, Conn& from);
  std::shared_ptr<Socket> socket_;
  mutable std::mutex mu_;  // guards buffered_ and pos_ (one reader at a time)
  std::string buffered_;
  size_t pos_ = 0;
};

// Sends what `from` receives on to `to` until `from` ends (no error) or a
// read or a write fails (its error); neither is closed. While both are
// plain sockets (SocketConn) and `from` holds nothing buffered, the bytes
// move in the kernel through a pipe and never enter this process's memory;
// otherwise they are copied through it, so what `from` had buffered goes
// first and a connection of another kind still works.
base::Error CopyConn(Conn& to, Conn& from);

// A listening TCP socket.
class Listener {
 public:
  // Binds and listens on "host:port" (an IPv4 or bracketed IPv6 literal, or
  // "localhost"; port 0 lets the system choose).
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view address);
  // Binds and listens on a Unix-domain stream socket at path. An existing
  // file at the path is left alone and the bind fails. addr() is the path,
  // port() 0.
  static base::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address ("127.0.0.1:41234") and port.
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }

  // Waits for a connection. Fails with base::ErrClosed() once Close was
  // called.
  base::Result<std::unique_ptr<Socket>> Accept();
  // Waits for a connection and takes it and those that are waiting behind
  // it, up to max, into out (cleared first): a crowd arriving at once
  // costs one wait, not one per connection. Fails as Accept does, and only
  // when out would stay empty.
  base::Error AcceptSome(size_t max, std::vector<std::unique_ptr<Socket>>& out);
  // Stops accepting and wakes a blocked Accept; idempotent.
  void Close();

 private:
  Listener(int fd, int wake_fd, std::string addr, int port);

  int fd_;
  int wake_fd_;  // eventfd that Close signals
  std::string addr_;
  int port_;
  std::atomic<bool> closed_{false};
};

// "127.0.0.1:80" / "[::1]:80" for a socket address.
std::string FormatSockAddr(const void* sockaddr, size_t len);

}  // namespace tolv::web
