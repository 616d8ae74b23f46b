// For tests: the gateway's stack behind a switch, and a guest port the test
// speaks raw Ethernet frames on (one frame per datagram of a socketpair),
// with helpers that build and read the guest's ARP and TCP.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/vm/network/stack/stack.h"
#include "internal/vm/network/switch/framing.h"
#include "internal/vm/network/switch/switch.h"
#include "internal/foundation/web/fd_conn.h"

namespace tolv::vm::network::stack {

inline const std::string kGatewayMAC("\x5a\x94\xef\xe4\x0c\xdd", 6);
inline const std::string kGuestMAC("\x52\x55\x55\x12\x34\x56", 6);
inline const std::string kBroadcastMAC(6, '\xff');
inline const char kGuestIP[] = "192.168.5.15";

inline std::string Ether(const std::string& dst, const std::string& src, uint16_t type, const std::string& payload) {
  std::string f = dst + src;
  f += static_cast<char>(type >> 8);
  f += static_cast<char>(type & 0xff);
  return f + payload;
}

// The next datagram on fd within wait; nothing when none comes or the read
// fails.
inline std::optional<std::string> RecvDatagram(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  std::string buf(70000, '\0');
  ssize_t n = read(fd, buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The guest's port as the switch sees it: every frame the switch writes to
// the guest passes the harness's watch first, on the writing thread.
class WatchedPort final : public web::Conn {
 public:
  WatchedPort(std::shared_ptr<web::Conn> conn, std::function<void(std::string_view)>* watch)
      : conn_(std::move(conn)), watch_(watch) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return conn_->Read(buf, n); }
  base::Result<size_t> Write(std::string_view data) override {
    if (*watch_) (*watch_)(data);
    return conn_->Write(data);
  }
  base::Error Close() override { return conn_->Close(); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  base::Error SetReadDeadline(base::Clock::time_point t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Clock::time_point t) override { return conn_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<web::Conn> conn_;
  std::function<void(std::string_view)>* watch_;
};

class GuestHarness {
 public:
  // Starts the stack of 192.168.5.2 on 192.168.5.0/24; configure may change
  // its options first. False when the guest port cannot be made.
  bool Start(const std::function<void(StackOptions&)>& configure = {}) {
    endpoint = std::move(*tap::LinkEndpoint::New(false, 1500, "5a:94:ef:e4:0c:dd", "192.168.5.2", {}));
    endpoint->Connect(&sw);
    sw.Connect(endpoint.get());
    StackOptions o;
    o.endpoint = endpoint.get();
    o.subnet = *netip::ParsePrefix("192.168.5.0/24");
    o.gateway = *netip::ParseIP("192.168.5.2");
    if (configure) configure(o);
    stack = std::make_unique<Stack>(o);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) return false;
    guest = fds[1];
    std::shared_ptr<web::Conn> fd(std::move(*web::NewFdConn(fds[0], fds[0])));
    auto conn = std::make_shared<WatchedPort>(fd, &watch);
    ctx = base::WithCancel(base::Context::Background());
    port = std::thread([this, conn] { sw.Accept(ctx.first, conn, protocol); });
    return true;
  }
  void Stop() {
    if (ctx.second) ctx.second();
    if (port.joinable()) port.join();
    if (guest >= 0) close(guest);
    guest = -1;
    if (stack) stack->Close();
  }

  bool Send(const std::string& frame) {
    std::string out = protocol == "vnet" ? std::string(tap::kVnetHeaderSize, '\0') + frame : frame;
    return write(guest, out.data(), out.size()) == ssize_t(out.size());
  }
  // On a "vnet" port the header is taken off into vnet_header, and a
  // checksum it leaves open is completed as the kernel behind a TAP does.
  std::optional<std::string> Recv(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    auto got = RecvDatagram(guest, wait);
    if (!got || protocol != "vnet") return got;
    if (got->size() < tap::kVnetHeaderSize) return std::nullopt;
    vnet_header = got->substr(0, tap::kVnetHeaderSize);
    std::string frame = got->substr(tap::kVnetHeaderSize);
    auto le16 = [&](size_t at) {
      return static_cast<size_t>(static_cast<uint8_t>(vnet_header[at]) | (static_cast<uint8_t>(vnet_header[at + 1]) << 8));
    };
    if (static_cast<uint8_t>(vnet_header[0]) & tap::kVnetNeedsChecksum) {
      size_t start = le16(6), at = start + le16(8);
      if (at + 2 > frame.size()) return std::nullopt;
      uint16_t sum = Checksum(std::string_view(frame).substr(start));
      frame[at] = static_cast<char>(sum >> 8);
      frame[at + 1] = static_cast<char>(sum & 0xff);
    }
    return frame;
  }
  std::string ARPFrame(uint16_t op, const std::string& target_ip) {
    ARPPacket a{op, kGuestMAC, *netip::ParseIP(kGuestIP), op == 1 ? std::string(6, '\0') : kGatewayMAC,
                *netip::ParseIP(target_ip)};
    return Ether(op == 1 ? kBroadcastMAC : kGatewayMAC, kGuestMAC, kEtherTypeARP, BuildARP(a));
  }

  // A segment of the guest with a full window.
  static TCPSegment GuestSeg(uint8_t flags, uint32_t seq, uint32_t ack, uint16_t src_port, uint16_t dst_port,
                             std::string payload = {}) {
    TCPSegment s;
    s.src_port = src_port;
    s.dst_port = dst_port;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.window = 65535;
    s.payload = std::move(payload);
    return s;
  }

  // A TCP segment from the guest to dst.
  bool SendSeg(const TCPSegment& s, const std::string& dst) {
    IPv4Header h;
    h.protocol = kProtocolTCP;
    h.src = *netip::ParseIP(kGuestIP);
    h.dst = *netip::ParseIP(dst);
    return Send(Ether(kGatewayMAC, kGuestMAC, kEtherTypeIPv4, BuildIPv4(h, BuildTCP(s, h.src, h.dst))));
  }
  // The next TCP segment to the guest with its packet's header; other
  // frames are skipped. Nothing when none comes in time or it does not
  // parse.
  std::optional<std::pair<IPv4Header, TCPSegment>> RecvSeg(
      std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    while (auto frame = Recv(wait)) {
      if (frame->size() < 14 || frame->substr(12, 2) != std::string("\x08\x00", 2)) continue;
      auto ip = ParseIPv4(frame->substr(14));
      if (!ip || ip->header.protocol != kProtocolTCP) continue;
      auto s = ParseTCP(ip->payload, ip->header.src, ip->header.dst);
      if (!s) return std::nullopt;
      return std::make_pair(ip->header, *s);
    }
    return std::nullopt;
  }

  // Sees each frame to the guest before it is written; set it before the
  // traffic it is to watch.
  std::function<void(std::string_view)> watch;
  // The guest port's framing; set before Start.
  std::string protocol = "bess";
  std::string vnet_header;  // of the last frame Recv took from a "vnet" port
  tap::Switch sw{false};
  std::unique_ptr<tap::LinkEndpoint> endpoint;
  std::unique_ptr<Stack> stack;
  int guest = -1;
  std::pair<base::Context, base::CancelFunc> ctx;
  std::thread port;
};

}  // namespace tolv::vm::network::stack
