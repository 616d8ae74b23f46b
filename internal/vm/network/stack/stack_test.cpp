#include "internal/vm/network/stack/stack.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/foundation/base/net_error.h"
#include "internal/vm/network/dhcp/server.h"
#include "internal/vm/network/stack/guest_harness.h"

namespace tolv::vm::network::stack {
namespace {

using namespace std::chrono_literals;

// The gateway behind a switch, and a guest port the test speaks raw frames
// on.
class StackTest : public ::testing::Test, public GuestHarness {
 protected:
  void SetUp() override { ASSERT_TRUE(Start([this](StackOptions& o) { Configure(o); })); }
  void TearDown() override { Stop(); }

  virtual void Configure(StackOptions&) {}

  void Send(const std::string& frame) { ASSERT_TRUE(GuestHarness::Send(frame)); }
};

TEST_F(StackTest, AnswersARPOnlyAboutTheGatewayAddress) {
  Send(ARPFrame(1, "192.168.5.77"));
  Send(ARPFrame(1, "192.168.5.2"));
  auto reply = Recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->substr(0, 12), kGuestMAC + kGatewayMAC);
  auto arp = ParseARP(reply->substr(14));
  ASSERT_TRUE(arp);
  EXPECT_EQ(arp->op, 2);
  EXPECT_EQ(arp->sender_ip.String(), "192.168.5.2");
  EXPECT_EQ(arp->sender_mac, kGatewayMAC);
  EXPECT_EQ(arp->target_ip.String(), "192.168.5.15");
  EXPECT_EQ(Recv(200ms), std::nullopt);
  EXPECT_EQ(stack->Stats()["ARP"]["RequestsReceived"], 2u);
}

// A switch that notes how deeply the stack's batches were open when each
// frame came.
class BatchRecordingSwitch : public tap::NetworkSwitch {
 public:
  void DeliverNetworkPacket(uint16_t, std::string_view frame) override { Note(std::string(frame)); }
  void DeliverOwned(uint16_t, std::string&& frame) override { Note(std::move(frame)); }
  void BeginBatch() override {
    std::lock_guard lock(mu);
    depth++;
  }
  void EndBatch() override {
    std::lock_guard lock(mu);
    depth--;
    ended++;
    cv.notify_all();
  }
  void Note(std::string frame) {
    std::lock_guard lock(mu);
    frames.push_back({std::move(frame), depth});
  }
  std::mutex mu;
  std::condition_variable cv;
  int depth = 0;
  int ended = 0;
  std::vector<std::pair<std::string, int>> frames;
};

TEST(StackBatch, WhatTheStackSendsGoesOutInABatchOfItsWork) {
  auto ep = tap::LinkEndpoint::New(false, 1500, "5a:94:ef:e4:0c:dd", "192.168.5.2", {});
  ASSERT_TRUE(ep);
  BatchRecordingSwitch rs;
  (*ep)->Connect(&rs);
  StackOptions o;
  o.endpoint = ep->get();
  o.subnet = *netip::ParsePrefix("192.168.5.0/24");
  o.gateway = *netip::ParseIP("192.168.5.2");
  Stack stack(o);
  GuestHarness guest;
  // Two requests: whether the switch's thread runs them or the stack's,
  // each answer leaves inside a batch, which then ends.
  for (int i = 0; i < 2; i++) {
    std::string request = guest.ARPFrame(1, "192.168.5.2").substr(tap::kEthernetHeaderSize);
    if (i == 0) {
      stack.DeliverNetworkPacket(kEtherTypeARP, request);
    } else {
      std::thread([&] { stack.DeliverNetworkPacket(kEtherTypeARP, request); }).join();
    }
  }
  std::unique_lock lock(rs.mu);
  ASSERT_TRUE(rs.cv.wait_for(lock, 5s, [&] { return rs.frames.size() == 2 && rs.depth == 0; }));
  for (const auto& [frame, depth] : rs.frames) {
    EXPECT_EQ(frame.substr(0, 12), kGuestMAC + kGatewayMAC);
    EXPECT_GE(depth, 1);
  }
  EXPECT_GE(rs.ended, 2);
  lock.unlock();
  stack.Close();
}

TEST_F(StackTest, AnswersPingAfterResolvingTheGuest) {
  std::string echo("\x08\x00\x00\x00\x00\x07\x00\x01", 8);
  echo += "ping!";
  uint16_t sum = Checksum(echo);
  echo[2] = static_cast<char>(sum >> 8);
  echo[3] = static_cast<char>(sum & 0xff);
  IPv4Header h;
  h.protocol = kProtocolICMP;
  h.src = *netip::ParseIP("192.168.5.15");
  h.dst = *netip::ParseIP("192.168.5.2");
  Send(Ether(kGatewayMAC, kGuestMAC, kEtherTypeIPv4, BuildIPv4(h, echo)));
  // The gateway first asks where the guest is.
  auto who = Recv();
  ASSERT_TRUE(who);
  EXPECT_EQ(who->substr(0, 6), kBroadcastMAC);
  auto request = ParseARP(who->substr(14));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->op, 1);
  EXPECT_EQ(request->target_ip.String(), "192.168.5.15");
  Send(ARPFrame(2, "192.168.5.2"));
  auto reply = Recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->substr(0, 12), kGuestMAC + kGatewayMAC);
  auto ip = ParseIPv4(reply->substr(14));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->header.src.String(), "192.168.5.2");
  EXPECT_EQ(ip->header.dst.String(), "192.168.5.15");
  EXPECT_EQ(ip->payload[0], 0);
  EXPECT_EQ(ip->payload.substr(4), echo.substr(4));
}

TEST_F(StackTest, ServesDHCPOnTheBroadcastSocket) {
  Configuration config{.MTU = 1500, .Subnet = "192.168.5.0/24", .GatewayIP = "192.168.5.2"};
  IPPool pool(*netip::ParsePrefix("192.168.5.0/24"));
  pool.Reserve(*netip::ParseIP("192.168.5.2"), "5a:94:ef:e4:0c:dd");
  pool.Reserve(*netip::ParseIP("192.168.5.15"), "52:55:55:12:34:56");
  auto made = dhcp::New(config, *stack, pool);
  ASSERT_TRUE(made) << made.error().message();
  dhcp::Server& server = **made;
  EXPECT_EQ(dhcp::Dial(*stack).error().message(), "bind udp 0.0.0.0:67: address in use");
  std::thread serving([&] { (void)server.Serve(); });

  dhcp::Message discover;
  discover.xid = 0xabcdef01;
  discover.chaddr = kGuestMAC + std::string(10, '\0');
  discover.SetOption(dhcp::kOptionDHCPMessageType, "\x01");
  IPv4Header h;
  h.protocol = kProtocolUDP;
  h.src = netip::FromV4(0);
  h.dst = netip::FromV4(0xffffffff);
  std::string udp = BuildUDP({68, 67, dhcp::Encode(discover)}, h.src, h.dst);
  Send(Ether(kBroadcastMAC, kGuestMAC, kEtherTypeIPv4, BuildIPv4(h, udp)));

  auto frame = Recv();
  ASSERT_TRUE(frame);
  // To everyone, from the gateway's MAC and address, port 67 to 68.
  EXPECT_EQ(frame->substr(0, 12), kBroadcastMAC + kGatewayMAC);
  auto ip = ParseIPv4(frame->substr(14));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->header.src.String(), "192.168.5.2");
  EXPECT_EQ(ip->header.dst.String(), "255.255.255.255");
  auto d = ParseUDP(ip->payload, ip->header.src, ip->header.dst);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->src_port, 67);
  EXPECT_EQ(d->dst_port, 68);
  auto offer = dhcp::Decode(d->payload);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->Type(), dhcp::MessageType::kOffer);
  EXPECT_EQ(offer->yiaddr.String(), "192.168.5.15");
  EXPECT_EQ(offer->xid, 0xabcdef01u);
  server.Close();
  serving.join();
}

TEST_F(StackTest, UDPToAPortNobodyHoldsIsCounted) {
  IPv4Header h;
  h.protocol = kProtocolUDP;
  h.src = *netip::ParseIP("192.168.5.15");
  h.dst = *netip::ParseIP("192.168.5.2");
  Send(Ether(kGatewayMAC, kGuestMAC, kEtherTypeIPv4, BuildIPv4(h, BuildUDP({4000, 9, "x"}, h.src, h.dst))));
  Send(kGatewayMAC + kGuestMAC + std::string("\x08\x00", 2) + "garbage");
  for (int i = 0; i < 2000 && stack->Stats()["IP"]["MalformedPacketsReceived"] == 0u; i++) std::this_thread::sleep_for(5ms);
  json::Value stats = stack->Stats();
  EXPECT_EQ(stats["UDP"]["UnknownPortErrors"], 1u);
  EXPECT_EQ(stats["IP"]["MalformedPacketsReceived"], 1u);
  EXPECT_EQ(stats["IP"]["PacketsReceived"], 2u);
}


// ---- TCP: the test is the guest, building segments and checking replies ----

class TCPTest : public StackTest {
 protected:
  void Configure(StackOptions& o) override {
    o.own_timer = false;
    o.now = [this] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(now_ms.load()); };
    o.tcp_buffer = 4096;
  }
  void SetUp() override {
    StackTest::SetUp();
    requests = std::make_shared<base::BlockingQueue<std::unique_ptr<TCPRequest>>>(64);
    auto q = requests;
    stack->SetTCPForwarder(10, [q](std::unique_ptr<TCPRequest> r) { q->Send(std::move(r)); });
    // The gateway learns where the guest is.
    Send(ARPFrame(2, "192.168.5.2"));
  }
  void TearDown() override {
    requests->Close();
    StackTest::TearDown();
  }

  void Advance(std::chrono::milliseconds d) {
    now_ms += d.count();
    stack->RunTimers();
  }

  void SendSeg(const TCPSegment& s, const std::string& dst = kServer) { ASSERT_TRUE(GuestHarness::SendSeg(s, dst)); }
  TCPSegment Seg(uint8_t flags, uint32_t seq, uint32_t ack, std::string payload = {}, uint16_t port = 40000) {
    return GuestSeg(flags, seq, ack, port, 80, std::move(payload));
  }
  // Until the stack has taken n segments.
  void WaitSegments(uint64_t n) {
    for (int i = 0; i < 2000 && stack->Stats()["TCP"]["SegmentsReceived"] < n; i++) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(stack->Stats()["TCP"]["SegmentsReceived"], n);
  }
  std::unique_ptr<TCPRequest> NextRequest() {
    auto r = requests->Recv();
    return r ? std::move(*r) : nullptr;
  }

  // A connection from guest port 40000 to the server, the guest's first
  // byte at sequence 1001 and the gateway's at iss + 1.
  std::unique_ptr<web::Conn> Establish(uint32_t* iss) {
    SendSeg(Seg(kTCPSyn, 1000, 0));
    auto request = NextRequest();
    if (!request) return nullptr;
    auto conn = request->Complete();
    EXPECT_TRUE(conn) << conn.error().message();
    auto synack = RecvSeg();
    EXPECT_TRUE(synack);
    if (!conn || !synack) return nullptr;
    *iss = synack->second.seq;
    SendSeg(Seg(kTCPAck, 1001, *iss + 1));
    return std::move(*conn);
  }
  std::string ReadAll(web::Conn& c, size_t n) {
    std::string out;
    char buf[8192];
    while (out.size() < n) {
      auto k = c.Read(buf, sizeof buf);
      if (!k || *k == 0) break;
      out.append(buf, *k);
    }
    return out;
  }

  // A ping to the gateway and its answer: the stack has handled what the
  // guest sent before.
  bool Ping() {
    std::string echo("\x08\x00\x00\x00\x00\x07\x00\x01", 8);
    uint16_t sum = Checksum(echo);
    echo[2] = static_cast<char>(sum >> 8);
    echo[3] = static_cast<char>(sum & 0xff);
    IPv4Header h;
    h.protocol = kProtocolICMP;
    h.src = *netip::ParseIP(kGuestIP);
    h.dst = *netip::ParseIP("192.168.5.2");
    Send(Ether(kGatewayMAC, kGuestMAC, kEtherTypeIPv4, BuildIPv4(h, echo)));
    while (auto frame = Recv()) {
      if (frame->size() < 14 || frame->substr(12, 2) != std::string("\x08\x00", 2)) continue;
      auto ip = ParseIPv4(frame->substr(14));
      if (ip && ip->header.protocol == kProtocolICMP) return true;
    }
    return false;
  }

  static inline const std::string kServer = "93.184.216.34";
  std::atomic<int64_t> now_ms{1000000};
  std::shared_ptr<base::BlockingQueue<std::unique_ptr<TCPRequest>>> requests;
};

TEST(TCPCodec, RoundTripsHeaderAndOptions) {
  auto a = *netip::ParseIP("10.0.0.1"), b = *netip::ParseIP("10.0.0.2");
  TCPSegment s;
  s.src_port = 1234;
  s.dst_port = 80;
  s.seq = 0xfffffff0;
  s.ack = 7;
  s.flags = kTCPSyn | kTCPAck;
  s.window = 29200;
  s.mss = 1460;
  s.window_scale = 7;
  s.timestamp = TCPSegment::Timestamp{0x89abcdef, 0x01020304};
  s.payload = "abc";
  std::string bytes = BuildTCP(s, a, b);
  auto back = ParseTCP(bytes, a, b);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->seq, s.seq);
  EXPECT_EQ(back->ack, 7u);
  EXPECT_EQ(back->flags, s.flags);
  EXPECT_EQ(back->window, 29200);
  EXPECT_EQ(back->mss, 1460);
  EXPECT_EQ(back->window_scale, 7);
  ASSERT_TRUE(back->timestamp);
  EXPECT_EQ(back->timestamp->value, 0x89abcdefu);
  EXPECT_EQ(back->timestamp->echo, 0x01020304u);
  EXPECT_EQ(back->payload, "abc");
  // Another address pair, a flipped bit or a cut header fail.
  EXPECT_FALSE(ParseTCP(bytes, a, a));
  std::string flipped = bytes;
  flipped.back() ^= 1;
  EXPECT_FALSE(ParseTCP(flipped, a, b));
  EXPECT_FALSE(ParseTCP(bytes.substr(0, 19), a, b));
  EXPECT_TRUE(SeqLT(0xfffffff0u, 5u));
  EXPECT_FALSE(SeqLT(5u, 0xfffffff0u));
}

TEST_F(TCPTest, HandshakeWaitsForTheDialAndAnswersAsTheDestination) {
  TCPSegment syn = Seg(kTCPSyn, 1000, 0);
  syn.mss = 1460;
  syn.window_scale = 7;
  SendSeg(syn);
  auto request = NextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->ID().local.String(), kServer);
  EXPECT_EQ(request->ID().local_port, 80);
  EXPECT_EQ(request->ID().remote.String(), "192.168.5.15");
  EXPECT_EQ(request->ID().remote_port, 40000);
  // Nothing answers while the dial runs, and the guest's repeated SYN makes
  // no second attempt.
  SendSeg(syn);
  EXPECT_EQ(RecvSeg(200ms), std::nullopt);
  auto conn = request->Complete();
  ASSERT_TRUE(conn) << conn.error().message();
  auto synack = RecvSeg();
  ASSERT_TRUE(synack);
  auto& [h, s] = *synack;
  EXPECT_EQ(h.src.String(), kServer);
  EXPECT_EQ(h.dst.String(), "192.168.5.15");
  EXPECT_EQ(s.src_port, 80);
  EXPECT_EQ(s.dst_port, 40000);
  EXPECT_EQ(s.flags, kTCPSyn | kTCPAck);
  EXPECT_EQ(s.ack, 1001u);
  EXPECT_EQ(s.mss, 1460);
  EXPECT_TRUE(s.window_scale);
  EXPECT_TRUE(requests->Empty());
  EXPECT_EQ(stack->Stats()["TCP"]["ForwardRequests"], 1u);

  SendSeg(Seg(kTCPAck, 1001, s.seq + 1, "hello"));
  char buf[16];
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "hello");
  auto ack = RecvSeg();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->second.ack, 1006u);

  ASSERT_TRUE((*conn)->Write("world"));
  auto data = RecvSeg();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->second.seq, s.seq + 1);
  EXPECT_EQ(data->second.payload, "world");
  EXPECT_EQ((*conn)->LocalAddr(), kServer + ":80");
  EXPECT_EQ((*conn)->RemoteAddr(), "192.168.5.15:40000");
}

TEST_F(TCPTest, TheCallingThreadSendsAtOnce) {
  // The SYN-ACK is on the guest's link when Complete returns, and a
  // stream's bytes, end and window update are when the call returns: no
  // timer and no other thread sends them.
  SendSeg(Seg(kTCPSyn, 1000, 0));
  auto request = NextRequest();
  ASSERT_TRUE(request);
  auto conn = request->Complete();
  ASSERT_TRUE(conn) << conn.error().message();
  auto synack = RecvSeg(0ms);
  ASSERT_TRUE(synack);
  EXPECT_EQ(synack->second.flags, kTCPSyn | kTCPAck);
  uint32_t iss = synack->second.seq;
  SendSeg(Seg(kTCPAck, 1001, iss + 1));
  WaitSegments(2);

  ASSERT_TRUE((*conn)->Write("now"));
  auto data = RecvSeg(0ms);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->second.payload, "now");
  EXPECT_EQ(data->second.seq, iss + 1);

  // The guest fills the 4096-byte window; reading it opens the window again.
  SendSeg(Seg(kTCPAck, 1001, iss + 4, std::string(4096, 'g')));
  auto full = RecvSeg();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->second.window, 0);
  std::string got = ReadAll(**conn, 4096);
  EXPECT_EQ(got.size(), 4096u);
  auto update = RecvSeg(0ms);
  ASSERT_TRUE(update);
  EXPECT_GT(update->second.window, 0);

  ASSERT_FALSE((*conn)->CloseWrite());
  auto fin = RecvSeg(0ms);
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->second.Has(kTCPFin));
}

TEST_F(TCPTest, WhatTheGuestSendsWhileAStreamsThreadSendsIsLeftToThatThreadInOrder) {
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  WaitSegments(2);
  // The stream's thread stops in its first data segment's write, holding
  // the stack's work, until the guest's segments are all on the link.
  struct Sent {
    std::thread::id thread;
    uint32_t ack;
    std::string payload;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::vector<Sent> sent;
  watch = [&](std::string_view frame) {
    if (frame.size() < 14 || frame.substr(12, 2) != std::string_view("\x08\x00", 2)) return;
    auto ip = ParseIPv4(frame.substr(14));
    if (!ip || ip->header.protocol != kProtocolTCP) return;
    auto seg = ParseTCP(ip->payload, ip->header.src, ip->header.dst);
    if (!seg) return;
    std::unique_lock lock(mu);
    sent.push_back({std::this_thread::get_id(), seg->ack, std::string(seg->payload)});
    if (seg->payload != "hold") return;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  std::thread::id writer_id;
  std::thread writer([&] {
    writer_id = std::this_thread::get_id();
    EXPECT_TRUE(conn->Write("hold"));
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  std::string all;
  uint32_t seq = 1001;
  for (int i = 0; i < 8; i++) {
    std::string piece = "piece " + std::to_string(i) + ";";
    SendSeg(Seg(kTCPAck | kTCPPsh, seq, iss + 1, piece));
    seq += static_cast<uint32_t>(piece.size());
    all += piece;
  }
  for (int i = 0; i < 2000 && stack->Stats()["Link"]["PacketsLeftToTheRunningThread"] < 8u; i++) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(stack->Stats()["Link"]["PacketsLeftToTheRunningThread"], 8u);
  // Nobody else took them on meanwhile.
  EXPECT_EQ(stack->Stats()["TCP"]["SegmentsReceived"], 2u);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  writer.join();
  std::vector<Sent> by_writer;
  {
    std::lock_guard lock(mu);
    by_writer = sent;
  }
  // The stream's thread handled them once its own work was done, one after
  // the other: each is acknowledged at once, each acknowledgement further
  // than the one before, and the reader gets every byte once, in order.
  ASSERT_FALSE(conn->SetReadDeadline(base::Clock::now() + 10s));
  EXPECT_EQ(ReadAll(*conn, all.size()), all);
  WaitSegments(10);
  watch = nullptr;
  std::vector<uint32_t> acks;
  bool hold_seen = false;
  for (const Sent& s : by_writer) {
    if (s.payload == "hold") hold_seen = true;
    if (!hold_seen || !s.payload.empty()) continue;
    EXPECT_EQ(s.thread, writer_id);
    acks.push_back(s.ack);
  }
  ASSERT_FALSE(acks.empty());
  for (size_t i = 1; i < acks.size(); i++) EXPECT_TRUE(SeqLT(acks[i - 1], acks[i])) << "acknowledgement " << i;
  EXPECT_EQ(acks.back(), seq);
}

TEST_F(TCPTest, WithSegmentsInFlightTheGuestsNextAcknowledgementSendsWhatIsWritten) {
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  WaitSegments(2);
  const size_t mss = 536;  // the guest's SYN named none
  std::string received;
  // The guest's segments from the next one on until n bytes came, each
  // where the one before ended.
  auto take = [&](size_t n, std::chrono::milliseconds wait) {
    std::string got;
    while (got.size() < n) {
      auto seg = RecvSeg(wait);
      if (!seg) break;
      if (seg->second.payload.empty()) continue;
      EXPECT_EQ(seg->second.seq, iss + 1 + received.size() + got.size());
      got += seg->second.payload;
    }
    received += got;
    return got;
  };
  const std::string first(4 * mss, 'a');
  ASSERT_TRUE(conn->Write(first));
  EXPECT_EQ(take(first.size(), 0ms), first);
  // Four segments in flight: the next bytes wait for the guest's
  // acknowledgement, which sends them.
  ASSERT_TRUE(conn->Write("second"));
  EXPECT_EQ(RecvSeg(200ms), std::nullopt);
  SendSeg(Seg(kTCPAck, 1001, iss + 1 + 2 * mss));
  EXPECT_EQ(take(6, 2000ms), "second");
  // Once the guest has everything, a write goes out at once.
  SendSeg(Seg(kTCPAck, 1001, iss + 1 + received.size()));
  WaitSegments(4);
  ASSERT_TRUE(conn->Write("third"));
  EXPECT_EQ(take(5, 0ms), "third");

  // An acknowledgement that is lost does not hold the bytes back: the
  // retransmission sends them with what was in flight.
  SendSeg(Seg(kTCPAck, 1001, iss + 1 + received.size()));
  WaitSegments(5);
  const size_t before = received.size();
  ASSERT_TRUE(conn->Write(std::string(4 * mss, 'b')));
  EXPECT_EQ(take(4 * mss, 0ms).size(), 4 * mss);
  ASSERT_TRUE(conn->Write("fourth"));
  EXPECT_EQ(RecvSeg(200ms), std::nullopt);
  Advance(1500ms);
  std::string again;
  while (again.size() < 4 * mss + 6) {
    auto seg = RecvSeg();
    ASSERT_TRUE(seg) << "after " << again.size() << " bytes";
    if (seg->second.payload.empty()) continue;
    EXPECT_EQ(seg->second.seq, iss + 1 + before + again.size());
    again += seg->second.payload;
  }
  EXPECT_EQ(again, std::string(4 * mss, 'b') + "fourth");
  received = received.substr(0, before) + again;

  // The end of the stream is never left waiting: the last bytes and the
  // FIN go out at once.
  SendSeg(Seg(kTCPAck, 1001, iss + 1 + received.size()));
  WaitSegments(6);
  ASSERT_TRUE(conn->Write(std::string(4 * mss, 'c')));
  EXPECT_EQ(take(4 * mss, 0ms).size(), 4 * mss);
  ASSERT_TRUE(Stack::WriteLast(*conn, "last"));
  auto end = RecvSeg(0ms);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->second.payload, "last");
  EXPECT_EQ(end->second.seq, iss + 1 + received.size());
  EXPECT_TRUE(end->second.Has(kTCPFin));
}

TEST_F(TCPTest, RefusedOrAbandonedAttemptsAreReset) {
  SendSeg(Seg(kTCPSyn, 500, 0, {}, 40001));
  NextRequest()->Reset();
  auto rst = RecvSeg();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->second.flags, kTCPRst | kTCPAck);
  EXPECT_EQ(rst->second.ack, 501u);
  EXPECT_EQ(rst->second.dst_port, 40001);

  // A request dropped without an answer resets too.
  SendSeg(Seg(kTCPSyn, 900, 0, {}, 40002));
  NextRequest().reset();
  rst = RecvSeg();
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->second.Has(kTCPRst));
  EXPECT_EQ(rst->second.ack, 901u);
}

TEST_F(TCPTest, AttemptsBeyondTheLimitAreDroppedUntilOneEnds) {
  auto q = requests;
  stack->SetTCPForwarder(2, [q](std::unique_ptr<TCPRequest> r) { q->Send(std::move(r)); });
  SendSeg(Seg(kTCPSyn, 100, 0, {}, 1001));
  SendSeg(Seg(kTCPSyn, 100, 0, {}, 1002));
  SendSeg(Seg(kTCPSyn, 100, 0, {}, 1003));
  auto first = NextRequest();
  auto second = NextRequest();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(RecvSeg(200ms), std::nullopt);  // the third SYN got no answer
  EXPECT_TRUE(requests->Empty());
  EXPECT_EQ(stack->Stats()["TCP"]["ForwardRequestsDropped"], 1u);
  first->Reset();
  ASSERT_TRUE(RecvSeg());
  // The guest's retransmitted SYN now finds room.
  SendSeg(Seg(kTCPSyn, 100, 0, {}, 1003));
  auto third = NextRequest();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ID().remote_port, 1003);
}

TEST_F(TCPTest, WithoutForwarderOrConnectionSegmentsAreReset) {
  // An ACK for no connection: the reset takes its sequence from the ACK.
  SendSeg(Seg(kTCPAck, 77, 4242, "stray"));
  auto rst = RecvSeg();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->second.flags, kTCPRst);
  EXPECT_EQ(rst->second.seq, 4242u);
  stack->SetTCPForwarder(10, nullptr);
  SendSeg(Seg(kTCPSyn, 10, 0));
  rst = RecvSeg();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->second.flags, kTCPRst | kTCPAck);
  EXPECT_EQ(rst->second.ack, 11u);
}

TEST_F(TCPTest, OutOfOrderDataIsHeldAndDeliveredInOrder) {
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  SendSeg(Seg(kTCPAck, 1006, iss + 1, "world"));
  auto ack = RecvSeg();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->second.ack, 1001u);  // still waiting for the first bytes
  EXPECT_FALSE(conn->InputReady());
  SendSeg(Seg(kTCPAck, 1001, iss + 1, "hello"));
  ack = RecvSeg();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->second.ack, 1011u);
  EXPECT_EQ(ReadAll(*conn, 10), "helloworld");
  // A repeat of old bytes changes nothing.
  SendSeg(Seg(kTCPAck, 1003, iss + 1, "llo"));
  ack = RecvSeg();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->second.ack, 1011u);
  EXPECT_FALSE(conn->InputReady());
}

TEST_F(TCPTest, RetransmitsOnTheTimerUntilAcknowledged) {
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write("payload"));
  auto lost = RecvSeg();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->second.payload, "payload");
  Advance(500ms);
  EXPECT_EQ(RecvSeg(200ms), std::nullopt);  // not due yet
  Advance(600ms);
  auto again = RecvSeg();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second.seq, iss + 1);
  EXPECT_EQ(again->second.payload, "payload");
  EXPECT_EQ(stack->Stats()["TCP"]["Retransmits"], 1u);
  // The time-out doubled: one second more is not enough.
  Advance(1100ms);
  EXPECT_EQ(RecvSeg(200ms), std::nullopt);
  Advance(1000ms);
  again = RecvSeg();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second.payload, "payload");
  SendSeg(Seg(kTCPAck, 1001, iss + 8));
  WaitSegments(3);
  Advance(10s);
  EXPECT_EQ(RecvSeg(200ms), std::nullopt);
  EXPECT_EQ(stack->Stats()["TCP"]["Retransmits"], 2u);
}

TEST_F(TCPTest, ThreeDuplicateAcksRetransmitAtOnce) {
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(std::string(3000, 'a')));
  std::vector<TCPSegment> sent;
  while (auto s = RecvSeg(300ms)) sent.push_back(s->second);
  ASSERT_GE(sent.size(), 2u);
  // The first segment was lost; the guest acknowledges the start three
  // times over.
  for (int i = 0; i < 3; i++) SendSeg(Seg(kTCPAck, 1001, iss + 1));
  auto again = RecvSeg();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second.seq, iss + 1);
  EXPECT_EQ(again->second.payload, sent[0].payload);
  EXPECT_EQ(stack->Stats()["TCP"]["FastRetransmits"], 1u);
}

TEST_F(TCPTest, HalfCloseInBothDirections) {
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  SendSeg(Seg(kTCPAck | kTCPFin, 1001, iss + 1, "bye"));
  EXPECT_EQ(ReadAll(*conn, 100), "bye");
  char c;
  EXPECT_EQ(conn->Read(&c, 1), size_t{0});
  auto ack = RecvSeg();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->second.ack, 1005u);  // the bytes and the FIN
  // The other direction still carries data, then ends.
  ASSERT_TRUE(conn->Write("answer"));
  auto data = RecvSeg();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->second.payload, "answer");
  ASSERT_FALSE(conn->CloseWrite());
  auto fin = RecvSeg();
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->second.Has(kTCPFin));
  EXPECT_EQ(fin->second.seq, iss + 7);
  EXPECT_FALSE(conn->Write("more"));
  SendSeg(Seg(kTCPAck, 1005, iss + 8));
  WaitSegments(4);
  // Once lingering is over the connection is gone: a stray ACK is reset.
  Advance(5s);
  SendSeg(Seg(kTCPAck, 1005, iss + 8));
  auto rst = RecvSeg();
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->second.Has(kTCPRst));
}

// The guest's side of one short exchange, as a browser or a package
// manager makes it with "Connection: close": SYN from port at seq (with
// the timestamp ts when set), a request, the host answers and closes
// first, the guest closes; the gateway's side lingers then. Every segment
// to the guest is checked: none may be a reset, and the SYN is answered
// with the SYN-ACK of this connection at once. The clock never moves, so
// nothing is sent by a timer.
struct Exchange {
  bool reset = false;   // the stack sent a reset
  bool synack = false;  // the SYN got the SYN-ACK of this connection
  std::string answer;   // what the guest received
};

class PortReuseTest : public TCPTest {
 protected:
  std::optional<TCPSegment::Timestamp> Ts(std::optional<uint32_t> v) {
    if (!v) return std::nullopt;
    return TCPSegment::Timestamp{*v, 0};
  }
  TCPSegment GuestSeg(uint8_t flags, uint32_t seq, uint32_t ack, uint16_t port, std::optional<uint32_t> ts,
                      std::string payload = {}) {
    TCPSegment g = Seg(flags, seq, ack, std::move(payload), port);
    g.timestamp = Ts(ts);
    return g;
  }
  // The next segment to port; a reset is noted.
  std::optional<TCPSegment> Next(uint16_t port, Exchange& e) {
    while (auto r = RecvSeg()) {
      if (r->second.dst_port != port) continue;
      if (r->second.Has(kTCPRst)) e.reset = true;
      return r->second;
    }
    return std::nullopt;
  }

  Exchange Run(uint16_t port, uint32_t seq, std::optional<uint32_t> ts = std::nullopt) {
    Exchange e;
    int64_t clock = now_ms.load();
    SendSeg(GuestSeg(kTCPSyn, seq, 0, port, ts));
    // A new connection reaches the forwarder and nothing is answered until
    // its dial succeeded; a SYN the stack takes for the old connection gets
    // an answer of that one (an ACK, or a reset) and no attempt.
    for (int i = 0; i < 400 && requests->Empty(); i++) {
      if (auto r = RecvSeg(5ms); r && r->second.dst_port == port) {
        if (r->second.Has(kTCPRst)) e.reset = true;
        return e;
      }
    }
    if (requests->Empty()) return e;
    auto request = NextRequest();
    if (!request) return e;
    auto conn = request->Complete();
    if (!conn) return e;
    auto synack = Next(port, e);
    if (!synack) return e;
    e.synack = synack->flags == (kTCPSyn | kTCPAck) && synack->ack == seq + 1 && now_ms.load() == clock;
    if (!e.synack) return e;
    uint32_t iss = synack->seq;
    auto ts1 = ts ? std::optional<uint32_t>(*ts + 1) : std::nullopt;
    SendSeg(GuestSeg(kTCPAck | kTCPPsh, seq + 1, iss + 1, port, ts1, "GET"));
    if (ReadAll(**conn, 3) != "GET") return e;
    if (!(*conn)->Write("OK") || (*conn)->Close()) return e;
    // The gateway's ACK, the answer and its FIN, in whatever segments.
    bool fin = false;
    while (!fin && !e.reset) {
      auto s = Next(port, e);
      if (!s) return e;
      e.answer += s->payload;
      fin = s->Has(kTCPFin);
    }
    if (e.reset) return e;
    uint32_t end = iss + 1 + static_cast<uint32_t>(e.answer.size()) + 1;
    SendSeg(GuestSeg(kTCPAck | kTCPFin, seq + 4, end, port, ts1));
    auto last = Next(port, e);
    if (!last || last->ack != seq + 5) e.synack = false;
    return e;
  }
};

TEST_F(PortReuseTest, TwoThousandConnectionsFromFourPortsAreNeverReset) {
  // The guest cycles through four ports much faster than the gateway's side
  // forgets a finished connection; each new SYN lies beyond the old
  // connection's bytes, as a guest's kernel chooses it.
  constexpr int kConnections = 2000;
  uint32_t seq = 0xfff00000;  // wraps around on the way
  for (int i = 0; i < kConnections; i++) {
    uint16_t port = static_cast<uint16_t>(40100 + i % 4);
    Exchange e = Run(port, seq);
    ASSERT_FALSE(e.reset) << "connection " << i;
    ASSERT_TRUE(e.synack) << "connection " << i;
    ASSERT_EQ(e.answer, "OK") << "connection " << i;
    seq += 64013;
  }
  EXPECT_EQ(stack->Stats()["TCP"]["ResetsSent"], 0u);
  EXPECT_EQ(stack->Stats()["TCP"]["ForwardRequests"], uint64_t{kConnections});
}

TEST_F(PortReuseTest, ANewSYNOnALingeringPortStartsANewConnectionOnlyWhenItIsNewer) {
  struct Case {
    const char* name;
    int32_t seq_step;                // the new SYN's sequence number against the old one's
    std::optional<uint32_t> old_ts;  // the timestamps of the old connection and the new SYN
    std::optional<uint32_t> new_ts;
    bool reopens;
  };
  const Case cases[] = {
      {"beyond the old bytes", 100000, std::nullopt, std::nullopt, true},
      {"behind, no timestamps", -100000, std::nullopt, std::nullopt, false},
      {"within the old bytes", 2, std::nullopt, std::nullopt, false},
      {"behind, newer timestamp", -100000, 5000, 6000, true},
      {"behind, older timestamp", -100000, 5000, 4000, false},
      {"beyond, older timestamp", 100000, 5000, 4000, true},
  };
  uint16_t port = 40200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port++;
    uint32_t seq = 7000000;
    Exchange first = Run(port, seq, c.old_ts);
    ASSERT_TRUE(first.synack);
    ASSERT_FALSE(first.reset);
    uint32_t again = seq + static_cast<uint32_t>(c.seq_step);
    Exchange second = Run(port, again, c.new_ts);
    EXPECT_FALSE(second.reset);
    EXPECT_EQ(second.synack, c.reopens);
    EXPECT_EQ(second.answer, c.reopens ? "OK" : "");
    EXPECT_TRUE(requests->Empty());
  }
}

// Room for three connections of the guest, and four that linger.
class LingerLimitTest : public PortReuseTest {
 protected:
  void Configure(StackOptions& o) override {
    PortReuseTest::Configure(o);
    o.max_tcp_connections = 3;
    o.max_lingering = 4;
  }
};

TEST_F(LingerLimitTest, EndedConnectionsLeaveRoomForNewOnesAndOnlyTheNewestLinger) {
  // Ten short connections one after the other: those that ended and only
  // linger do not fill the guest's room.
  for (uint16_t i = 0; i < 10; i++) {
    Exchange e = Run(static_cast<uint16_t>(41000 + i), 5000);
    ASSERT_FALSE(e.reset) << "connection " << i;
    ASSERT_TRUE(e.synack) << "connection " << i;
    ASSERT_EQ(e.answer, "OK") << "connection " << i;
  }
  EXPECT_EQ(stack->Stats()["TCP"]["ConnectionsRefusedAtLimit"], 0u);
  // The guest's FIN again: the four newest still linger and acknowledge it;
  // the older ones were forgotten and are reset.
  for (uint16_t i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    uint16_t port = static_cast<uint16_t>(41000 + i);
    SendSeg(Seg(kTCPAck | kTCPFin, 5004, 0, {}, port));
    auto answer = RecvSeg();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->second.dst_port, port);
    EXPECT_EQ(answer->second.Has(kTCPRst), i < 6);
    if (i >= 6) EXPECT_EQ(answer->second.ack, 5005u);
  }
  EXPECT_TRUE(requests->Empty());
}

TEST_F(TCPTest, FullSizedSegmentsAreAcknowledgedEverySecondOneAndTheRestAtOnce) {
  // The guest names no MSS, so its full-sized segments carry 536 bytes.
  const std::string full(536, 'f'), small(10, 's');
  struct Step {
    enum Kind { kFull, kSmall, kFin, kEarly, kTimer } kind;
    std::optional<uint32_t> ack;  // the acknowledgement it gets at once, from the first byte 1001 on
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const uint32_t F = 536, S = 10;
  const Case cases[] = {
      {"two full ones, one acknowledgement", {{Step::kFull, {}}, {Step::kFull, 2 * F}}},
      {"four full ones, two", {{Step::kFull, {}}, {Step::kFull, 2 * F}, {Step::kFull, {}}, {Step::kFull, 4 * F}}},
      {"a small one after a full one acknowledges both", {{Step::kFull, {}}, {Step::kSmall, F + S}}},
      {"a small one alone", {{Step::kSmall, S}}},
      {"a FIN after a full one", {{Step::kFull, {}}, {Step::kFin, F + 1}}},
      {"a lone full one waits for the timer", {{Step::kFull, {}}, {Step::kTimer, F}}},
      {"what comes early is answered at once", {{Step::kEarly, 0}}},
  };
  uint16_t port = 40300;
  uint64_t segments = 0;  // sent by the guest so far
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port++;
    SendSeg(Seg(kTCPSyn, 1000, 0, {}, port));
    auto request = NextRequest();
    ASSERT_TRUE(request);
    auto conn = request->Complete();
    ASSERT_TRUE(conn);
    auto synack = RecvSeg();
    ASSERT_TRUE(synack);
    uint32_t iss = synack->second.seq;
    SendSeg(Seg(kTCPAck, 1001, iss + 1, {}, port));
    segments += 2;
    uint32_t next = 1001;
    for (const Step& step : c.steps) {
      if (step.kind != Step::kTimer) segments++;
      switch (step.kind) {
        case Step::kFull:
          SendSeg(Seg(kTCPAck, next, iss + 1, full, port));
          next += F;
          break;
        case Step::kSmall:
          SendSeg(Seg(kTCPAck | kTCPPsh, next, iss + 1, small, port));
          next += S;
          break;
        case Step::kFin:
          SendSeg(Seg(kTCPAck | kTCPFin, next, iss + 1, {}, port));
          break;
        case Step::kEarly:
          SendSeg(Seg(kTCPAck, next + F, iss + 1, full, port));
          break;
        case Step::kTimer:
          // Once the stack has taken every segment so far.
          WaitSegments(segments);
          Advance(50ms);
          break;
      }
      if (!step.ack) continue;
      // The first segment to the guest after this step: an acknowledgement
      // sent for an earlier step would come first and show less.
      auto ack = RecvSeg();
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->second.dst_port, port);
      EXPECT_EQ(ack->second.ack, 1001 + *step.ack);
      EXPECT_TRUE(ack->second.payload.empty());
    }
    (void)(*conn)->Close();
    // The connection's end (a FIN to the guest) is not looked at.
    while (RecvSeg(0ms)) {
    }
  }
}

TEST_F(TCPTest, OnlyTheLastSegmentOfAWriteIsPushed) {
  // The guest names no MSS: 536 bytes a segment. Each row is one write and
  // the sizes of the segments it goes out in.
  struct Case {
    size_t bytes;
    std::vector<size_t> segments;
  };
  const Case cases[] = {
      {2000, {536, 536, 536, 392}},
      {536, {536}},
      {1072, {536, 536}},
      {1, {1}},
  };
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  WaitSegments(2);
  uint32_t seq = iss + 1;
  uint64_t taken = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ASSERT_TRUE(conn->Write(std::string(c.bytes, 'w')));
    for (size_t i = 0; i < c.segments.size(); i++) {
      auto data = RecvSeg(0ms);
      ASSERT_TRUE(data);
      EXPECT_EQ(data->second.seq, seq);
      EXPECT_EQ(data->second.payload.size(), c.segments[i]);
      EXPECT_EQ(data->second.Has(kTCPPsh), i + 1 == c.segments.size()) << "segment " << i;
      seq += static_cast<uint32_t>(data->second.payload.size());
    }
    EXPECT_EQ(RecvSeg(0ms), std::nullopt);
    // The guest takes it all, which leaves the next write the whole window
    // (and nothing in flight) once the stack has taken the acknowledgement.
    SendSeg(Seg(kTCPAck, 1001, seq));
    WaitSegments(++taken);
  }
}

// The guest's port carries the virtio-net header, as a TAP opened with
// IFF_VNET_HDR does: the link takes segment-offload frames.
class OffloadTCPTest : public TCPTest {
 protected:
  void SetUp() override {
    protocol = "vnet";
    TCPTest::SetUp();
  }
};

TEST_F(OffloadTCPTest, MoreThanOneSegmentLeavesAsOneFrameThatTheLinkCuts) {
  // The guest names no MSS: 536 bytes a segment. Each row is one write.
  struct Case {
    size_t bytes;
    bool offload;
  };
  const Case cases[] = {{4000, true}, {536, false}, {537, true}, {100, false}};
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  WaitSegments(2);
  uint32_t seq = iss + 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string bytes;
    for (size_t i = 0; i < c.bytes; i++) bytes += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(conn->Write(bytes));
    // The harness completes an open checksum as the kernel would: the
    // segment parses only when the stack left the right pseudo-header sum.
    auto data = RecvSeg();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->second.seq, seq);
    EXPECT_EQ(data->second.payload, bytes);
    EXPECT_TRUE(data->second.Has(kTCPPsh));
    std::string want(tap::kVnetHeaderSize, '\0');
    if (c.offload) {
      // Needs the checksum, TCPv4; 54 bytes of headers, 536-byte segments,
      // the TCP checksum from byte 34 on, at 16 bytes into it.
      want = std::string("\x01\x01\x36\x00\x18\x02\x22\x00\x10\x00", 10);
    }
    EXPECT_EQ(vnet_header, want);
    EXPECT_EQ(RecvSeg(0ms), std::nullopt);
    seq += static_cast<uint32_t>(c.bytes);
    SendSeg(Seg(kTCPAck, 1001, seq));
  }
}

TEST_F(TCPTest, GuestResetFailsTheStream) {
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  // A reset outside the window is ignored.
  SendSeg(Seg(kTCPRst, 900000, 0));
  EXPECT_EQ(RecvSeg(200ms), std::nullopt);
  SendSeg(Seg(kTCPRst, 1001, 0));
  char c;
  auto r = conn->Read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsErrno(r.error(), {ECONNRESET})) << r.error().message();
  EXPECT_FALSE(conn->Write("x"));
}

TEST_F(TCPTest, ReceiveWindowClosesAndReopensWhenTheReaderReads) {
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  // The buffer holds 4096 bytes.
  uint32_t seq = 1001;
  for (size_t part : {1460u, 1460u, 1176u}) {
    SendSeg(Seg(kTCPAck, seq, iss + 1, std::string(part, 'x')));
    seq += part;
  }
  // Acknowledged every second full-sized segment and at the closed window.
  std::optional<std::pair<IPv4Header, TCPSegment>> last;
  for (int i = 0; i < 3 && (!last || last->second.ack != seq); i++) last = RecvSeg();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->second.ack, seq);
  EXPECT_EQ(last->second.window, 0);
  // Bytes beyond the closed window are not taken.
  SendSeg(Seg(kTCPAck, seq, iss + 1, "over"));
  auto ack = RecvSeg();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->second.ack, seq);
  EXPECT_EQ(ReadAll(*conn, 4096), std::string(4096, 'x'));
  auto update = RecvSeg();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->second.ack, seq);
  EXPECT_EQ(update->second.window, 4096);
}

TEST_F(TCPTest, ClosedGuestWindowIsProbed) {
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  TCPSegment closed = Seg(kTCPAck, 1001, iss + 1);
  closed.window = 0;
  SendSeg(closed);
  WaitSegments(3);
  ASSERT_TRUE(conn->Write("waiting"));
  EXPECT_EQ(RecvSeg(200ms), std::nullopt);
  Advance(1100ms);
  auto probe = RecvSeg();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->second.payload, "w");
  // The window opens: the rest follows.
  SendSeg(Seg(kTCPAck, 1001, iss + 2));
  auto rest = RecvSeg();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->second.seq, iss + 2);
  EXPECT_EQ(rest->second.payload, "aiting");
}

TEST_F(TCPTest, ABulkTransferSurvivesALostSegment) {
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  // More than the 4096 bytes the connection buffers: the writer waits for
  // the guest's acknowledgements as it goes.
  std::string data;
  for (int i = 0; i < 20000; i++) data += static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    ASSERT_TRUE(conn->Write(data));
    ASSERT_FALSE(conn->CloseWrite());
  });
  std::string got;
  uint32_t expected = iss + 1;
  bool dropped = false, fin = false;
  int quiet = 0;
  while (!fin && quiet < 20) {
    auto s = RecvSeg(300ms);
    if (!s) {
      // Nothing in flight reaches the guest: let the retransmission run.
      quiet++;
      Advance(3s);
      continue;
    }
    quiet = 0;
    const TCPSegment& seg = s->second;
    if (!dropped && SeqLT(iss + 1 + 2000, seg.seq) && !seg.payload.empty()) {
      dropped = true;  // lost on the way
      continue;
    }
    if (seg.seq == expected) {
      got += seg.payload;
      expected += static_cast<uint32_t>(seg.payload.size());
      if (seg.Has(kTCPFin)) {
        fin = true;
        expected++;
      }
    }
    SendSeg(Seg(kTCPAck, 1001, expected));
  }
  writer.join();
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(fin);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  json::Value stats = stack->Stats();
  EXPECT_GE(stats["TCP"]["Retransmits"].get<uint64_t>() + stats["TCP"]["FastRetransmits"].get<uint64_t>(), 1u);
}

TEST_F(TCPTest, ASinkTakesTheGuestsBytesOnlyWhileTheReaderHoldsNoneAndKeepsTheirOrder) {
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  auto other = web::NewFdConn(fds[0], fds[0]);
  ASSERT_TRUE(other);
  EXPECT_FALSE(Stack::SetSink(**other, [](std::string_view) { return size_t{0}; })) << "no stream of a stack";

  std::mutex mu;
  std::string sunk;
  size_t limit = 3;  // what the sink takes of each call
  ASSERT_TRUE(Stack::SetSink(*conn, [&](std::string_view bytes) {
    std::lock_guard lock(mu);
    size_t k = std::min(limit, bytes.size());
    sunk.append(bytes.substr(0, k));
    return k;
  }));
  auto sinkHas = [&] {
    std::lock_guard lock(mu);
    return sunk;
  };
  uint32_t seq = 1001;
  // Sends bytes and waits for their acknowledgement: the stack has
  // handled them then.
  auto send = [&](const std::string& bytes) {
    SendSeg(Seg(kTCPAck, seq, iss + 1, bytes));
    seq += static_cast<uint32_t>(bytes.size());
    // What the sink took is acknowledged too (a FIN of the closed stream
    // may come first).
    for (;;) {
      auto ack = RecvSeg();
      ASSERT_TRUE(ack) << "no acknowledgement of " << bytes;
      if (ack->second.ack == seq) break;
    }
  };
  // What the reader gets of n bytes within a bound (none when the sink
  // took them).
  auto readUpTo = [&](size_t n) {
    EXPECT_TRUE(!conn->SetReadDeadline(base::Clock::now() + 5s));
    std::string got = ReadAll(*conn, n);
    EXPECT_TRUE(!conn->SetReadDeadline(base::Clock::time_point{}));
    return got;
  };
  auto comeBack = [&] {
    // The reader asks for more (and finds none): it passed its bytes on.
    ASSERT_TRUE(!conn->SetReadDeadline(base::Clock::now() - 1s));
    char buf[16];
    EXPECT_FALSE(conn->Read(buf, sizeof buf));
    ASSERT_TRUE(!conn->SetReadDeadline(base::Clock::time_point{}));
  };

  // Nothing read yet: the sink first, the rest for the reader.
  send("hello");
  EXPECT_EQ(sinkHas(), "hel");
  EXPECT_EQ(readUpTo(2), "lo");
  // The reader holds "lo" until it comes back: "world" waits for it.
  send("world");
  EXPECT_EQ(sinkHas(), "hel");
  EXPECT_EQ(readUpTo(5), "world");
  comeBack();
  // Full-sized segments without a push (a bulk transfer) are the reader's.
  std::string bulk = std::string(536, 'a') + std::string(536, 'b');
  SendSeg(Seg(kTCPAck, seq, iss + 1, bulk.substr(0, 536)));  // acknowledged with the next
  seq += 536;
  send(bulk.substr(536));
  EXPECT_EQ(sinkHas(), "hel");
  EXPECT_EQ(readUpTo(bulk.size()), bulk);
  comeBack();
  // A sink that takes everything leaves the reader nothing to wake for.
  {
    std::lock_guard lock(mu);
    limit = 100;
  }
  send("again");
  EXPECT_EQ(sinkHas(), "helagain");
  EXPECT_EQ(conn->Buffered(), 0u);
  EXPECT_FALSE(conn->InputReady());
  // Closed, the stream drops its sink.
  ASSERT_TRUE(!conn->Close());
  send("late");
  EXPECT_EQ(sinkHas(), "helagain");
}

TEST_F(TCPTest, WithoutAReaderTheSinkTakesTheGuestsBytesAndItsEndUntilAReaderIsNeeded) {
  // What one connection's sink and its functions saw.
  struct Seen {
    std::mutex mu;
    std::string sunk;
    size_t limit = 1000;  // what the sink takes of each call
    int started = 0;
    std::vector<bool> ended;
  };
  struct Case {
    const char* name;
    size_t limit;
    std::string first;  // the guest's first bytes
    bool reset;         // then a reset instead of the FIN
    std::string sunk;   // what the sink got
    int started;        // start_reader calls
    std::vector<bool> ended;
    std::string read;  // what a reader then reads up to the end
  };
  const std::string full(536, 'f');  // a full-sized segment for this MSS
  const Case cases[] = {
      {"the sink takes all, then the FIN", 1000, "GET /", false, "GET /", 0, {true}, ""},
      {"the sink takes all, then a reset", 1000, "GET /", true, "GET /", 0, {false}, ""},
      {"the sink takes part", 3, "hello", false, "hel", 1, {}, "lo"},
      {"a full-sized segment", 1000, full, false, "", 1, {}, full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t iss = 0;
    auto conn = Establish(&iss);
    ASSERT_TRUE(conn);
    auto seen = std::make_shared<Seen>();
    seen->limit = c.limit;
    SinkWithoutReader w;
    w.start_reader = [seen] {
      std::lock_guard lock(seen->mu);
      seen->started++;
    };
    w.ended = [seen](bool clean) {
      std::lock_guard lock(seen->mu);
      seen->ended.push_back(clean);
    };
    ASSERT_TRUE(Stack::SetSink(
        *conn,
        [seen](std::string_view bytes) {
          std::lock_guard lock(seen->mu);
          size_t k = std::min(seen->limit, bytes.size());
          seen->sunk.append(bytes.substr(0, k));
          return k;
        },
        w));
    // The functions run once the stack is done with the segment that
    // calls for them, which its acknowledgement can leave before: the
    // answer to a ping sent behind the segment comes after them.
    auto acked = [&](uint32_t n) {
      for (;;) {
        auto ack = RecvSeg();
        if (!ack) return false;
        if (ack->second.ack == n) return true;
      }
    };
    // A push marks the end of what the guest wrote; a bulk transfer's
    // full-sized segments carry none.
    uint8_t push = c.first.size() < full.size() ? kTCPPsh : 0;
    SendSeg(Seg(kTCPAck | push, 1001, iss + 1, c.first));
    uint32_t next = 1001 + static_cast<uint32_t>(c.first.size());
    if (c.reset) {
      ASSERT_TRUE(acked(next));
      SendSeg(Seg(kTCPRst, next, 0));
      ASSERT_TRUE(Ping());
    } else {
      SendSeg(Seg(kTCPAck | kTCPFin, next, iss + 1));
      ASSERT_TRUE(acked(next + 1));
      ASSERT_TRUE(Ping());
    }
    {
      std::lock_guard lock(seen->mu);
      EXPECT_EQ(seen->sunk, c.sunk);
      EXPECT_EQ(seen->started, c.started);
      EXPECT_EQ(seen->ended, c.ended);
    }
    if (c.started > 0) {
      // From then on the reader has what the sink did not take, and the end.
      EXPECT_EQ(ReadAll(*conn, 100000), c.read);
    }
    ASSERT_TRUE(!conn->Close());
    if (!c.reset) {
      // The gateway's FIN, acknowledged: the connection ends.
      auto fin = RecvSeg();
      ASSERT_TRUE(fin);
      ASSERT_TRUE(fin->second.Has(kTCPFin));
      SendSeg(Seg(kTCPAck, next + 1, fin->second.seq + 1));
    }
    ASSERT_TRUE(Ping());
    Advance(5s);  // the connection is gone: the next case uses its ports again
  }
}

TEST_F(TCPTest, ASinkSetAfterTheGuestsBytesCameStartsTheReaderAtOnce) {
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  SendSeg(Seg(kTCPAck | kTCPPsh, 1001, iss + 1, "early"));
  auto ack = RecvSeg();
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->second.ack, 1006u);
  int started = 0;
  SinkWithoutReader w;
  w.start_reader = [&] { started++; };
  w.ended = [](bool) { ADD_FAILURE() << "ended without a reader"; };
  ASSERT_TRUE(Stack::SetSink(*conn, [](std::string_view) { return size_t{0}; }, w));
  EXPECT_EQ(started, 1) << "called from SetSink";
  char buf[16];
  auto n = conn->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "early");
}

TEST_F(TCPTest, TheEndGoesInTheSegmentOfTheLastBytes) {
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(Stack::WriteLast(*conn, "bye"));
  auto last = RecvSeg();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->second.flags, kTCPAck | kTCPPsh | kTCPFin);
  EXPECT_EQ(last->second.payload, "bye");
  EXPECT_EQ(last->second.seq, iss + 1);
  EXPECT_FALSE(conn->Write("more")) << "the writing half is closed";
  // Not acknowledged: both go again together.
  Advance(2s);
  auto again = RecvSeg();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second.flags, kTCPAck | kTCPPsh | kTCPFin);
  EXPECT_EQ(again->second.payload, "bye");
  EXPECT_EQ(again->second.seq, iss + 1);
  // The guest takes both and ends too; nothing more is sent but the
  // acknowledgement of its FIN.
  SendSeg(Seg(kTCPAck | kTCPFin, 1001, iss + 5));
  auto ack = RecvSeg();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->second.flags, kTCPAck);
  EXPECT_EQ(ack->second.seq, iss + 5);
  EXPECT_EQ(ack->second.ack, 1002u);
  EXPECT_EQ(RecvSeg(200ms), std::nullopt);
  // Longer than one segment, the last segment carries the FIN.
  uint32_t iss2 = 0;
  SendSeg(Seg(kTCPSyn, 5000, 0, {}, 40001));
  auto request = NextRequest();
  ASSERT_TRUE(request);
  auto conn2 = request->Complete();
  ASSERT_TRUE(conn2);
  auto synack = RecvSeg();
  ASSERT_TRUE(synack);
  iss2 = synack->second.seq;
  SendSeg(Seg(kTCPAck, 5001, iss2 + 1, {}, 40001));
  std::string data(1000, 'x');
  ASSERT_TRUE(Stack::WriteLast(**conn2, data));
  auto a = RecvSeg();
  auto b = RecvSeg();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->second.payload.size(), 536u);
  EXPECT_FALSE(a->second.Has(kTCPFin));
  EXPECT_EQ(b->second.payload.size(), 464u);
  EXPECT_EQ(b->second.flags, kTCPAck | kTCPPsh | kTCPFin);
  EXPECT_EQ(RecvSeg(200ms), std::nullopt);
}

TEST_F(TCPTest, ListenerAcceptsOnTheGatewayAddressWithoutTheForwarder) {
  EXPECT_EQ(stack->ListenTCP(*netip::ParseIP("192.168.5.77"), 53).error().message(),
            "bind tcp 192.168.5.77: address not available");
  auto ln = stack->ListenTCP(*netip::ParseIP("192.168.5.2"), 53);
  ASSERT_TRUE(ln) << ln.error().message();
  EXPECT_EQ(stack->ListenTCP(*netip::ParseIP("192.168.5.2"), 53).error().message(),
            "bind tcp 192.168.5.2:53: address in use");
  TCPSegment syn = Seg(kTCPSyn, 5000, 0);
  syn.dst_port = 53;
  SendSeg(syn, "192.168.5.2");
  auto synack = RecvSeg();
  ASSERT_TRUE(synack);
  EXPECT_EQ(synack->second.flags, kTCPSyn | kTCPAck);
  EXPECT_EQ(synack->second.src_port, 53);
  TCPSegment ack = Seg(kTCPAck, 5001, synack->second.seq + 1, "query");
  ack.dst_port = 53;
  SendSeg(ack, "192.168.5.2");
  auto conn = (*ln)->Accept();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(ReadAll(**conn, 5), "query");
  EXPECT_EQ((*conn)->RemoteAddr(), "192.168.5.15:40000");
  EXPECT_TRUE(requests->Empty());
  EXPECT_EQ(stack->Stats()["TCP"]["ForwardRequests"], 0u);
  // A closed listener ends a waiting Accept.
  std::thread closer([&] { (void)(*ln)->Close(); });
  EXPECT_FALSE((*ln)->Accept());
  closer.join();
}

TEST_F(TCPTest, DialsIntoTheGuest) {
  auto gateway = *netip::ParseIP("192.168.5.2"), guest_ip = *netip::ParseIP("192.168.5.15");
  base::Result<std::unique_ptr<web::Conn>> dialed = base::Fail("not yet");
  std::thread dialer([&] { dialed = stack->DialTCP(base::Context::Background(), gateway, guest_ip, 2222); });
  auto syn = RecvSeg();
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->first.src.String(), "192.168.5.2");
  EXPECT_EQ(syn->first.dst.String(), "192.168.5.15");
  EXPECT_EQ(syn->second.flags, kTCPSyn);
  EXPECT_EQ(syn->second.dst_port, 2222);
  EXPECT_EQ(syn->second.mss, 1460);
  // The guest's answer, without window scaling.
  TCPSegment synack;
  synack.src_port = 2222;
  synack.dst_port = syn->second.src_port;
  synack.seq = 80000;
  synack.ack = syn->second.seq + 1;
  synack.flags = kTCPSyn | kTCPAck;
  synack.window = 65535;
  synack.mss = 1400;
  SendSeg(synack, "192.168.5.2");
  dialer.join();
  ASSERT_TRUE(dialed) << dialed.error().message();
  auto ack = RecvSeg();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->second.flags, kTCPAck);
  EXPECT_EQ(ack->second.ack, 80001u);
  ASSERT_TRUE((*dialed)->Write("hi"));
  auto data = RecvSeg();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->second.payload, "hi");
  EXPECT_EQ(data->second.seq, syn->second.seq + 1);
  EXPECT_EQ((*dialed)->RemoteAddr(), "192.168.5.15:2222");
}

// A peer that names a tiny MSS (0 even) in its SYN still gets its data in
// segments of the standard minimum, and the stack still stops when asked.
TEST_F(TCPTest, ATinyMSSFromThePeerIsRaisedToTheMinimum) {
  struct Case {
    const char* name;
    bool gateway_dials;  // the gateway's own connection into the guest, else a forwarded one
    std::optional<uint16_t> mss;
    size_t segment;  // the size of every full segment
  };
  const Case cases[] = {
      {"forwarded, MSS 0", false, 0, 536},       {"forwarded, MSS 1", false, 1, 536},
      {"forwarded, MSS 88", false, 88, 536},     {"forwarded, MSS 535", false, 535, 536},
      {"forwarded, no MSS", false, std::nullopt, 536}, {"forwarded, MSS 1000", false, 1000, 1000},
      {"dialled, MSS 0", true, 0, 536},
  };
  // A stack that sends many segments without bytes in a row is looping: the
  // watch ends the writer's call rather than let the test hang (before the
  // guest's socket fills up and blocks the writer).
  struct Runaway {};
  std::atomic<int> empty_in_a_row{0};
  watch = [&](std::string_view frame) {
    if (frame.size() < 14 || frame.substr(12, 2) != std::string_view("\x08\x00", 2)) return;
    auto ip = ParseIPv4(frame.substr(14));
    if (!ip || ip->header.protocol != kProtocolTCP) return;
    auto seg = ParseTCP(ip->payload, ip->header.src, ip->header.dst);
    if (!seg) return;
    if (!seg->payload.empty()) {
      empty_in_a_row = 0;
    } else if (++empty_in_a_row > 64) {
      throw Runaway{};
    }
  };
  auto gateway = *netip::ParseIP("192.168.5.2"), guest_ip = *netip::ParseIP("192.168.5.15");
  uint16_t port = 41000;
  // The next segment of this case's connection: what earlier cases' ends
  // left on the link is skipped.
  auto next = [&]() -> std::optional<std::pair<IPv4Header, TCPSegment>> {
    while (auto s = RecvSeg()) {
      if (s->second.dst_port == port) return s;
    }
    return std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port++;
    empty_in_a_row = 0;
    std::unique_ptr<web::Conn> conn;
    if (c.gateway_dials) {
      base::Result<std::unique_ptr<web::Conn>> dialed = base::Fail("not yet");
      std::thread dialer([&] { dialed = stack->DialTCP(base::Context::Background(), gateway, guest_ip, port); });
      auto syn = next();
      ASSERT_TRUE(syn);
      TCPSegment synack = GuestSeg(kTCPSyn | kTCPAck, 7000, syn->second.seq + 1, port, syn->second.src_port);
      synack.mss = c.mss;
      SendSeg(synack, "192.168.5.2");
      dialer.join();
      ASSERT_TRUE(dialed) << dialed.error().message();
      ASSERT_TRUE(next());  // the gateway's ACK
      conn = std::move(*dialed);
    } else {
      TCPSegment syn = Seg(kTCPSyn, 1000, 0, {}, port);
      syn.mss = c.mss;
      SendSeg(syn);
      auto request = NextRequest();
      ASSERT_TRUE(request);
      auto completed = request->Complete();
      ASSERT_TRUE(completed) << completed.error().message();
      auto synack = next();
      ASSERT_TRUE(synack);
      SendSeg(Seg(kTCPAck, 1001, synack->second.seq + 1, {}, port));
      conn = std::move(*completed);
    }
    const std::string data(3000, 'd');
    try {
      ASSERT_TRUE(conn->Write(data));
    } catch (const Runaway&) {
      FAIL() << "the stack sent segments without bytes without end";
    }
    std::string got;
    while (got.size() < data.size()) {
      auto seg = next();
      ASSERT_TRUE(seg) << "after " << got.size() << " bytes";
      if (seg->second.payload.empty()) continue;
      EXPECT_LE(seg->second.payload.size(), c.segment);
      if (got.size() + seg->second.payload.size() < data.size()) EXPECT_EQ(seg->second.payload.size(), c.segment);
      got += seg->second.payload;
    }
    EXPECT_EQ(got, data);
    (void)conn->Close();
  }
  watch = nullptr;
  // Asked to stop, the stack stops.
  stack->Close();
  EXPECT_FALSE(stack->DialTCP(base::Context::Background(), gateway, guest_ip, 9));
}

// A stack that lets the guest hold three connections.
class TCPLimitTest : public TCPTest {
 protected:
  void Configure(StackOptions& o) override {
    TCPTest::Configure(o);
    o.max_tcp_connections = 3;
  }
};

TEST_F(TCPLimitTest, PastTheBoundANewConnectionIsResetAndTheOthersGoOn) {
  // Three connections, forwarded and to a listener of the gateway, take the
  // room; the gateway's own connection into the guest does not count.
  auto listener = stack->ListenTCP(*netip::ParseIP("192.168.5.2"), 8080);
  ASSERT_TRUE(listener);
  std::vector<std::unique_ptr<web::Conn>> conns;
  std::vector<uint32_t> isses;
  for (uint16_t port : {50001, 50002}) {
    SendSeg(Seg(kTCPSyn, 1000, 0, {}, port));
    auto request = NextRequest();
    ASSERT_TRUE(request);
    auto conn = request->Complete();
    ASSERT_TRUE(conn) << conn.error().message();
    auto synack = RecvSeg();
    ASSERT_TRUE(synack);
    isses.push_back(synack->second.seq);
    SendSeg(Seg(kTCPAck, 1001, synack->second.seq + 1, {}, port));
    conns.push_back(std::move(*conn));
  }
  SendSeg(GuestSeg(kTCPSyn, 1000, 0, 50003, 8080), "192.168.5.2");
  auto synack = RecvSeg();
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->second.flags, kTCPSyn | kTCPAck);
  SendSeg(GuestSeg(kTCPAck, 1001, synack->second.seq + 1, 50003, 8080), "192.168.5.2");
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted);

  // The fourth is refused as by a closed port, and counted.
  SendSeg(Seg(kTCPSyn, 3000, 0, {}, 50004));
  auto rst = RecvSeg();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->second.flags, kTCPRst | kTCPAck);
  EXPECT_EQ(rst->second.ack, 3001u);
  EXPECT_EQ(rst->second.dst_port, 50004);
  EXPECT_TRUE(requests->Empty());
  EXPECT_EQ(stack->Stats()["TCP"]["ConnectionsRefusedAtLimit"], 1u);

  // The connections it has keep carrying data both ways.
  SendSeg(Seg(kTCPAck, 1001, isses[0] + 1, "ping", 50001));
  EXPECT_EQ(ReadAll(*conns[0], 4), "ping");
  ASSERT_TRUE(conns[0]->Write("pong"));
  auto data = RecvSeg();
  while (data && data->second.payload.empty()) data = RecvSeg();  // the ACK of the ping
  ASSERT_TRUE(data);
  EXPECT_EQ(data->second.dst_port, 50001);
  EXPECT_EQ(data->second.payload, "pong");

  // Once the guest resets one, a new connection finds room.
  SendSeg(Seg(kTCPRst, 1001, 0, {}, 50002));
  for (int i = 0; i < 2000 && stack->Stats()["TCP"]["ResetsReceived"] == 0u; i++) std::this_thread::sleep_for(5ms);
  SendSeg(Seg(kTCPSyn, 3000, 0, {}, 50004));
  auto request = NextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->ID().remote_port, 50004);
  request->Reset();
}

// The guest on a /16, where made-up addresses have room to fill tables.
class SpoofTest : public TCPTest {
 protected:
  void Configure(StackOptions& o) override {
    TCPTest::Configure(o);
    o.subnet = *netip::ParsePrefix("192.168.0.0/16");
  }
  std::string Echo(const std::string& src) {
    std::string echo("\x08\x00\x00\x00\x00\x07\x00\x01", 8);
    uint16_t sum = Checksum(echo);
    echo[2] = static_cast<char>(sum >> 8);
    echo[3] = static_cast<char>(sum & 0xff);
    IPv4Header h;
    h.protocol = kProtocolICMP;
    h.src = *netip::ParseIP(src);
    h.dst = *netip::ParseIP("192.168.5.2");
    return BuildIPv4(h, echo);
  }
  uint64_t Stat(const char* group, const char* name) { return stack->Stats()[group][name].get<uint64_t>(); }
  void WaitStat(const char* group, const char* name, uint64_t n) {
    for (int i = 0; i < 4000 && Stat(group, name) < n; i++) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Stat(group, name), n);
  }
};

TEST_F(SpoofTest, MadeUpSourcesLeaveTheAddressTablesBoundedAndTheGuestServed) {
  // What the gateway sends meanwhile (ARP requests for made-up addresses)
  // is read and dropped, so the link never fills.
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    while (draining) (void)Recv(50ms);
  });
  constexpr int kSpoofs = 3000;
  auto mac = [](int i) {
    std::string m("\x02\x00\x00\x00\x00\x00", 6);
    m[3] = static_cast<char>(i >> 16);
    m[4] = static_cast<char>(i >> 8);
    m[5] = static_cast<char>(i);
    return m;
  };
  auto ip = [](int base, int i) {
    return "192.168." + std::to_string(base + i / 250) + "." + std::to_string(i % 250 + 1);
  };
  for (int i = 0; i < kSpoofs; i++) {
    // An ARP request from a made-up MAC and address, and a ping from a made-up
    // address whose MAC nobody tells, which the gateway must ask for.
    ARPPacket a{1, mac(i), *netip::ParseIP(ip(10, i)), std::string(6, '\0'), *netip::ParseIP("192.168.5.77")};
    Send(Ether(kBroadcastMAC, mac(i), kEtherTypeARP, BuildARP(a)));
    Send(Ether(kGatewayMAC, mac(i), kEtherTypeIPv4, Echo(ip(100, i))));
    // And a ping from outside the subnet, which has no way back: dropped as
    // it comes.
    if (i % 10 == 0) {
      std::string outside = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      Send(Ether(kGatewayMAC, mac(i), kEtherTypeIPv4, Echo(outside)));
      // Nor is a connection from there forwarded: nothing dials for it.
      IPv4Header h;
      h.protocol = kProtocolTCP;
      h.src = *netip::ParseIP(outside);
      h.dst = *netip::ParseIP(kServer);
      Send(Ether(kGatewayMAC, mac(i), kEtherTypeIPv4, BuildIPv4(h, BuildTCP(Seg(kTCPSyn, 1, 0), h.src, h.dst))));
    }
  }
  WaitStat("ARP", "RequestsReceived", kSpoofs);
  WaitStat("ICMP", "EchoRequestsReceived", kSpoofs);
  WaitStat("IP", "PacketsWithoutRoute", 2 * (kSpoofs / 10));
  EXPECT_TRUE(requests->Empty());
  draining = false;
  drain.join();
  while (Recv(0ms)) {
  }

  EXPECT_EQ(Stat("ARP", "Neighbors"), Neighbors::kMaxEntries);
  EXPECT_EQ(Stat("ARP", "AddressesBeingResolved"), Neighbors::kMaxResolving);
  EXPECT_LE(Stat("ARP", "PacketsAwaitingResolution"), Neighbors::kMaxResolving * Neighbors::kMaxWaitingPerAddress);
  EXPECT_EQ(sw.CAM().size(), tap::kMaxMACsPerConnection);

  // The real guest's entry went with the crowd; its ping is answered after
  // the gateway asks for it again.
  Send(Ether(kGatewayMAC, kGuestMAC, kEtherTypeIPv4, Echo(kGuestIP)));
  bool answered = false;
  while (auto frame = Recv()) {
    if (frame->substr(12, 2) == std::string("\x08\x06", 2)) {
      auto who = ParseARP(frame->substr(14));
      if (who && who->op == 1 && who->target_ip.String() == kGuestIP) Send(ARPFrame(2, "192.168.5.2"));
      continue;
    }
    auto reply = ParseIPv4(frame->substr(14));
    if (reply && reply->header.protocol == kProtocolICMP && reply->header.dst.String() == kGuestIP) {
      EXPECT_EQ(frame->substr(0, 6), kGuestMAC);
      answered = true;
      break;
    }
  }
  EXPECT_TRUE(answered);
  // And a TCP connection works as ever.
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  SendSeg(Seg(kTCPAck, 1001, iss + 1, "hello"));
  EXPECT_EQ(ReadAll(*conn, 5), "hello");

  // Five minutes on, only what was confirmed since is kept.
  now_ms += std::chrono::duration_cast<std::chrono::milliseconds>(Neighbors::kLifetime).count();
  while (Recv(0ms)) {  // the ACK of the hello
  }
  Send(ARPFrame(1, "192.168.5.2"));
  auto answer = Recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->substr(12, 2), std::string("\x08\x06", 2));
  EXPECT_EQ(Stat("ARP", "Neighbors"), 1u);
  EXPECT_EQ(Stat("ARP", "AddressesBeingResolved"), 0u);
  EXPECT_EQ(Stat("ARP", "PacketsAwaitingResolution"), 0u);
}

// A stack that plays a guest's kernel: what lies outside the subnet goes
// through its router (here the test's port, at 192.168.5.15).
class RouterTest : public TCPTest {
 protected:
  void Configure(StackOptions& o) override {
    TCPTest::Configure(o);
    o.router = *netip::ParseIP(kGuestIP);
  }
};

TEST_F(RouterTest, AddressesOutsideTheSubnetGoThroughTheRouter) {
  auto self = *netip::ParseIP("192.168.5.2"), outside = *netip::ParseIP("203.0.113.9");
  base::Result<std::unique_ptr<web::Conn>> dialed = base::Fail("not yet");
  std::thread dialer([&] { dialed = stack->DialTCP(base::Context::Background(), self, outside, 80); });
  // The SYN goes to the router's MAC, addressed to the destination.
  std::optional<std::string> frame;
  while ((frame = Recv()) && frame->substr(12, 2) != std::string("\x08\x00", 2)) {
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->substr(0, 6), kGuestMAC);
  auto ip = ParseIPv4(frame->substr(14));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->header.dst.String(), "203.0.113.9");
  auto syn = ParseTCP(ip->payload, ip->header.src, ip->header.dst);
  ASSERT_TRUE(syn);
  // And the answer from there is taken.
  TCPSegment synack = GuestSeg(kTCPSyn | kTCPAck, 500, syn->seq + 1, 80, syn->src_port);
  IPv4Header h;
  h.protocol = kProtocolTCP;
  h.src = outside;
  h.dst = self;
  Send(Ether(kGatewayMAC, kGuestMAC, kEtherTypeIPv4, BuildIPv4(h, BuildTCP(synack, h.src, h.dst))));
  dialer.join();
  EXPECT_TRUE(dialed) << dialed.error().message();
  EXPECT_EQ(stack->Stats()["IP"]["PacketsWithoutRoute"], 0u);
}

TEST_F(TCPTest, DialRefusedOrAbandoned) {
  auto gateway = *netip::ParseIP("192.168.5.2"), guest_ip = *netip::ParseIP("192.168.5.15");
  EXPECT_FALSE(stack->DialTCP(base::Context::Background(), guest_ip, guest_ip, 1));  // not our address
  base::Result<std::unique_ptr<web::Conn>> dialed = base::Fail("not yet");
  std::thread dialer([&] { dialed = stack->DialTCP(base::Context::Background(), gateway, guest_ip, 2223); });
  auto syn = RecvSeg();
  ASSERT_TRUE(syn);
  TCPSegment rst;
  rst.src_port = 2223;
  rst.dst_port = syn->second.src_port;
  rst.ack = syn->second.seq + 1;
  rst.flags = kTCPRst | kTCPAck;
  SendSeg(rst, "192.168.5.2");
  dialer.join();
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(base::IsErrno(dialed.error(), {ECONNREFUSED})) << dialed.error().message();

  // Nobody answers and the context ends: the dial fails and the guest is
  // told with a reset.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread quiet([&] { dialed = stack->DialTCP(ctx, gateway, guest_ip, 2224); });
  syn = RecvSeg();
  ASSERT_TRUE(syn);
  cancel();
  quiet.join();
  ASSERT_FALSE(dialed);
  auto reset = RecvSeg();
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->second.Has(kTCPRst));
  EXPECT_EQ(reset->second.dst_port, 2224);
}

TEST_F(TCPTest, WriterWaitsForRoomAndDeadlinesEndWaits) {
  uint32_t iss = 0;
  auto conn = Establish(&iss);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->SetReadDeadline(base::Clock::now() + 50ms));
  char c;
  auto r = conn->Read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsNetTimeout(r.error()));
  // The guest takes nothing: after the buffer's 4096 bytes the writer waits.
  TCPSegment closed = Seg(kTCPAck, 1001, iss + 1);
  closed.window = 0;
  SendSeg(closed);
  ASSERT_FALSE(conn->SetWriteDeadline(base::Clock::now() + 100ms));
  auto w = conn->Write(std::string(5000, 'z'));
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::IsNetTimeout(w.error()));
}

}  // namespace
}  // namespace tolv::vm::network::stack
