#include "internal/vm/network/stack/stack.h"

#include <optional>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/net_error.h"

namespace tolv::vm::network::stack {
namespace {

const std::string kBroadcastMAC(6, '\xff');
constexpr size_t kSocketQueue = 256;
constexpr size_t kRoom = tap::kEthernetHeaderSize;

// The packet as a frame with room for the Ethernet header in front.
std::string WithRoom(std::string_view packet) {
  std::string frame;
  frame.reserve(kRoom + packet.size());
  frame.append(kRoom, '\0');
  frame.append(packet);
  return frame;
}

}  // namespace

// The UDP sockets of a stack, by local address and port, and the sockets of
// guest flows by their four addresses and ports. Shared with the sockets so
// that one may close after the stack is gone.
struct Stack::UDPTable {
  using FlowKey = std::tuple<std::string, uint16_t, std::string, uint16_t>;
  std::mutex mu;  // taken before a socket's own lock
  bool closed = false;
  std::map<std::pair<std::string, uint16_t>, UDPSocket*> bound;
  std::map<FlowKey, UDPSocket*> flows;
};

// A UDP socket of the stack: bound to a local address and port, or the
// endpoint of one guest flow (remote set), which reads only that flow and
// sends as the flow's destination.
class Stack::UDPSocket final : public PacketConn {
 public:
  UDPSocket(Stack* stack, netip::IPAddr addr, uint16_t port, bool broadcast,
            std::optional<UDPAddr> remote = std::nullopt)
      : stack_(stack),
        table_(stack->udp_),
        events_(stack->events_),
        gateway_(stack->o_.gateway),
        subnet_(stack->o_.subnet),
        addr_(std::move(addr)),
        port_(port),
        broadcast_(broadcast),
        remote_(std::move(remote)) {}
  ~UDPSocket() override { Close(); }

  base::Result<size_t> ReadFrom(char* buf, size_t n, UDPAddr* from) override {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || !queue_.empty(); };
    for (;;) {
      if (ready()) break;
      if (deadline_ == base::Clock::time_point{}) {
        cv_.wait(lock);
        continue;
      }
      if (base::Clock::now() >= deadline_) {
        return base::Fail(base::NetErr("read", remote_ ? remote_->String() : "", base::Error::New("i/o timeout"), true));
      }
      cv_.wait_until(lock, deadline_);
    }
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
    if (Broadcast(to.ip.Unmap()) && !broadcast_) return base::Error::New("udp: broadcast not allowed on this socket");
    if (data.size() > 65507) return base::Error::New("udp: message too long");
    netip::IPAddr src = addr_ == netip::FromV4(0) ? gateway_ : addr_;
    if (!events_->Send(Event{std::make_pair(SendUDP{src, port_, to}, std::string(data))})) return base::ErrClosed();
    return {};
  }

  base::Error SetReadDeadline(base::Clock::time_point t) override {
    {
      std::lock_guard lock(mu_);
      deadline_ = t;
    }
    cv_.notify_all();
    return {};
  }

  base::Error Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    cv_.notify_all();
    std::lock_guard lock(table_->mu);
    if (remote_) {
      auto it = table_->flows.find(FlowKey());
      if (it != table_->flows.end() && it->second == this) table_->flows.erase(it);
    } else {
      auto it = table_->bound.find({addr_.bytes, port_});
      if (it != table_->bound.end() && it->second == this) table_->bound.erase(it);
    }
    return {};
  }

  // From the stack's thread, with the table's lock held.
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

  UDPTable::FlowKey FlowKey() const { return {addr_.bytes, port_, remote_->ip.bytes, remote_->port}; }
  bool broadcast() const { return broadcast_; }

 private:
  bool Broadcast(const netip::IPAddr& ip) const {
    if (ip == netip::FromV4(0xffffffff)) return true;
    if (!subnet_.addr.Is4() || subnet_.bits >= 31) return false;
    uint32_t host = (uint32_t{1} << (32 - subnet_.bits)) - 1;
    return subnet_.Contains(ip) && (ip.V4() & host) == host;
  }

  Stack* stack_;  // only while the stack delivers
  std::shared_ptr<UDPTable> table_;
  std::shared_ptr<base::BlockingQueue<Event>> events_;
  netip::IPAddr gateway_;
  netip::Prefix subnet_;
  netip::IPAddr addr_;
  uint16_t port_;
  bool broadcast_;
  std::optional<UDPAddr> remote_;
  std::mutex mu_;  // a leaf
  std::condition_variable cv_;
  std::deque<std::pair<UDPAddr, std::string>> queue_;
  base::Clock::time_point deadline_{};
  bool closed_ = false;
};

// A UDP socket of the stack used as a connection to one peer.
class UDPPeerConn final : public web::Conn {
 public:
  UDPPeerConn(std::unique_ptr<PacketConn> socket, UDPAddr local, UDPAddr peer)
      : socket_(std::move(socket)), local_(std::move(local)), peer_(std::move(peer)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    UDPAddr from;
    return socket_->ReadFrom(buf, n, &from);
  }
  base::Result<size_t> Write(std::string_view data) override {
    if (base::Error err = socket_->WriteTo(data, peer_)) return base::Fail(err);
    return data.size();
  }
  base::Error Close() override { return socket_->Close(); }
  base::Error CloseWrite() override { return {}; }
  base::Error SetReadDeadline(base::Clock::time_point t) override { return socket_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Clock::time_point) override { return {}; }
  std::string LocalAddr() const override { return local_.String(); }
  std::string RemoteAddr() const override { return peer_.String(); }

 private:
  std::unique_ptr<PacketConn> socket_;
  UDPAddr local_;
  UDPAddr peer_;
};

// The first datagram of a guest flow, offered to the UDP forwarder on the
// stack's thread.
class Stack::UDPFlowRequest final : public UDPRequest {
 public:
  UDPFlowRequest(Stack* stack, TCPEndpointID id, std::string* payload)
      : stack_(stack), id_(std::move(id)), payload_(payload) {}
  const TCPEndpointID& ID() const override { return id_; }
  base::Result<std::unique_ptr<PacketConn>> CreateEndpoint() override {
    if (stack_->closed_) return base::Fail(base::ErrClosed());
    auto socket = std::make_unique<UDPSocket>(stack_, id_.local, id_.local_port, false,
                                              UDPAddr{id_.remote, id_.remote_port});
    std::lock_guard lock(stack_->udp_->mu);
    if (stack_->udp_->closed) return base::Fail(base::ErrClosed());
    auto [it, inserted] = stack_->udp_->flows.emplace(socket->FlowKey(), socket.get());
    if (!inserted) return base::Fail("udp: the flow has an endpoint already");
    stack_->c_.udp_flows++;
    socket->Deliver(UDPAddr{id_.remote, id_.remote_port}, std::move(*payload_));
    created = true;
    return std::unique_ptr<PacketConn>(std::move(socket));
  }
  bool created = false;

 private:
  Stack* stack_;
  TCPEndpointID id_;
  std::string* payload_;
};

Stack::Stack(StackOptions options) : o_(std::move(options)), udp_(std::make_shared<UDPTable>()) {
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
  {
    // A stream's thread may be sending at once still; after this nothing
    // runs the stack's work.
    std::lock_guard run(runner_->mu);
    running_ = this;
    {
      tap::BatchScope batch(o_.endpoint);
      Drain();
      AbortAll();
      RunAfter();
    }
    running_ = nullptr;
    runner_->closed = true;
  }
  // Whatever still waits to be held is dropped.
  runner_->held.Close();
  std::lock_guard lock(udp_->mu);
  udp_->closed = true;
  for (auto& [key, socket] : udp_->bound) socket->Shut();
  for (auto& [key, socket] : udp_->flows) socket->Shut();
}

void Stack::DeliverNetworkPacket(uint16_t protocol, std::string packet) {
  if (closed_) return;
  if (running_ != this) {
    // When nobody runs the stack's work, the switch's thread handles the
    // packet itself, after what is queued: the stack's thread need not
    // wake for it. Otherwise it is held for whoever runs, which takes it
    // on when it is done; no other thread wakes for it either.
    {
      std::unique_lock lock(runner_->mu, std::try_to_lock);
      if (!lock.owns_lock()) {
        // The one that runs may have looked for held packets already: once
        // this one is held, whoever releases the lock next takes it on.
        lock = {};
        if (!runner_->held.Send(Event{Inbound{protocol, std::move(packet)}})) return;
        c_.link_held++;
      } else if (runner_->closed) {
        return;
      } else {
        running_ = this;
        {
          tap::BatchScope batch(o_.endpoint);
          Drain();
          Event ev{Inbound{protocol, std::move(packet)}};
          Process(ev);
          Drain();
        }
        running_ = nullptr;
      }
    }
    RunHeld(runner_, this);
    return;
  }
  // From the stack's own work: after it, on this thread.
  events_->Send(Event{Inbound{protocol, std::move(packet)}});
}

base::Result<std::unique_ptr<PacketConn>> Stack::ListenUDP(const netip::IPAddr& addr, uint16_t port, bool broadcast) {
  netip::IPAddr a = addr.Unmap();
  if (!a.Is4()) return base::Fail("udp: only IPv4 addresses");
  if (a != netip::FromV4(0) && !IsLocal(a)) return base::Fail("bind udp " + a.String() + ": address not available");
  auto socket = std::make_unique<UDPSocket>(this, a, port, broadcast);
  std::lock_guard lock(udp_->mu);
  if (udp_->closed) return base::Fail(base::ErrClosed());
  auto [it, inserted] = udp_->bound.emplace(std::make_pair(a.bytes, port), socket.get());
  if (!inserted) return base::Fail("bind udp " + a.String() + ":" + std::to_string(port) + ": address in use");
  return std::unique_ptr<PacketConn>(std::move(socket));
}

base::Result<std::unique_ptr<web::Conn>> Stack::DialUDP(const netip::IPAddr& src, const netip::IPAddr& dst,
                                                        uint16_t port) {
  netip::IPAddr from = src.Unmap(), to = dst.Unmap();
  std::string address = UDPAddr{to, port}.String();
  if (!from.Is4() || !IsLocal(from)) return base::Fail("dial udp " + address + ": source address not available");
  if (!to.Is4()) return base::Fail("dial udp " + address + ": only IPv4 destinations");
  std::lock_guard lock(udp_->mu);
  if (udp_->closed) return base::Fail(base::ErrClosed());
  for (int tries = 0; tries < 28232; tries++) {
    uint16_t p = next_udp_port_;
    next_udp_port_ = next_udp_port_ >= 60999 ? 32768 : static_cast<uint16_t>(next_udp_port_ + 1);
    UDPTable::FlowKey key{from.bytes, p, to.bytes, port};
    if (udp_->flows.contains(key) || udp_->bound.contains({from.bytes, p}) ||
        udp_->bound.contains({netip::FromV4(0).bytes, p})) {
      continue;
    }
    auto socket = std::make_unique<UDPSocket>(this, from, p, false, UDPAddr{to, port});
    udp_->flows.emplace(key, socket.get());
    return std::unique_ptr<web::Conn>(
        std::make_unique<UDPPeerConn>(std::move(socket), UDPAddr{from, p}, UDPAddr{to, port}));
  }
  return base::Fail("dial udp " + address + ": no free local port");
}

void Stack::SetUDPForwarder(size_t max_flows, UDPForwarder forward) {
  std::lock_guard lock(udpForwardLock_);
  maxUDPFlows_ = max_flows;
  udpForward_ = std::move(forward);
}

bool Stack::IsLocal(const netip::IPAddr& ip) const {
  if (ip == o_.gateway) return true;
  for (const auto& v : o_.virtual_ips) {
    if (v == ip) return true;
  }
  return false;
}

bool Stack::OnLink(const netip::IPAddr& ip) const { return !o_.subnet.addr.Is4() || o_.subnet.Contains(ip); }

void Stack::NoteNeighbors() {
  c_.arp_neighbors = neighbors_.size();
  c_.arp_resolving = neighbors_.resolving();
  c_.arp_held = neighbors_.held();
}

bool Stack::IsBroadcast(const netip::IPAddr& ip) const {
  if (ip == netip::FromV4(0xffffffff)) return true;
  if (!o_.subnet.addr.Is4() || o_.subnet.bits >= 31) return false;
  uint32_t host = (uint32_t{1} << (32 - o_.subnet.bits)) - 1;
  return o_.subnet.Contains(ip) && (ip.V4() & host) == host;
}

thread_local const Stack* Stack::running_ = nullptr;

Stack::Ran Stack::RunNow(const std::shared_ptr<Runner>& runner, Stack* stack, const std::function<void()>& f) {
  if (running_ == stack) return Ran::kReentered;
  {
    std::lock_guard lock(runner->mu);
    if (runner->closed) return Ran::kClosed;
    running_ = stack;
    {
      tap::BatchScope batch(stack->o_.endpoint);
      stack->Drain();
      f();
      stack->RunAfter();
      // What came meanwhile is handled now rather than by the stack's
      // thread, which has yet to wake for it.
      stack->Drain();
    }
    running_ = nullptr;
  }
  RunHeld(runner, stack);
  return Ran::kNow;
}

void Stack::RunHeld(const std::shared_ptr<Runner>& runner, Stack* stack) {
  // A packet held after the last look, while this thread still held the
  // lock, is this thread's to run: its sender found the lock taken.
  while (!runner->held.Empty()) {
    std::unique_lock lock(runner->mu, std::try_to_lock);
    // Another thread runs: it looks again once it releases the lock.
    if (!lock.owns_lock() || runner->closed) return;
    running_ = stack;
    {
      tap::BatchScope batch(stack->o_.endpoint);
      stack->Drain();
    }
    running_ = nullptr;
  }
}

void Stack::Loop() {
  while (events_->WaitReady()) {
    {
      std::lock_guard lock(runner_->mu);
      running_ = this;
      {
        // What the work sends goes out together once it is done.
        tap::BatchScope batch(o_.endpoint);
        Drain();
      }
      running_ = nullptr;
    }
    RunHeld(runner_, this);
  }
}

void Stack::Drain() {
  std::vector<Event> batch;
  // The link's held packets first: they came before any of the link's
  // packets that the stack's own work queued since.
  runner_->held.TakeAll(batch);
  events_->TakeAll(batch);
  for (Event& ev : batch) Process(ev);
  while (!later_.empty()) {
    std::vector<std::function<void()>> runs;
    runs.swap(later_);
    for (auto& run : runs) {
      run();
      RunAfter();
    }
  }
}

void Stack::Later(std::function<void()> run) { later_.push_back(std::move(run)); }

void Stack::RunAfter() {
  while (!after_.empty()) {
    std::vector<std::function<void()>> calls;
    calls.swap(after_);
    for (auto& call : calls) call();
  }
}

void Stack::Process(Event& ev) {
  if (auto* in = std::get_if<Inbound>(&ev.what)) {
    if (in->protocol == kEtherTypeARP) {
      HandleARP(in->packet);
    } else if (in->protocol == kEtherTypeIPv4) {
      if (o_.capture) (void)o_.capture->WritePacket(in->packet);
      HandleIPv4(in->packet);
      RunAfter();
    }
    return;
  }
  if (auto* run = std::get_if<std::function<void()>>(&ev.what)) {
    (*run)();
    RunAfter();
    return;
  }
  auto& [send, data] = std::get<std::pair<SendUDP, std::string>>(ev.what);
  netip::IPAddr dst = send.to.ip.Unmap();
  IPv4Header h;
  h.protocol = kProtocolUDP;
  h.src = send.src;
  h.dst = dst;
  SendIPv4(h, BuildUDP({send.src_port, send.to.port, std::move(data)}, send.src, dst));
  c_.udp_sent++;
}

void Stack::HandleARP(std::string_view packet) {
  auto arp = ParseARP(packet);
  if (!arp) return;
  // Whoever on the link asks or answers tells us where it is; an address
  // the stack has no route to is not noted.
  if (arp->sender_ip != netip::FromV4(0) && OnLink(arp->sender_ip)) {
    std::string key = arp->sender_ip.bytes;
    neighbors_.Learn(key, arp->sender_mac, Now());
    for (std::string& frame : neighbors_.Take(key)) WriteFrame(arp->sender_mac, kEtherTypeIPv4, std::move(frame));
    NoteNeighbors();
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
  WriteFrame(arp->sender_mac, kEtherTypeARP, WithRoom(BuildARP(reply)));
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
  if (!Reachable(p->header.src) && p->header.src != netip::FromV4(0)) {
    // Nothing could answer it (the one route is the subnet's): a made-up
    // source makes no connection, flow or host dial.
    c_.ip_no_route++;
    return;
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
  if (p->header.protocol == kProtocolUDP && (dst.V4() >> 28) != 0xe) {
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
  const netip::IPAddr& dst = p.header.dst;
  bool broadcast = IsBroadcast(dst);
  bool local = IsLocal(dst);
  size_t flows = 0;
  {
    std::lock_guard lock(udp_->mu);
    UDPAddr from{p.header.src, d->src_port};
    if (auto flow = udp_->flows.find({dst.bytes, d->dst_port, p.header.src.bytes, d->src_port});
        flow != udp_->flows.end()) {
      return flow->second->Deliver(std::move(from), std::move(d->payload));
    }
    UDPSocket* target = nullptr;
    if (local || broadcast) {
      auto exact = udp_->bound.find({dst.bytes, d->dst_port});
      if (exact != udp_->bound.end() && !broadcast) target = exact->second;
      if (!target) {
        auto any = udp_->bound.find({netip::FromV4(0).bytes, d->dst_port});
        if (any != udp_->bound.end() && (!broadcast || any->second->broadcast())) target = any->second;
      }
    }
    if (target) return target->Deliver(std::move(from), std::move(d->payload));
    flows = udp_->flows.size();
  }
  UDPForwarder forward;
  size_t max_flows = 0;
  {
    std::lock_guard lock(udpForwardLock_);
    forward = udpForward_;
    max_flows = maxUDPFlows_;
  }
  if (!forward) {
    c_.udp_unknown_port++;
    return;
  }
  // A guest may not hold more flows than the bound allows at once.
  if (flows >= max_flows) {
    c_.udp_flows_dropped++;
    return;
  }
  UDPFlowRequest request(this, TCPEndpointID{dst, d->dst_port, p.header.src, d->src_port}, &d->payload);
  forward(request);
  if (!request.created) c_.udp_unknown_port++;
}

void Stack::SendIPv4Frame(const IPv4Header& header, std::string frame, const tap::SegmentOffload* offload) {
  size_t mtu = o_.endpoint->MTU() ? o_.endpoint->MTU() : 1500;
  if (offload) {
    if (frame.size() - kRoom > tap::kMaxOffloadPacket) return;
  } else if (frame.size() - kRoom > mtu) {
    return SendIPv4(header, std::string_view(frame).substr(kRoom + 20));
  }
  IPv4Header h = header;
  h.id = next_id_++;
  WriteIPv4Header(frame, h, kRoom);
  Transmit(header.dst, std::move(frame), offload);
}

void Stack::SendIPv4(const IPv4Header& header, std::string_view payload) {
  IPv4Header h = header;
  h.id = next_id_++;
  auto pieces = Fragment(h, payload, o_.endpoint->MTU() ? o_.endpoint->MTU() : 1500);
  if (!pieces) {
    base::log::Debug("stack: " + pieces.error().message());
    return;
  }
  for (std::string& piece : *pieces) Transmit(header.dst, WithRoom(piece));
}

void Stack::Transmit(const netip::IPAddr& dst, std::string frame, const tap::SegmentOffload* offload) {
  if (o_.capture) (void)o_.capture->WritePacket(std::string_view(frame).substr(kRoom));
  c_.ip_sent++;
  if (IsBroadcast(dst)) {
    if (offload) return;
    return WriteFrame(kBroadcastMAC, kEtherTypeIPv4, std::move(frame));
  }
  netip::IPAddr hop = dst;
  if (!OnLink(dst)) {
    // The one route is the subnet's: an answer to a source outside it (a
    // guest's made-up address) goes nowhere, unless a router takes it.
    if (!o_.router) {
      c_.ip_no_route++;
      return;
    }
    hop = *o_.router;
  }
  Clock::time_point now = Now();
  if (auto mac = neighbors_.Lookup(hop.bytes, now)) return WriteFrame(*mac, kEtherTypeIPv4, std::move(frame), offload);
  // A segment-offload frame is not held: the segments it carries go again
  // when the retransmission comes.
  if (offload) return;
  // Ask where the next hop is and hold the packet until the answer.
  bool ask = neighbors_.Hold(hop.bytes, std::move(frame), now);
  NoteNeighbors();
  if (!ask) return;
  ARPPacket request{1, o_.endpoint->LinkAddress(), o_.gateway, std::string(6, '\0'), hop};
  c_.arp_requests_sent++;
  WriteFrame(kBroadcastMAC, kEtherTypeARP, WithRoom(BuildARP(request)));
}

void Stack::WriteFrame(const std::string& mac, uint16_t protocol, std::string frame,
                       const tap::SegmentOffload* offload) {
  (void)o_.endpoint->WriteFrame(frame, mac, protocol, offload);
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
  v["ARP"]["Neighbors"] = c_.arp_neighbors.load();
  v["ARP"]["AddressesBeingResolved"] = c_.arp_resolving.load();
  v["ARP"]["PacketsAwaitingResolution"] = c_.arp_held.load();
  v["IP"]["PacketsWithoutRoute"] = c_.ip_no_route.load();
  v["Link"]["PacketsLeftToTheRunningThread"] = c_.link_held.load();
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
  v["TCP"]["ConnectionsRefusedAtLimit"] = c_.tcp_connections_refused.load();
  v["UDP"]["PacketsReceived"] = c_.udp_received.load();
  v["UDP"]["PacketsSent"] = c_.udp_sent.load();
  v["UDP"]["UnknownPortErrors"] = c_.udp_unknown_port.load();
  v["UDP"]["MalformedPacketsReceived"] = c_.udp_malformed.load();
  v["UDP"]["ReceiveBufferErrors"] = c_.udp_receive_dropped.load();
  v["UDP"]["ForwardedFlows"] = c_.udp_flows.load();
  v["UDP"]["ForwardedFlowsDropped"] = c_.udp_flows_dropped.load();
  return v;
}

}  // namespace tolv::vm::network::stack
