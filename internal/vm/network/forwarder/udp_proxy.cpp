#include "internal/vm/network/forwarder/udp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/net_error.h"
#include "internal/web/fd_conn.h"

namespace tolv::vm::network::forwarder {
namespace {

uint64_t BigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

}  // namespace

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

bool isClosedError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrClosed())) return true;
  return err.message().ends_with("use of closed network connection");
}

std::shared_ptr<UDPProxy> UDPProxy::NewUDPProxy(std::shared_ptr<PacketConn> listener, Dialer dialer,
                                                 std::chrono::nanoseconds idle) {
  return std::shared_ptr<UDPProxy>(new UDPProxy(std::move(listener), std::move(dialer), idle));
}

size_t UDPProxy::Tracked() {
  std::lock_guard lock(connTrackLock_);
  return connTrackTable_.size();
}

void UDPProxy::Run() {
  std::string buf(kUDPBufferSize, '\0');
  for (;;) {
    UDPAddr from;
    auto n = listener_->ReadFrom(buf.data(), buf.size(), &from);
    if (!n) {
      if (!isClosedError(n.error())) base::log::Debug("Stopping udp proxy (" + n.error().message() + ")");
      return;
    }
    connTrackKey key = newConnTrackKey(from);
    std::shared_ptr<web::Conn> conn;
    {
      std::lock_guard lock(connTrackLock_);
      auto it = connTrackTable_.find(key);
      if (it != connTrackTable_.end()) {
        conn = it->second;
      } else {
        auto dialed = dialer_();
        if (!dialed) {
          base::log::Err("Can't proxy a datagram to udp: " + dialed.error().message() + "\n");
          continue;
        }
        conn = std::shared_ptr<web::Conn>(std::move(*dialed));
        connTrackTable_[key] = conn;
        std::thread([self = shared_from_this(), conn, from, key] { self->replyLoop(conn, from, key); }).detach();
      }
    }
    (void)conn->SetReadDeadline(base::Clock::now() + idle_);
    if (auto w = conn->Write(std::string_view(buf.data(), *n)); !w) {
      base::log::Err("Can't proxy a datagram to udp: " + w.error().message() + "\n");
    }
  }
}

void UDPProxy::replyLoop(std::shared_ptr<web::Conn> conn, UDPAddr client, connTrackKey key) {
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
    if (!n || *n == 0) break;
    if (listener_->WriteTo(std::string_view(buf.data(), *n), client)) break;
  }
  {
    std::lock_guard lock(connTrackLock_);
    auto it = connTrackTable_.find(key);
    if (it != connTrackTable_.end() && it->second == conn) connTrackTable_.erase(it);
  }
  (void)conn->Close();
}

void UDPProxy::Close() {
  (void)listener_->Close();
  std::lock_guard lock(connTrackLock_);
  for (auto& [key, conn] : connTrackTable_) (void)conn->Close();
}

base::Result<size_t> autoStoppingListener::ReadFrom(char* buf, size_t n, UDPAddr* from) {
  (void)underlying_->SetReadDeadline(base::Clock::now() + idle_);
  return underlying_->ReadFrom(buf, n, from);
}

base::Error autoStoppingListener::WriteTo(std::string_view data, const UDPAddr& to) {
  (void)underlying_->SetReadDeadline(base::Clock::now() + idle_);
  return underlying_->WriteTo(data, to);
}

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
