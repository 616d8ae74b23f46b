#include "internal/vm/network/forwarder/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <latch>
#include <set>
#include <thread>

#include "internal/vm/network/stack/guest_harness.h"

namespace tolv::vm::network::forwarder {
namespace {

using namespace std::chrono_literals;
using stack::Ether;
using stack::kGatewayMAC;
using stack::kGuestMAC;

// A UDP socket bound to a free port of 127.0.0.1, and that port.
int BoundLoopbackUDP(uint16_t* port, sockaddr_in* bound = nullptr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  if (bound) *bound = a;
  return fd;
}

// A UDP echo on 127.0.0.1 that notes each peer it heard from.
class Echo {
 public:
  Echo() {
    fd_ = BoundLoopbackUDP(&port);
    thread_ = std::thread([this] {
      std::string buf(70000, '\0');
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) continue;
        {
          std::lock_guard lock(mu_);
          char text[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
          peers_.insert(std::string(text) + ":" + std::to_string(ntohs(from.sin_port)));
          received_++;
        }
        sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::set<std::string> Peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }
  int Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  uint16_t port = 0;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::set<std::string> peers_;
  int received_ = 0;
};

class UDPForwarderTest : public ::testing::Test, public stack::GuestHarness {
 protected:
  void SetUp() override { ASSERT_TRUE(Start()); }
  void TearDown() override { Stop(); }

  // The forwarder with the gateway's address leading to the host loopback.
  void Forward(UDPOptions o = {}, size_t max_flows = stack::kMaxUDPFlows) {
    if (!o.nat) {
      o.nat = std::make_shared<NATTable>();
      o.nat->entries[*netip::ParseIP("192.168.5.2")] = *netip::ParseIP("127.0.0.1");
    }
    stack->SetUDPForwarder(max_flows, UDP(std::move(o)));
  }

  // A datagram of the guest, in fragments when it is larger than the MTU.
  void SendUDP(const std::string& dst, uint16_t src_port, uint16_t dst_port, const std::string& payload) {
    stack::IPv4Header h;
    h.protocol = stack::kProtocolUDP;
    h.src = *netip::ParseIP(stack::kGuestIP);
    h.dst = *netip::ParseIP(dst);
    h.id = next_id_++;
    auto pieces = stack::Fragment(h, stack::BuildUDP({src_port, dst_port, payload}, h.src, h.dst), 1500);
    ASSERT_TRUE(pieces);
    for (const std::string& p : *pieces) ASSERT_TRUE(Send(Ether(kGatewayMAC, kGuestMAC, stack::kEtherTypeIPv4, p)));
  }

  struct Got {
    std::string src;
    uint16_t dst_port;
    std::string payload;
  };
  // The next whole UDP datagram to the guest; the gateway's ARP requests
  // are answered on the way.
  std::optional<Got> RecvUDP(std::chrono::milliseconds wait = 10000ms) {
    while (auto frame = Recv(wait)) {
      if (frame->size() < 14) continue;
      if (frame->substr(12, 2) == std::string("\x08\x06", 2)) {
        auto arp = stack::ParseARP(frame->substr(14));
        if (arp && arp->op == 1) {
          stack::ARPPacket reply{2, kGuestMAC, arp->target_ip, arp->sender_mac, arp->sender_ip};
          Send(Ether(arp->sender_mac, kGuestMAC, stack::kEtherTypeARP, stack::BuildARP(reply)));
        }
        continue;
      }
      auto ip = stack::ParseIPv4(frame->substr(14));
      if (!ip || ip->header.protocol != stack::kProtocolUDP) continue;
      auto whole = reassembler_.Add(std::move(*ip));
      if (!whole) continue;
      auto d = stack::ParseUDP(whole->payload, whole->header.src, whole->header.dst);
      if (!d) return std::nullopt;
      return Got{whole->header.src.String() + ":" + std::to_string(d->src_port), d->dst_port, d->payload};
    }
    return std::nullopt;
  }

  uint64_t Counter(const char* name) { return stack->Stats()["UDP"][name].get<uint64_t>(); }

  uint16_t next_id_ = 100;
  stack::Reassembler reassembler_;
};

TEST_F(UDPForwarderTest, TheGatewayAddressReachesTheHostLoopbackAndAnswersComeBack) {
  Echo echo;
  Forward();
  std::string gw = "192.168.5.2:" + std::to_string(echo.port);
  SendUDP("192.168.5.2", 40000, echo.port, "ping");
  auto got = RecvUDP();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->src, gw) << "the answer comes from what the guest sent to";
  EXPECT_EQ(got->dst_port, 40000);
  EXPECT_EQ(got->payload, "ping");
  // The flow's next datagram goes through the same host socket.
  SendUDP("192.168.5.2", 40000, echo.port, "again");
  got = RecvUDP();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "again");
  EXPECT_EQ(echo.Peers().size(), 1u);
  EXPECT_TRUE(echo.Peers().begin()->starts_with("127.0.0.1:"));
  // A second guest port is a flow of its own with its own host socket.
  SendUDP("192.168.5.2", 40001, echo.port, "other");
  got = RecvUDP();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dst_port, 40001);
  EXPECT_EQ(echo.Peers().size(), 2u);
  EXPECT_EQ(Counter("ForwardedFlows"), 2u);
}

TEST_F(UDPForwarderTest, TheLargestDatagramPassesWholeBothWays) {
  Echo echo;
  Forward();
  std::string payload(kUDPBufferSize, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 7 + i / 251);
  // The guest asks for the gateway first, as a guest does; the answer's
  // fragments then need no address resolution.
  ASSERT_TRUE(Send(ARPFrame(1, "192.168.5.2")));
  SendUDP("192.168.5.2", 40002, echo.port, payload);
  auto got = RecvUDP();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload.size(), payload.size());
  EXPECT_TRUE(got->payload == payload);
}

TEST_F(UDPForwarderTest, BroadcastAndLinkLocalGoNowhere) {
  Echo echo;
  Forward();
  SendUDP("255.255.255.255", 40003, 9, "to everyone");
  SendUDP("169.254.169.254", 40004, 80, "metadata");
  // A datagram behind them that does go out shows they were handled.
  SendUDP("192.168.5.2", 40005, echo.port, "marker");
  auto got = RecvUDP();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "marker");
  EXPECT_EQ(Counter("ForwardedFlows"), 1u);
  EXPECT_EQ(echo.Received(), 1);
}

TEST_F(UDPForwarderTest, AnOutboundRefusalBeforeOrAfterTheDialDropsTheDatagram) {
  Echo echo;
  std::atomic<int> calls{0};
  std::atomic<int> allow_calls{0};  // how many calls are allowed before refusals
  UDPOptions o;
  o.outbound = Outbound([&](std::string_view network, const netip::IPAddr& ip, uint16_t) {
    EXPECT_EQ(network, "udp");
    EXPECT_EQ(ip.String(), "127.0.0.1");
    return calls++ < allow_calls;
  });
  Forward(o);
  SendUDP("192.168.5.2", 40006, echo.port, "refused first");
  EXPECT_FALSE(RecvUDP(300ms));
  EXPECT_EQ(Counter("ForwardedFlows"), 0u) << "no endpoint for a refused flow";
  // Allowed by the handler and before the dial, refused after it.
  calls = 0;
  allow_calls = 2;
  SendUDP("192.168.5.2", 40007, echo.port, "refused second");
  EXPECT_FALSE(RecvUDP(300ms));
  EXPECT_EQ(Counter("ForwardedFlows"), 1u);
  EXPECT_EQ(echo.Received(), 0);
}

TEST_F(UDPForwarderTest, AnIdleFlowEndsAndTheNextDatagramStartsANewOne) {
  Echo echo;
  UDPOptions o;
  o.idle = 300ms;
  Forward(o);
  SendUDP("192.168.5.2", 40008, echo.port, "one");
  ASSERT_TRUE(RecvUDP());
  // The endpoint closes once the flow is silent: a new flow is counted.
  std::this_thread::sleep_for(900ms);
  SendUDP("192.168.5.2", 40008, echo.port, "two");
  auto got = RecvUDP();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "two");
  EXPECT_EQ(Counter("ForwardedFlows"), 2u);
  EXPECT_EQ(echo.Peers().size(), 2u) << "the host socket was dialled afresh";
}

TEST_F(UDPForwarderTest, FlowsBeyondTheBoundAreDropped) {
  Echo echo;
  Forward({}, 2);
  for (uint16_t port : {40010, 40011}) {
    SendUDP("192.168.5.2", port, echo.port, "in");
    ASSERT_TRUE(RecvUDP());
  }
  SendUDP("192.168.5.2", 40012, echo.port, "over");
  EXPECT_FALSE(RecvUDP(300ms));
  EXPECT_EQ(Counter("ForwardedFlowsDropped"), 1u);
  // The flows that have an endpoint go on.
  SendUDP("192.168.5.2", 40010, echo.port, "still");
  auto got = RecvUDP();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "still");
}

TEST(ConnTrackKey, KeepsTheAddressBytesAndThePort) {
  struct Case {
    const char* ip;
    uint16_t port;
    uint64_t high, low;
  } cases[] = {
      {"192.168.5.15", 53, 0, 0xc0a8050f},
      {"fd00::1", 80, 0xfd00000000000000, 1},
      {"::ffff:10.0.0.1", 1, 0, 0x0000ffff0a000001},
  };
  for (const Case& c : cases) {
    auto ip = netip::ParseIP(c.ip, false);
    ASSERT_TRUE(ip);
    connTrackKey k = newConnTrackKey(UDPAddr{*ip, c.port});
    EXPECT_EQ(k.IPHigh, c.high) << c.ip;
    EXPECT_EQ(k.IPLow, c.low) << c.ip;
    EXPECT_EQ(k.Port, c.port);
  }
  EXPECT_TRUE(isClosedError(base::ErrClosed()));
  EXPECT_TRUE(isClosedError(base::Error::New("read udp 1.2.3.4:5: use of closed network connection")));
  EXPECT_FALSE(isClosedError(base::Error::New("i/o timeout")));
  EXPECT_FALSE(isClosedError({}));
}

// A listener the test feeds: datagrams in, the proxy's answers out.
class FakeListener final : public PacketConn {
 public:
  base::Result<size_t> ReadFrom(char* buf, size_t n, UDPAddr* from) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || !in.empty(); });
    if (in.empty()) return base::Fail(base::ErrClosed());
    auto [d, port] = std::move(in.front());
    in.pop_front();
    std::copy_n(d.data(), std::min(n, d.size()), buf);
    *from = UDPAddr{*netip::ParseIP("192.168.5.15"), port};
    return std::min(n, d.size());
  }
  base::Error WriteTo(std::string_view data, const UDPAddr& to) override {
    if (on_write) on_write();
    // A slow guest side: an answer takes a while to go out.
    if (write_delay.count() > 0) std::this_thread::sleep_for(write_delay);
    std::lock_guard lock(mu);
    out.emplace_back(std::string(data) + " to " + to.String());
    if (sealed) late++;
    cv.notify_all();
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
    return {};
  }
  // A datagram of the client on port of 192.168.5.15.
  void Feed(std::string d, uint16_t port = 5353) {
    std::lock_guard lock(mu);
    in.emplace_back(std::move(d), port);
    cv.notify_all();
  }
  bool WaitOut(size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return out.size() >= count; });
  }
  // Every answer written from now on is counted as late.
  void Seal() {
    std::lock_guard lock(mu);
    sealed = true;
  }
  int Late() {
    std::lock_guard lock(mu);
    return late;
  }

  std::function<void()> on_write;  // called by each WriteTo first
  std::chrono::milliseconds write_delay{0};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, uint16_t>> in;
  std::vector<std::string> out;
  bool closed = false;
  bool sealed = false;
  int late = 0;
};

TEST(UDPProxy, ARefusalFromTheDestinationDoesNotEndTheReplies) {
  // A port that is free now; nothing listens there at first.
  uint16_t port = 0;
  sockaddr_in a{};
  close(BoundLoopbackUDP(&port, &a));

  auto listener = std::make_shared<FakeListener>();
  std::atomic<int> dials{0};
  auto proxy = UDPProxy::NewUDPProxy(listener, [&] {
    dials++;
    return DialUDP(*netip::ParseIP("127.0.0.1"), port);
  });
  std::thread run([&] { proxy->Run(); });
  listener->Feed("nobody hears this");
  std::this_thread::sleep_for(200ms);  // the refusal arrives meanwhile
  // Now a server answers on that port.
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listener->Feed("hello");
  char buf[64];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  pollfd p{server, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ssize_t n = recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), "hello");
  sendto(server, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), flen);
  ASSERT_TRUE(listener->WaitOut(1));
  EXPECT_EQ(listener->out[0], "answer to 192.168.5.15:5353");
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(proxy->Tracked(), 1u);
  proxy->Close();
  run.join();
  close(server);
}

TEST(UDPProxy, CloseReturnsOnlyOnceNoReplyLoopAnswersAnyMore) {
  Echo echo;
  for (int round = 0; round < 20; round++) {
    auto listener = std::make_shared<FakeListener>();
    listener->write_delay = 1ms;
    auto proxy = UDPProxy::NewUDPProxy(
        listener, [&] { return DialUDP(*netip::ParseIP("127.0.0.1"), echo.port); });
    std::thread run([&] { proxy->Run(); });
    // Four clients, each with a reply loop that is busy answering.
    for (int i = 0; i < 20; i++) {
      for (uint16_t client = 6000; client < 6004; client++) {
        listener->Feed("to " + std::to_string(client), client);
      }
    }
    ASSERT_TRUE(listener->WaitOut(4));
    proxy->Close();
    listener->Seal();
    run.join();
    // A reply loop still running would answer within a few milliseconds.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(listener->Late(), 0)
        << "round " << round << ": answers went out after Close returned";
    EXPECT_EQ(proxy->Tracked(), 0u) << "round " << round;
  }
}

TEST(UDPProxy, ReplyLoopsThatCloseTheProxyDoNotWaitForEachOther) {
  Echo echo;
  auto listener = std::make_shared<FakeListener>();
  auto proxy = UDPProxy::NewUDPProxy(
      listener, [&] { return DialUDP(*netip::ParseIP("127.0.0.1"), echo.port); });
  // Both reply loops are answering when each closes the proxy.
  std::latch answering(2);
  std::atomic<int> writes{0};
  UDPProxy* p = proxy.get();
  listener->on_write = [&] {
    if (writes++ >= 2) return;
    answering.arrive_and_wait();
    p->Close();
  };
  std::thread run([&] { proxy->Run(); });
  listener->Feed("one", 7000);
  listener->Feed("two", 7001);
  ASSERT_TRUE(listener->WaitOut(2));
  run.join();
  // Closed from outside, the proxy waits for both loops.
  proxy->Close();
  listener->Seal();
  EXPECT_EQ(proxy->Tracked(), 0u);
  std::vector<std::string> out = listener->out;
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out,
            (std::vector<std::string>{"one to 192.168.5.15:7000", "two to 192.168.5.15:7001"}));
  proxy.reset();
  EXPECT_EQ(listener->Late(), 0);
}

// True when a UDP socket of this process can bind 127.0.0.1:port, that is
// when no socket holds that address any more.
bool Free(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return bound;
}

TEST_F(UDPForwarderTest, TheFlowsHostSocketsAreClosedOnceTheStackIsGone) {
  Echo echo;
  Forward();
  for (uint16_t port : {40020, 40021, 40022}) {
    SendUDP("192.168.5.2", port, echo.port, "in");
    ASSERT_TRUE(RecvUDP());
  }
  std::set<std::string> peers = echo.Peers();
  ASSERT_EQ(peers.size(), 3u);
  Stop();
  stack.reset();
  // The flows' relays and reply loops have ended with the stack: their host
  // sockets are closed, though the flows are far from idle.
  for (const std::string& peer : peers) {
    uint16_t port = static_cast<uint16_t>(std::stoi(peer.substr(peer.rfind(':') + 1)));
    EXPECT_TRUE(Free(port)) << peer << " is still held";
  }
}

}  // namespace
}  // namespace tolv::vm::network::forwarder
