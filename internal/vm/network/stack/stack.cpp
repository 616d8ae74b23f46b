#include "internal/vm/network/stack/stack.h"

#include "internal/base/log.h"

namespace tolv::vm::network::stack {
namespace {

const std::string kBroadcastMAC(6, '\xff');
constexpr size_t kMaxWaitingPerAddress = 16;
constexpr size_t kSocketQueue = 256;

}  // namespace

// A UDP socket of the stack. It must not outlive the stack.
class Stack::UDPSocket final : public PacketConn {
 public:
  UDPSocket(Stack* stack, netip::IPAddr addr, uint16_t port, bool broadcast)
      : stack_(stack), addr_(std::move(addr)), port_(port), broadcast_(broadcast) {}
  ~UDPSocket() override { Close(); }

  base::Result<size_t> ReadFrom(char* buf, size_t n, UDPAddr* from) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return base::Fail(base::ErrClosed());
    auto [addr, data] = std::move(queue_.front());
    queue_.pop_front();
    size_t k = std::min(n, data.size());
    std::copy_n(data.data(), k, buf);
    *from = addr;
    return k;
  }

  base::Error WriteTo(std::string_view data, const UDPAddr& to) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::ErrClosed();
    }
    if (!to.ip.Unmap().Is4()) return base::Error::New("udp: only IPv4 destinations");
    if (stack_->IsBroadcast(to.ip.Unmap()) && !broadcast_) {
      return base::Error::New("udp: broadcast not allowed on this socket");
    }
    if (data.size() > 65507) return base::Error::New("udp: message too long");
    netip::IPAddr src = addr_ == netip::FromV4(0) ? stack_->o_.gateway : addr_;
    if (!stack_->events_->Send(Event{std::make_pair(SendUDP{src, port_, to}, std::string(data))})) {
      return base::ErrClosed();
    }
    return {};
  }

  base::Error Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    cv_.notify_all();
    stack_->Unbind(this);
    return {};
  }

  // From the stack's thread.
  void Deliver(UDPAddr from, std::string data) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (queue_.size() >= kSocketQueue) {
        stack_->c_.udp_receive_dropped++;
        return;
      }
      queue_.emplace_back(std::move(from), std::move(data));
    }
    cv_.notify_one();
  }
  void Shut() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool broadcast() const { return broadcast_; }
  const netip::IPAddr& addr() const { return addr_; }
  uint16_t port() const { return port_; }

 private:
  Stack* stack_;
  netip::IPAddr addr_;
  uint16_t port_;
  bool broadcast_;
  std::mutex mu_;  // a leaf
  std::condition_variable cv_;
  std::deque<std::pair<UDPAddr, std::string>> queue_;
  bool closed_ = false;
};

Stack::Stack(StackOptions options) : o_(std::move(options)) {
  o_.endpoint->Attach(this);
  loop_ = std::thread([this] { Loop(); });
  if (o_.own_timer) {
    ticker_ = std::thread([this] {
      std::unique_lock lock(tickLock_);
      while (!closed_) {
        tickCv_.wait_for(lock, std::chrono::milliseconds(50));
        if (!closed_) RunTimers();
      }
    });
  }
}

Stack::~Stack() { Close(); }

void Stack::Close() {
  {
    std::lock_guard lock(tickLock_);
    if (closed_.exchange(true)) return;
  }
  tickCv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  events_->Close();
  if (loop_.joinable()) loop_.join();
  AbortAll();
  std::lock_guard lock(bindLock_);
  for (auto& [key, socket] : udp_) socket->Shut();
}

void Stack::DeliverNetworkPacket(uint16_t protocol, std::string packet) {
  if (closed_) return;
  events_->Send(Event{Inbound{protocol, std::move(packet)}});
}

base::Result<std::unique_ptr<PacketConn>> Stack::ListenUDP(const netip::IPAddr& addr, uint16_t port, bool broadcast) {
  netip::IPAddr a = addr.Unmap();
  if (!a.Is4()) return base::Fail("udp: only IPv4 addresses");
  if (a != netip::FromV4(0) && !IsLocal(a)) return base::Fail("bind udp " + a.String() + ": address not available");
  auto socket = std::make_unique<UDPSocket>(this, a, port, broadcast);
  std::lock_guard lock(bindLock_);
  auto [it, inserted] = udp_.emplace(std::make_pair(a.bytes, port), socket.get());
  if (!inserted) return base::Fail("bind udp " + a.String() + ":" + std::to_string(port) + ": address in use");
  return std::unique_ptr<PacketConn>(std::move(socket));
}

void Stack::Unbind(UDPSocket* socket) {
  std::lock_guard lock(bindLock_);
  auto it = udp_.find({socket->addr().bytes, socket->port()});
  if (it != udp_.end() && it->second == socket) udp_.erase(it);
}

bool Stack::IsLocal(const netip::IPAddr& ip) const {
  if (ip == o_.gateway) return true;
  for (const auto& v : o_.virtual_ips) {
    if (v == ip) return true;
  }
  return false;
}

bool Stack::IsBroadcast(const netip::IPAddr& ip) const {
  if (ip == netip::FromV4(0xffffffff)) return true;
  if (!o_.subnet.addr.Is4() || o_.subnet.bits >= 31) return false;
  uint32_t host = (uint32_t{1} << (32 - o_.subnet.bits)) - 1;
  return o_.subnet.Contains(ip) && (ip.V4() & host) == host;
}

void Stack::Loop() {
  while (auto ev = events_->Recv()) {
    if (auto* in = std::get_if<Inbound>(&ev->what)) {
      if (in->protocol == kEtherTypeARP) {
        HandleARP(in->packet);
      } else if (in->protocol == kEtherTypeIPv4) {
        if (o_.capture) (void)o_.capture->WritePacket(in->packet);
        HandleIPv4(in->packet);
      }
      continue;
    }
    if (auto* run = std::get_if<std::function<void()>>(&ev->what)) {
      (*run)();
      continue;
    }
    auto& [send, data] = std::get<std::pair<SendUDP, std::string>>(ev->what);
    netip::IPAddr dst = send.to.ip.Unmap();
    IPv4Header h;
    h.protocol = kProtocolUDP;
    h.src = send.src;
    h.dst = dst;
    SendIPv4(h, BuildUDP({send.src_port, send.to.port, std::move(data)}, send.src, dst));
    c_.udp_sent++;
  }
}

void Stack::HandleARP(std::string_view packet) {
  auto arp = ParseARP(packet);
  if (!arp) return;
  // Whoever asks or answers tells us where it is.
  if (arp->sender_ip != netip::FromV4(0)) {
    std::string key = arp->sender_ip.bytes;
    neighbors_[key] = arp->sender_mac;
    if (auto it = waiting_.find(key); it != waiting_.end()) {
      std::vector<std::string> packets = std::move(it->second);
      waiting_.erase(it);
      for (std::string& p : packets) WriteFrame(arp->sender_mac, kEtherTypeIPv4, std::move(p));
    }
  }
  if (arp->op == 2) {
    c_.arp_replies_received++;
    return;
  }
  if (arp->op != 1) return;
  c_.arp_requests_received++;
  // Every request is answered; the endpoint lets out only the answers about
  // the gateway's own addresses.
  ARPPacket reply{2, o_.endpoint->LinkAddress(), arp->target_ip, arp->sender_mac, arp->sender_ip};
  c_.arp_replies_sent++;
  WriteFrame(arp->sender_mac, kEtherTypeARP, BuildARP(reply));
}

void Stack::HandleIPv4(std::string_view packet) {
  c_.ip_received++;
  auto p = ParseIPv4(packet);
  if (!p) {
    c_.ip_malformed++;
    return;
  }
  if (p->header.more_fragments || p->header.fragment_offset != 0) {
    c_.fragments_received++;
    auto whole = reassembler_.Add(std::move(*p));
    if (!whole) return;
    p = std::move(*whole);
  }
  const netip::IPAddr& dst = p->header.dst;
  bool local = IsLocal(dst);
  if (p->header.protocol == kProtocolICMP && local) {
    c_.icmp_echo_requests++;
    if (auto reply = ICMPEchoReply(p->payload)) {
      IPv4Header h;
      h.protocol = kProtocolICMP;
      h.src = dst;
      h.dst = p->header.src;
      c_.icmp_echo_replies++;
      SendIPv4(h, *reply);
    }
    return;
  }
  if (p->header.protocol == kProtocolUDP && (local || IsBroadcast(dst))) {
    HandleUDP(*p);
    return;
  }
  if (p->header.protocol == kProtocolTCP && !IsBroadcast(dst) && (dst.V4() >> 28) != 0xe) {
    HandleTCP(*p);
    return;
  }
  c_.ip_not_local++;
}

void Stack::HandleUDP(const IPv4Packet& p) {
  auto d = ParseUDP(p.payload, p.header.src, p.header.dst);
  if (!d) {
    c_.udp_malformed++;
    return;
  }
  c_.udp_received++;
  bool broadcast = IsBroadcast(p.header.dst);
  UDPSocket* target = nullptr;
  {
    std::lock_guard lock(bindLock_);
    auto exact = udp_.find({p.header.dst.bytes, d->dst_port});
    if (exact != udp_.end() && !broadcast) target = exact->second;
    if (!target) {
      auto any = udp_.find({netip::FromV4(0).bytes, d->dst_port});
      if (any != udp_.end() && (!broadcast || any->second->broadcast())) target = any->second;
    }
    if (target) target->Deliver(UDPAddr{p.header.src, d->src_port}, std::move(d->payload));
  }
  if (!target) c_.udp_unknown_port++;
}

void Stack::SendIPv4(const IPv4Header& header, std::string_view payload) {
  IPv4Header h = header;
  h.id = next_id_++;
  auto pieces = Fragment(h, payload, o_.endpoint->MTU() ? o_.endpoint->MTU() : 1500);
  if (!pieces) {
    base::log::Debug("stack: " + pieces.error().message());
    return;
  }
  for (std::string& piece : *pieces) Transmit(header.dst, std::move(piece));
}

void Stack::Transmit(const netip::IPAddr& dst, std::string packet) {
  if (o_.capture) (void)o_.capture->WritePacket(packet);
  c_.ip_sent++;
  if (IsBroadcast(dst)) return WriteFrame(kBroadcastMAC, kEtherTypeIPv4, std::move(packet));
  if (auto it = neighbors_.find(dst.bytes); it != neighbors_.end()) {
    return WriteFrame(it->second, kEtherTypeIPv4, std::move(packet));
  }
  // Ask where the address is and hold the packet until the answer.
  std::vector<std::string>& queue = waiting_[dst.bytes];
  bool asked = !queue.empty();
  if (queue.size() < kMaxWaitingPerAddress) queue.push_back(std::move(packet));
  if (asked) return;
  ARPPacket request{1, o_.endpoint->LinkAddress(), o_.gateway, std::string(6, '\0'), dst};
  c_.arp_requests_sent++;
  WriteFrame(kBroadcastMAC, kEtherTypeARP, BuildARP(request));
}

void Stack::WriteFrame(const std::string& mac, uint16_t protocol, std::string data) {
  tap::OutgoingPacket p{mac, "", protocol, std::move(data)};
  o_.endpoint->WritePackets(std::span<const tap::OutgoingPacket>(&p, 1));
}

json::Value Stack::Stats() const {
  json::Value v = json::Value::object();
  v["IP"]["PacketsReceived"] = c_.ip_received.load();
  v["IP"]["PacketsSent"] = c_.ip_sent.load();
  v["IP"]["MalformedPacketsReceived"] = c_.ip_malformed.load();
  v["IP"]["InvalidDestinationAddressesReceived"] = c_.ip_not_local.load();
  v["IP"]["FragmentsReceived"] = c_.fragments_received.load();
  v["ARP"]["RequestsReceived"] = c_.arp_requests_received.load();
  v["ARP"]["RepliesReceived"] = c_.arp_replies_received.load();
  v["ARP"]["RequestsSent"] = c_.arp_requests_sent.load();
  v["ARP"]["RepliesSent"] = c_.arp_replies_sent.load();
  v["ICMP"]["EchoRequestsReceived"] = c_.icmp_echo_requests.load();
  v["ICMP"]["EchoRepliesSent"] = c_.icmp_echo_replies.load();
  v["TCP"]["SegmentsReceived"] = c_.tcp_received.load();
  v["TCP"]["SegmentsSent"] = c_.tcp_sent.load();
  v["TCP"]["MalformedSegmentsReceived"] = c_.tcp_malformed.load();
  v["TCP"]["ResetsSent"] = c_.tcp_resets_sent.load();
  v["TCP"]["ResetsReceived"] = c_.tcp_resets_received.load();
  v["TCP"]["Retransmits"] = c_.tcp_retransmits.load();
  v["TCP"]["FastRetransmits"] = c_.tcp_fast_retransmits.load();
  v["TCP"]["ForwardRequests"] = c_.tcp_attempts.load();
  v["TCP"]["ForwardRequestsDropped"] = c_.tcp_attempts_dropped.load();
  v["TCP"]["ConnectionsEstablished"] = c_.tcp_established.load();
  v["TCP"]["Timeouts"] = c_.tcp_timeouts.load();
  v["UDP"]["PacketsReceived"] = c_.udp_received.load();
  v["UDP"]["PacketsSent"] = c_.udp_sent.load();
  v["UDP"]["UnknownPortErrors"] = c_.udp_unknown_port.load();
  v["UDP"]["MalformedPacketsReceived"] = c_.udp_malformed.load();
  v["UDP"]["ReceiveBufferErrors"] = c_.udp_receive_dropped.load();
  return v;
}

}  // namespace tolv::vm::network::stack
