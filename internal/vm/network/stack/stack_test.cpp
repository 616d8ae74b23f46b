#include "internal/vm/network/stack/stack.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/vm/network/dhcp/server.h"
#include "internal/vm/network/switch/switch.h"
#include "internal/web/fd_conn.h"

namespace tolv::vm::network::stack {
namespace {

using namespace std::chrono_literals;

const std::string kGatewayMAC("\x5a\x94\xef\xe4\x0c\xdd", 6);
const std::string kGuestMAC("\x52\x55\x55\x12\x34\x56", 6);
const std::string kBroadcastMAC(6, '\xff');

std::string Ether(const std::string& dst, const std::string& src, uint16_t type, const std::string& payload) {
  std::string f = dst + src;
  f += static_cast<char>(type >> 8);
  f += static_cast<char>(type & 0xff);
  return f + payload;
}

// The gateway behind a switch, and a guest port the test speaks raw frames
// on (one frame per datagram).
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint = std::move(*tap::LinkEndpoint::New(false, 1500, "5a:94:ef:e4:0c:dd", "192.168.5.2", {}));
    endpoint->Connect(&sw);
    sw.Connect(endpoint.get());
    StackOptions o;
    o.endpoint = endpoint.get();
    o.subnet = *netip::ParsePrefix("192.168.5.0/24");
    o.gateway = *netip::ParseIP("192.168.5.2");
    stack = std::make_unique<Stack>(o);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    guest = fds[1];
    std::shared_ptr<web::Conn> conn(std::move(*web::NewFdConn(fds[0], fds[0])));
    ctx = base::WithCancel(base::Context::Background());
    port = std::thread([this, conn] { sw.Accept(ctx.first, conn, "bess"); });
  }
  void TearDown() override {
    ctx.second();
    port.join();
    close(guest);
    stack->Close();
  }

  void Send(const std::string& frame) { ASSERT_EQ(write(guest, frame.data(), frame.size()), ssize_t(frame.size())); }
  std::optional<std::string> Recv(std::chrono::milliseconds wait = 2000ms) {
    pollfd p{guest, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::string buf(70000, '\0');
    ssize_t n = read(guest, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  std::string ARPFrame(uint16_t op, const std::string& target_ip) {
    ARPPacket a{op, kGuestMAC, *netip::ParseIP("192.168.5.15"), op == 1 ? std::string(6, '\0') : kGatewayMAC,
                *netip::ParseIP(target_ip)};
    return Ether(op == 1 ? kBroadcastMAC : kGatewayMAC, kGuestMAC, kEtherTypeARP, BuildARP(a));
  }

  tap::Switch sw{false};
  std::unique_ptr<tap::LinkEndpoint> endpoint;
  std::unique_ptr<Stack> stack;
  int guest = -1;
  std::pair<base::Context, base::CancelFunc> ctx;
  std::thread port;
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
  for (int i = 0; i < 200 && stack->Stats()["IP"]["MalformedPacketsReceived"] == 0u; i++) std::this_thread::sleep_for(5ms);
  json::Value stats = stack->Stats();
  EXPECT_EQ(stats["UDP"]["UnknownPortErrors"], 1u);
  EXPECT_EQ(stats["IP"]["MalformedPacketsReceived"], 1u);
  EXPECT_EQ(stats["IP"]["PacketsReceived"], 2u);
}

}  // namespace
}  // namespace tolv::vm::network::stack
