// For tests: a guest on the network's switch whose TCP/IP is a second
// instance of the gateway's stack, at 192.168.5.15 with the guest's MAC.
// Its frames cross a datagram socketpair whose other end is a switch port,
// so the guest can listen and dial like a small kernel would.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/vm/network/stack/stack.h"
#include "internal/vm/network/switch/link_endpoint.h"
#include "internal/vm/network/virtualnetwork.h"
#include "internal/foundation/web/fd_conn.h"

namespace tolv::vm::network {

class GuestStack final : public tap::NetworkSwitch {
 public:
  explicit GuestStack(VirtualNetwork& network, const std::string& ip = "192.168.5.15",
                      const std::string& mac = "52:55:55:12:34:56") {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) return;
    fd_ = fds[1];
    std::shared_ptr<web::Conn> conn(std::move(*web::NewFdConn(fds[0], fds[0])));
    ctx_ = base::WithCancel(base::Context::Background());
    port_ = std::thread([&network, conn, ctx = ctx_.first] { (void)network.AcceptBess(ctx, conn); });
    endpoint_ = std::move(*tap::LinkEndpoint::New(false, 1500, mac, ip, {}));
    mac_ = endpoint_->LinkAddress();
    endpoint_->Connect(this);
    stack::StackOptions o;
    o.endpoint = endpoint_.get();
    o.subnet = *netip::ParsePrefix("192.168.5.0/24");
    o.gateway = *netip::ParseIP(ip);
    // Like a guest's kernel, it reaches what lies outside the subnet
    // through the network's gateway.
    o.router = *netip::ParseIP("192.168.5.2");
    stack = std::make_unique<stack::Stack>(o);
    sender_ = std::thread([this] {
      for (;;) {
        std::string frame;
        {
          std::unique_lock lock(ring_mu_);
          ring_cv_.wait(lock, [&] { return stop_ || !ring_.empty(); });
          if (ring_.empty()) return;
          frame = std::move(ring_.front());
          ring_.pop_front();
        }
        // Waits while the port is full; gives up only when stopping.
        while (!stop_) {
          if (send(fd_, frame.data(), frame.size(), MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != ENOBUFS)) break;
          pollfd p{fd_, POLLOUT, 0};
          (void)poll(&p, 1, 50);
        }
      }
    });
    reader_ = std::thread([this] {
      std::string buf(70000, '\0');
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n < 14) continue;
        std::string_view frame(buf.data(), static_cast<size_t>(n));
        std::string_view dst = frame.substr(0, 6);
        if (dst != mac_ && dst != std::string(6, '\xff')) continue;
        uint16_t type = static_cast<uint16_t>((static_cast<uint8_t>(frame[12]) << 8) | static_cast<uint8_t>(frame[13]));
        endpoint_->DeliverNetworkPacket(type, std::string(frame.substr(14)));
      }
    });
  }
  ~GuestStack() override {
    stop_ = true;
    {
      std::lock_guard lock(ring_mu_);
    }
    ring_cv_.notify_all();
    if (sender_.joinable()) sender_.join();
    if (reader_.joinable()) reader_.join();
    if (stack) stack->Close();
    if (ctx_.second) ctx_.second();
    if (port_.joinable()) port_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0 && stack != nullptr; }

  // From the guest's stack: out to the switch port, by a thread of its
  // own, as a NIC sends from its ring: the guest's reader never waits for
  // the port (the switch's thread that writes to the guest could wait for
  // it in turn). A frame that finds the ring full is dropped (TCP sends it
  // again).
  void DeliverNetworkPacket(uint16_t, std::string_view frame) override {
    {
      std::lock_guard lock(ring_mu_);
      if (ring_.size() >= kRing) return;
      ring_.emplace_back(frame);
    }
    ring_cv_.notify_one();
  }

  std::unique_ptr<stack::Stack> stack;

 private:
  int fd_ = -1;
  std::string mac_;
  std::atomic<bool> stop_{false};
  std::pair<base::Context, base::CancelFunc> ctx_;
  std::thread port_;
  std::thread reader_;
  std::unique_ptr<tap::LinkEndpoint> endpoint_;
  static constexpr size_t kRing = 4096;
  std::mutex ring_mu_;
  std::condition_variable ring_cv_;
  std::deque<std::string> ring_;
  std::thread sender_;
};

}  // namespace tolv::vm::network
