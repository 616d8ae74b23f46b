/*
 * Carries datagrams between one listener and a host connection for each client address. Run reads
 * the listener, finds or dials the client's connection and writes to it, while a reply loop on a
 * thread of its own carries the answers back through the listener. The connection table, the reply
 * loops and the closed flag are shared under connTrackLock_, and threads are joined outside it
 * because an ending loop takes it too. A connection lasts until its reads fail, as after idle_
 * without traffic, or until Close. The socket types that the proxy runs on are made here as well.
 */
#include "internal/vm/network/forwarder/udp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/net_error.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/fd_conn.h"

namespace tolv::vm::network::forwarder {
namespace {

// The proxy whose reply loop runs on this thread.
thread_local const UDPProxy* replyingFor = nullptr;

uint64_t BigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// A bound host UDP socket. Reads wait in poll with the socket and an
// eventfd that Close signals, so Close ends a blocked read at once.
class HostUDPConn final : public PacketConn {
 public:
  // Takes over both descriptors. They are closed in the destructor and not in Close, so a read
  // still in poll never works on a number that has been reused.
  HostUDPConn(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~HostUDPConn() override {
    (void)Close();
    ::close(fd_);
    ::close(wake_);
  }

  base::Result<size_t> ReadFrom(char* buf, size_t n, UDPAddr* from) override {
    for (;;) {
      // Checked again on every turn, like the deadline, since both can change while poll waits.
      if (closed_) return base::Fail(base::ErrClosed());
      int64_t deadline = deadline_ns_.load();
      int timeout = -1;
      if (deadline != 0) {
        int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          base::Clock::now().time_since_epoch()).count();
        if (now >= deadline) {
          return base::Fail(base::NetErr("read udp", "", base::Error::New("i/o timeout"), true));
        }
        // Rounded up so that the last fraction of a millisecond does not become a busy loop of
        // zero waits: 2.5 ms left waits 3 ms. The cap of 1000 ms lets a wait with a deadline
        // notice within a second that it was moved.
        timeout = static_cast<int>(std::min<int64_t>((deadline - now) / 1000000 + 1, 1000));
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, timeout);
      if (r < 0 && errno != EINTR) return base::Fail(base::SysErr("poll", errno));
      // Closing wins over a datagram that is ready. The eventfd is never read, so once signalled
      // it stays readable for later polls.
      if (closed_ || p[1].revents) return base::Fail(base::ErrClosed());
      // A timeout or an interrupted poll goes round again, and the top of the loop decides whether
      // the deadline has passed.
      if (r <= 0 || !p[0].revents) continue;
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      // The socket itself blocks, and poll can report a datagram that the kernel then drops, so
      // this read must not wait. A datagram longer than n is cut to n bytes.
      ssize_t got = ::recvfrom(fd_, buf, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
      if (got < 0) {
        // A refusal here belongs to an earlier send and says nothing of the datagrams still to
        // come.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
        return base::Fail(base::SysErr("recvfrom", errno));
      }
      from->ip = netip::FromV4(ntohl(sa.sin_addr.s_addr));
      from->port = ntohs(sa.sin_port);
      return static_cast<size_t>(got);
    }
  }

  base::Error WriteTo(std::string_view data, const UDPAddr& to) override {
    if (closed_) return base::ErrClosed();
    // An IPv4 address in its mapped IPv6 form is accepted too. Its four bytes are already in
    // network order, so they are copied without a swap.
    netip::IPAddr v4 = to.ip.Unmap();
    if (!v4.Is4()) return base::Error::New("udp: only IPv4 destinations");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port);
    std::memcpy(&sa.sin_addr, v4.bytes.data(), 4);
    if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      return base::SysErr("sendto", errno);
    }
    return {};
  }

  base::Error SetReadDeadline(base::Clock::time_point t) override {
    // The default time point means no deadline and is stored as 0, which ReadFrom takes as a wait
    // without limit.
    deadline_ns_ = t == base::Clock::time_point{}
                       ? 0
                       : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return {};
  }

  base::Error Close() override {
    // The exchange lets one caller through, so closing again, as the destructor does, has no
    // effect.
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return {};
  }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_ns_{0};
};

}  // namespace

// An IPv4 address fills only IPLow, and a 16-byte one is split into two halves. The mapped form of
// an IPv4 address gets a key different from its 4-byte form, as nothing is unmapped here.
connTrackKey newConnTrackKey(const UDPAddr& addr) {
  connTrackKey k;
  const std::string& b = addr.ip.bytes;
  if (b.size() == 4) {
    k.IPLow = BigEndian(b);
  } else if (b.size() == 16) {
    k.IPHigh = BigEndian(std::string_view(b).substr(0, 8));
    k.IPLow = BigEndian(std::string_view(b).substr(8, 8));
  }
  k.Port = addr.port;
  return k;
}

// The text is compared as well, for errors that say the same without wrapping ErrClosed. No error
// counts as not closed.
bool isClosedError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrClosed())) return true;
  return err.message().ends_with("use of closed network connection");
}

std::shared_ptr<UDPProxy> UDPProxy::NewUDPProxy(std::shared_ptr<PacketConn> listener, Dialer dialer,
                                                 std::chrono::nanoseconds idle) {
  return std::shared_ptr<UDPProxy>(new UDPProxy(std::move(listener), std::move(dialer), idle));
}

// Counts the connections in the table; a reply loop takes its own out when it ends.
size_t UDPProxy::Tracked() {
  std::lock_guard lock(connTrackLock_);
  return connTrackTable_.size();
}

UDPProxy::~UDPProxy() { Close(); }

// Serves until a read of the listener fails, which is how both Close and the listener's idle
// deadline end it. A failed dial or write costs one datagram and not the proxy.
void UDPProxy::Run() {
  std::string buf(kUDPBufferSize, '\0');
  for (;;) {
    UDPAddr from;
    auto n = listener_->ReadFrom(buf.data(), buf.size(), &from);
    if (!n) {
      if (!isClosedError(n.error())) base::log::Debug("Stopping udp proxy (" + n.error().message() + ")");
      return;
    }
    // Joins the reply loops that have ended, so their threads do not pile up while datagrams keep
    // coming. It takes the lock itself and must be called before the block below.
    reap();
    connTrackKey key = newConnTrackKey(from);
    std::shared_ptr<web::Conn> conn;
    {
      std::lock_guard lock(connTrackLock_);
      // Closed meanwhile: no connection may start after Close.
      if (closed_) return;
      auto it = connTrackTable_.find(key);
      if (it != connTrackTable_.end()) {
        conn = it->second;
      } else {
        // Dialled under the lock, so Close cannot come between the check of closed_ and the new
        // entry and miss it. Close and ending reply loops wait for as long as the dial takes.
        auto dialed = dialer_();
        if (!dialed) {
          base::log::Err("Can't proxy a datagram to udp: " + dialed.error().message() + "\n");
          continue;
        }
        conn = std::shared_ptr<web::Conn>(std::move(*dialed));
        // Names this one loop. The client's key would not do, since a new loop for the same client
        // can start before the old one has been joined.
        uint64_t id = ++nextReplyLoop_;
        try {
          // The thread has its own share of conn but a bare pointer to the proxy, which is why
          // Close joins the loops.
          std::thread thread([this, conn, from, key, id] {
            replyingFor = this;
            replyLoop(conn, from, key, id);
          });
          // The loop marks itself done under the lock held here, so it
          // finds its entry.
          replyLoops_[id] = ReplyLoop{std::move(thread)};
        } catch (const std::system_error& e) {
          // Without a thread nobody would read the answers, so the connection is dropped before it
          // enters the table and the client's next datagram tries afresh.
          base::log::Err(std::string("Can't proxy a datagram to udp: cannot start a thread: ") +
                         e.what() + "\n");
          (void)conn->Close();
          continue;
        }
        connTrackTable_[key] = conn;
      }
    }
    (void)conn->SetReadDeadline(base::Clock::now() + idle_);
    // Written outside the lock. The reply loop may have ended and closed conn since the lookup, so
    // a closed error is expected here and not logged.
    if (auto w = conn->Write(std::string_view(buf.data(), *n)); !w && !isClosedError(w.error())) {
      base::log::Err("Can't proxy a datagram to udp: " + w.error().message() + "\n");
    }
  }
}

// Carries one connection's answers to its client until a read fails, by idle deadline or Close, or
// the listener takes no more. It then removes its own traces from the tables.
void UDPProxy::replyLoop(const std::shared_ptr<web::Conn>& conn, const UDPAddr& client,
                         const connTrackKey& key, uint64_t id) {
  std::string buf(kUDPBufferSize, '\0');
  for (;;) {
    (void)conn->SetReadDeadline(base::Clock::now() + idle_);
    base::Result<size_t> n = base::Fail("not read");
    for (;;) {
      n = conn->Read(buf.data(), buf.size());
      // A send to a port where nothing listens leaves a refusal behind;
      // the answers of later sends may still come.
      if (!n && base::IsErrno(n.error(), {ECONNREFUSED})) continue;
      break;
    }
    // An empty datagram ends the loop just as an error does.
    if (!n || *n == 0) break;
    if (listener_->WriteTo(std::string_view(buf.data(), *n), client)) break;
  }
  {
    std::lock_guard lock(connTrackLock_);
    auto it = connTrackTable_.find(key);
    // Removes the entry only if it still holds this connection, so one made later under the same
    // key would stay.
    if (it != connTrackTable_.end() && it->second == conn) connTrackTable_.erase(it);
    // The entry is missing when Close has already taken the thread to join it.
    if (auto loop = replyLoops_.find(id); loop != replyLoops_.end()) loop->second.done = true;
  }
  (void)conn->Close();
}

void UDPProxy::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(connTrackLock_);
    for (auto it = replyLoops_.begin(); it != replyLoops_.end();) {
      if (!it->second.done) {
        ++it;
        continue;
      }
      // Moved out before the erase, because destroying a thread that is still joinable ends the
      // program.
      ended.push_back(std::move(it->second.thread));
      it = replyLoops_.erase(it);
    }
  }
  for (std::thread& t : ended) t.join();
}

void UDPProxy::Close() {
  // A reply loop that closes the proxy waits for no other: two of them
  // would wait for each other.
  const bool waits = replyingFor != this;
  std::vector<std::shared_ptr<web::Conn>> conns;
  std::vector<std::thread> loops;
  {
    std::lock_guard lock(connTrackLock_);
    // Set under the lock that Run holds while it dials: a connection is either in the table by now
    // and closed below, or never started.
    closed_ = true;
    for (auto& [key, conn] : connTrackTable_) conns.push_back(conn);
    if (waits) {
      // On a reply loop's own thread this is skipped, and the threads stay in replyLoops_ for a
      // later Close from elsewhere.
      for (auto& [id, loop] : replyLoops_) loops.push_back(std::move(loop.thread));
      replyLoops_.clear();
    }
  }
  // Closing the connections ends the reply loops' reads; a loop that is
  // answering ends at its next read.
  (void)listener_->Close();
  for (auto& conn : conns) (void)conn->Close();
  // Joined without the lock, which each loop needs once more to remove its entry.
  for (std::thread& t : loops) t.join();
}

base::Result<size_t> autoStoppingListener::ReadFrom(char* buf, size_t n, UDPAddr* from) {
  (void)underlying_->SetReadDeadline(base::Clock::now() + idle_);
  return underlying_->ReadFrom(buf, n, from);
}

// An answer moves the read deadline just as a read does, so a flow with traffic in only one
// direction is not taken for idle.
base::Error autoStoppingListener::WriteTo(std::string_view data, const UDPAddr& to) {
  (void)underlying_->SetReadDeadline(base::Clock::now() + idle_);
  return underlying_->WriteTo(data, to);
}

base::Result<std::unique_ptr<PacketConn>> ListenHostUDP(std::string_view address) {
  auto parts = url::SplitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  // An empty host, as in ":53", binds to all IPv4 addresses.
  std::string host = parts->first.empty() ? "0.0.0.0" : parts->first;
  auto ip = netip::ParseIP(host);
  uint32_t port = 0;
  // The check for digits and length keeps stoul from throwing. A value such as 99999 passes it and
  // is turned down by the range check below; 0 is allowed and lets the kernel choose.
  bool port_ok = !parts->second.empty() && parts->second.size() <= 5 &&
                 parts->second.find_first_not_of("0123456789") == std::string::npos;
  if (port_ok) port = static_cast<uint32_t>(std::stoul(parts->second));
  if (!ip || !ip->Unmap().Is4() || !port_ok || port > 65535) {
    return base::Fail(base::NetErr("listen udp", std::string(address), base::Error::New("invalid address")));
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::NetErr("listen udp", std::string(address), base::SysErr("socket", errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sa.sin_addr, ip->Unmap().bytes.data(), 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, as close may overwrite errno.
    int code = errno;
    ::close(fd);
    return base::Fail(base::NetErr("listen udp", std::string(address), base::SysErr("bind", code)));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int code = errno;
    ::close(fd);
    return base::Fail(base::SysErr("eventfd", code));
  }
  return std::unique_ptr<PacketConn>(std::make_unique<HostUDPConn>(fd, wake));
}

// Connecting a UDP socket sends nothing. It fixes the peer, so reads take datagrams from that
// address alone, and a refusal by the port comes back as ECONNREFUSED, which replyLoop reads past.
base::Result<std::unique_ptr<web::Conn>> DialUDP(const netip::IPAddr& ip, uint16_t port) {
  netip::IPAddr v4 = ip.Unmap();
  std::string address = UDPAddr{v4, port}.String();
  if (!v4.Is4()) return base::Fail(base::NetErr("dial udp", address, base::Error::New("only IPv4 destinations")));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::NetErr("dial udp", address, base::SysErr("socket", errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, v4.bytes.data(), 4);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int code = errno;
    ::close(fd);
    return base::Fail(base::NetErr("dial udp", address, base::SysErr("connect", code)));
  }
  return web::NewFdConn(fd, fd);
}

}  // namespace tolv::vm::network::forwarder
