/*
 * Runs whole networks made by VirtualNetwork::New and checks them from the guest's side and from
 * real sockets on the host's loopback. GuestPort sends and reads hand-built Ethernet frames, for
 * tests that care about single packets and their order; GuestStack dials real connections, for
 * tests that move a lot of data. Several tests send a ping right behind a TCP packet and use its
 * answer as a marker of how far the gateway has got. The last fixture installs process-wide hooks
 * and has to take them out again after its test.
 */
#include "internal/vm/network/virtualnetwork.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <fstream>
#include <thread>

#include "internal/foundation/dnswire/dnswire.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/vm/network/guest_stack.h"
#include "internal/vm/network/stack/guest_harness.h"
#include "internal/vm/network/start.h"
#include "internal/vm/network/test_network.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/fd_conn.h"
#include "internal/foundation/web/socket.h"

namespace tolv::vm::network {
namespace {

using namespace std::chrono_literals;
using stack::Ether;
using stack::GuestHarness;
using stack::kGatewayMAC;
using stack::kGuestMAC;
using stack::TCPSegment;

// A guest port on the network's switch: one frame per datagram of a
// socketpair, the test on the other end.
class GuestPort {
 public:
  // A datagram socketpair keeps frame boundaries, so one write is one frame. The network serves
  // fds[0] and the test keeps fds[1].
  explicit GuestPort(VirtualNetwork& n) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    fd_ = fds[1];
    std::shared_ptr<web::Conn> conn(std::move(*web::NewFdConn(fds[0], fds[0])));
    ctx_ = base::WithCancel(base::Context::Background());
    // The thread refers to n but copies conn and the context. The port must therefore be destroyed
    // before the network, which the tests ensure by declaring it after n.
    thread_ = std::thread([&n, conn, ctx = ctx_.first] { (void)n.AcceptBess(ctx, conn); });
  }
  ~GuestPort() {
    // Cancelled before the join: AcceptBess runs until its connection or its context ends, so
    // joining first could wait forever.
    ctx_.second();
    thread_.join();
    close(fd_);
  }

  bool Send(const std::string& frame) { return write(fd_, frame.data(), frame.size()) == ssize_t(frame.size()); }
  // An empty result means no frame was received. The long default wait is a limit for a failing
  // test; a frame that arrives ends it early.
  std::optional<std::string> Recv(std::chrono::milliseconds wait = 10000ms) { return stack::RecvDatagram(fd_, wait); }
  // The guest's IP packet to dst.
  bool SendIP(uint8_t protocol, const std::string& dst, const std::string& payload) {
    stack::IPv4Header h;
    h.protocol = protocol;
    h.src = *netip::ParseIP(stack::kGuestIP);
    h.dst = *netip::ParseIP(dst);
    return Send(Ether(kGatewayMAC, kGuestMAC, stack::kEtherTypeIPv4, stack::BuildIPv4(h, payload)));
  }
  bool SendSeg(const TCPSegment& s, const std::string& dst) {
    // Both IP addresses are needed to build the segment because the TCP checksum covers them as
    // well.
    return SendIP(stack::kProtocolTCP, dst, stack::BuildTCP(s, *netip::ParseIP(stack::kGuestIP), *netip::ParseIP(dst)));
  }
  // The next IPv4 packet of a protocol (0 for any) for the guest; ARP
  // requests about the guest are answered on the way.
  std::optional<stack::IPv4Packet> RecvIP(uint8_t protocol) {
    // The wait starts anew with each frame, and the loop ends when one wait brings nothing.
    while (auto frame = Recv()) {
      // An Ethernet header is 14 bytes with the type in bytes 12 and 13. On a shorter frame the
      // substr calls below could throw.
      if (frame->size() < 14) continue;
      std::string type = frame->substr(12, 2);
      // The explicit length matters for the IPv4 type below: without it, the string "\x08\x00"
      // would end at its zero byte.
      if (type == std::string("\x08\x06", 2)) {
        auto arp = stack::ParseARP(frame->substr(14));
        // Op 1 is a request and op 2 a reply. A gateway that does not know the guest's MAC has to
        // ask before it can send a packet, so leaving this unanswered would hold back the packet
        // the test waits for.
        if (arp && arp->op == 1 && arp->target_ip.String() == stack::kGuestIP) {
          stack::ARPPacket reply{2, kGuestMAC, arp->target_ip, arp->sender_mac, arp->sender_ip};
          Send(Ether(arp->sender_mac, kGuestMAC, stack::kEtherTypeARP, stack::BuildARP(reply)));
        }
        continue;
      }
      if (type != std::string("\x08\x00", 2)) continue;
      auto ip = stack::ParseIPv4(frame->substr(14));
      // Packets of other protocols are dropped, not kept for a later call. A test that cares about
      // the order of two protocols has to pass 0.
      if (ip && (protocol == 0 || ip->header.protocol == protocol)) return std::move(*ip);
    }
    return std::nullopt;
  }
  // Empty both when no TCP packet came and when one came that does not parse.
  std::optional<TCPSegment> RecvSeg() {
    auto ip = RecvIP(stack::kProtocolTCP);
    if (!ip) return std::nullopt;
    auto s = stack::ParseTCP(ip->payload, ip->header.src, ip->header.dst);
    if (!s) return std::nullopt;
    return *s;
  }

 private:
  int fd_ = -1;
  // The context handed to AcceptBess and the function that cancels it.
  std::pair<base::Context, base::CancelFunc> ctx_;
  std::thread thread_;
};

TEST(VirtualNetwork, RefusesAnMTUOutOfRangeAndAcceptsZero) {
  // The nearest values outside the range on both sides: one below zero, and one above the largest
  // int32_t, 2147483647.
  for (int64_t mtu : {int64_t{-1}, int64_t{2147483648}}) {
    Configuration c = DriverConfiguration();
    c.MTU = mtu;
    auto n = VirtualNetwork::New(c);
    ASSERT_FALSE(n) << mtu;
    EXPECT_EQ(n.error().message(), "mtu is out of range");
  }
  Configuration c = DriverConfiguration();
  // Zero is within the range and must get through the whole of New, including the link endpoint
  // that receives it.
  c.MTU = 0;
  auto n = VirtualNetwork::New(c);
  ASSERT_TRUE(n) << n.error().message();
}

// Each case spoils one setting of a configuration that otherwise works, so the start of the
// message shows which step of New refused it. Only the start is compared, because some messages go
// on with the text of the layer below. The NAT cases fail last, in AddServices, when the switch
// and the stack already exist and have to be taken down again.
TEST(VirtualNetwork, RefusesWhatItCannotBuildWithAnError) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> change;
    std::string starts;
  } cases[] = {
      {"subnet", [](Configuration& c) { c.Subnet = "192.168.5.0"; }, "cannot parse subnet cidr: "},
      {"gateway", [](Configuration& c) { c.GatewayIP = "gateway"; }, "gateway address is not an IPv4 address"},
      {"gateway v6", [](Configuration& c) { c.GatewayIP = "fd00::2"; }, "gateway address is not an IPv4 address"},
      {"mac", [](Configuration& c) { c.GatewayMacAddress = "zz:94:ef:e4:0c:dd"; }, "cannot create tap endpoint: "},
      {"nat key", [](Configuration& c) { c.NAT = {{"host", "127.0.0.1"}}; },
       "cannot add network services: NAT address is not an IPv4 address"},
      {"nat value", [](Configuration& c) { c.NAT = {{"192.168.5.2", "::1"}}; },
       "cannot add network services: NAT target is not an IPv4 address"},
      {"capture", [](Configuration& c) { c.CaptureFile = "/nonexistent-folder/capture.pcap"; },
       "cannot create capture file: "},
  };
  for (const Case& k : cases) {
    Configuration c = DriverConfiguration();
    k.change(c);
    auto n = VirtualNetwork::New(c);
    ASSERT_FALSE(n) << k.name;
    EXPECT_TRUE(n.error().message().starts_with(k.starts)) << k.name << ": " << n.error().message();
  }
}

TEST(VirtualNetwork, ThePoolHoldsTheGatewayAndTheStaticLeases) {
  Configuration c = DriverConfiguration();
  c.DHCPStaticLeases = {{"192.168.5.15", "52:55:55:12:34:56"}, {"192.168.5.20", "52:55:55:00:00:20"}};
  auto n = VirtualNetwork::New(c);
  ASSERT_TRUE(n) << n.error().message();
  // Three entries from two static leases: the gateway's own comes from GatewayIP and
  // GatewayMacAddress, not from the lease list.
  std::map<std::string, std::string> want = {{"192.168.5.15", "52:55:55:12:34:56"},
                                             {"192.168.5.2", "5a:94:ef:e4:0c:dd"},
                                             {"192.168.5.20", "52:55:55:00:00:20"}};
  EXPECT_EQ((*n)->ipPool().Leases(), want);
  // A new MAC gets the lowest free address.
  auto ip = (*n)->ipPool().GetOrAssign("52:55:55:00:00:01");
  ASSERT_TRUE(ip);
  // The gateway holds .2, so .1 is still free, and the network address .0 is not given out.
  EXPECT_EQ(ip->String(), "192.168.5.1");
}

TEST(VirtualNetwork, AnswersDNSFromItsZonesOverUDPAndTCP) {
  Configuration c = DriverConfiguration();
  Zone zone;
  zone.Name = "example.internal.";
  // The record's name is relative to its zone: "host" in "example.internal." answers for
  // "host.example.internal.".
  zone.Records.push_back(Record{"host", "192.168.5.15", nullptr, ""});
  c.DNS.push_back(zone);
  auto n = VirtualNetwork::New(c);
  ASSERT_TRUE(n) << n.error().message();
  GuestPort guest(**n);

  // Type 1 asks for an A record, an IPv4 address.
  auto query = dnswire::BuildQuery(7, "host.example.internal.", 1);
  ASSERT_TRUE(query);
  // From guest port 40000 to port 53; the answer is expected with the two ports exchanged.
  ASSERT_TRUE(guest.SendIP(stack::kProtocolUDP, "192.168.5.2",
                           stack::BuildUDP({40000, 53, *query}, *netip::ParseIP(stack::kGuestIP),
                                           *netip::ParseIP("192.168.5.2"))));
  auto answer = guest.RecvIP(stack::kProtocolUDP);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.src.String(), "192.168.5.2");
  auto udp = stack::ParseUDP(answer->payload, answer->header.src, answer->header.dst);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->src_port, 53);
  EXPECT_EQ(udp->dst_port, 40000);
  auto reply = dnswire::Decode(udp->payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dnswire::AnswerAddresses(*reply, 1), std::vector<std::string>{"192.168.5.15"});

  // The same question over TCP: handshake, two-byte length, the answer.
  ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPSyn, 1000, 0, 40001, 53), "192.168.5.2"));
  auto synack = guest.RecvSeg();
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->flags, stack::kTCPSyn | stack::kTCPAck);
  // A SYN takes up one sequence number. The guest therefore acknowledges the gateway's number plus
  // one, and goes on with 1001 after its own SYN at 1000.
  uint32_t ack = synack->seq + 1;
  ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPAck, 1001, ack, 40001, 53), "192.168.5.2"));
  std::string framed;
  // The length goes high byte first: a query of 300 bytes would be preceded by 0x01 0x2c.
  framed += static_cast<char>(query->size() >> 8);
  framed += static_cast<char>(query->size() & 0xff);
  framed += *query;
  ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPAck | stack::kTCPPsh, 1001, ack, 40001, 53, framed),
                            "192.168.5.2"));
  std::string got;
  // The answer may be spread over several segments, and a bare acknowledgement adds nothing to
  // got. The loop runs until the two length bytes and as many bytes as they announce are there;
  // the first test keeps got[1] from being read too early. The casts to uint8_t stop a byte above
  // 0x7f from turning negative.
  while (got.size() < 2 || got.size() < size_t{2} + ((uint8_t(got[0]) << 8) | uint8_t(got[1]))) {
    auto s = guest.RecvSeg();
    ASSERT_TRUE(s) << "the answer over TCP did not come";
    got += s->payload;
  }
  auto tcp_reply = dnswire::Decode(got.substr(2));
  ASSERT_TRUE(tcp_reply);
  EXPECT_EQ(dnswire::AnswerAddresses(*tcp_reply, 1), std::vector<std::string>{"192.168.5.15"});
}

TEST(VirtualNetwork, ForwardsTheGatewayAddressToTheHostLoopbackAndCapturesIt) {
  platform::testing::TempDir dir;
  ASSERT_TRUE(dir);
  std::string capture = dir.path() + "/capture.pcap";
  { std::ofstream(capture) << "an earlier run's bytes"; }
  // Port 0 lets the system pick a free port, which the test then reads back from the listener.
  auto host = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(host);

  Configuration c = DriverConfiguration();
  c.CaptureFile = capture;
  auto n = VirtualNetwork::New(c);
  ASSERT_TRUE(n) << n.error().message();
  std::string header = Slurp(capture);
  // 24 bytes is the size of a pcap file header, so nothing of the earlier text is left and no
  // packet has been recorded yet.
  ASSERT_EQ(header.size(), 24u) << "the file is emptied at the start";
  // The pcap magic number 0xa1b2c3d4 in little-endian order, which tells a reader how to take the
  // other numbers in the file.
  EXPECT_EQ(header.substr(0, 4), std::string("\xd4\xc3\xb2\xa1", 4));
  // The largest snapshot length, so packets are not cut, and link type 0x65, which is 101: raw IP
  // without an Ethernet header.
  EXPECT_EQ(header.substr(16, 8), std::string("\xff\xff\xff\xff\x65\x00\x00\x00", 8));
  struct stat st;
  ASSERT_EQ(stat(capture.c_str(), &st), 0);
  // Only the owner may read the captured traffic, even though another file stood at this path
  // before.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  GuestPort guest(**n);
  uint16_t port = static_cast<uint16_t>((*host)->port());
  ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPSyn, 5000, 0, 41000, port), "192.168.5.2"));
  auto accepted = (*host)->Accept();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE((*accepted)->remote_addr().starts_with("127.0.0.1:"));
  auto synack = guest.RecvSeg();
  ASSERT_TRUE(synack);
  EXPECT_EQ(synack->flags, stack::kTCPSyn | stack::kTCPAck);
  // To the guest the answer comes from the port it dialled, not from the port of the connection on
  // the host.
  EXPECT_EQ(synack->src_port, port);

  // The guest's SYN and the gateway's SYN-ACK, as raw IP packets.
  std::string bytes = Slurp(capture);
  // Starts behind the file header. Each record is a 16-byte header, with the captured length
  // little-endian at offset 8, followed by that many bytes of packet.
  size_t at = 24;
  int syns = 0, synacks = 0;
  while (at + 16 <= bytes.size()) {
    uint32_t len = uint8_t(bytes[at + 8]) | uint8_t(bytes[at + 9]) << 8 | uint8_t(bytes[at + 10]) << 16 |
                   uint32_t(uint8_t(bytes[at + 11])) << 24;
    // A length that runs past the end of the file would mean a record written only in part.
    ASSERT_LE(at + 16 + len, bytes.size());
    auto ip = stack::ParseIPv4(bytes.substr(at + 16, len));
    ASSERT_TRUE(ip);
    if (ip->header.protocol == stack::kProtocolTCP) {
      auto s = stack::ParseTCP(ip->payload, ip->header.src, ip->header.dst);
      ASSERT_TRUE(s);
      // Compares the flags as a whole, so a SYN-ACK does not count as a SYN. Both totals must be
      // exactly one, so a packet recorded twice would fail the test too.
      if (s->flags == stack::kTCPSyn && ip->header.src.String() == "192.168.5.15") syns++;
      if (s->flags == (stack::kTCPSyn | stack::kTCPAck) && ip->header.src.String() == "192.168.5.2") synacks++;
    }
    at += 16 + len;
  }
  // The records end exactly where the file does, with no bytes left over.
  EXPECT_EQ(at, bytes.size());
  EXPECT_EQ(syns, 1);
  EXPECT_EQ(synacks, 1);
}

TEST(VirtualNetwork, UDPToTheGatewayAddressReachesTheHostLoopback) {
  int echo = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(echo, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  // The socket was bound to port 0, so the port it really got has to be asked for.
  getsockname(echo, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);

  auto n = VirtualNetwork::New(DriverConfiguration());
  ASSERT_TRUE(n);
  GuestPort guest(**n);
  ASSERT_TRUE(guest.SendIP(stack::kProtocolUDP, "192.168.5.2",
                           stack::BuildUDP({40100, port, "datagram"}, *netip::ParseIP(stack::kGuestIP),
                                           *netip::ParseIP("192.168.5.2"))));
  char buf[64];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  pollfd p{echo, POLLIN, 0};
  // Waits at most ten seconds, so a datagram that never comes fails the test instead of blocking
  // in recvfrom.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ssize_t got = recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  ASSERT_EQ(std::string(buf, static_cast<size_t>(got)), "datagram");
  // The host sees the datagram come from its own loopback, not from the guest's address.
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // Sent back to the address the datagram came from, so the answer has to find its way through the
  // same flow to the guest.
  sendto(echo, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), flen);
  auto answer = guest.RecvIP(stack::kProtocolUDP);
  ASSERT_TRUE(answer);
  auto d = stack::ParseUDP(answer->payload, answer->header.src, answer->header.dst);
  ASSERT_TRUE(d);
  // The translation is undone on the way back: the guest sees the gateway's address, not
  // 127.0.0.1.
  EXPECT_EQ(answer->header.src.String(), "192.168.5.2");
  EXPECT_EQ(d->src_port, port);
  EXPECT_EQ(d->payload, "answer");
  close(echo);
}

// A ping from the guest to the gateway: what the test sends right behind
// another packet, to see what the gateway answers first.
std::string EchoRequest() {
  // Type 8 is an echo request, followed by code 0, two zero bytes for the checksum, identifier 7
  // and sequence number 1.
  std::string echo("\x08\x00\x00\x00\x00\x07\x00\x01", 8);
  echo += "ping!";
  // Computed while the checksum field is still zero, as ICMP requires, and then stored high byte
  // first.
  uint16_t sum = stack::Checksum(echo);
  echo[2] = static_cast<char>(sum >> 8);
  echo[3] = static_cast<char>(sum & 0xff);
  return echo;
}

// The gateway learns where the guest is without asking.
bool Announce(GuestPort& guest) {
  // An ARP reply, op 2, that no request preceded. It carries the guest's MAC and IP as the sender.
  stack::ARPPacket a{2, kGuestMAC, *netip::ParseIP(stack::kGuestIP), kGatewayMAC, *netip::ParseIP("192.168.5.2")};
  return guest.Send(Ether(kGatewayMAC, kGuestMAC, stack::kEtherTypeARP, stack::BuildARP(a)));
}

TEST(VirtualNetwork, AnAttemptTheHostAnswersAtOnceIsAnsweredBeforeTheGuestsNextPacket) {
  struct Case {
    const char* name;
    bool listening;
    uint8_t answer;
  };
  for (const Case& tc : {Case{"accepted", true, stack::kTCPSyn | stack::kTCPAck},
                         Case{"refused", false, stack::kTCPRst | stack::kTCPAck}}) {
    SCOPED_TRACE(tc.name);
    auto host = web::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(host);
    uint16_t port = static_cast<uint16_t>((*host)->port());
    // The port is noted first and the listener then destroyed, so a dial to it is refused by the
    // host at once.
    if (!tc.listening) host->reset();
    auto n = VirtualNetwork::New(DriverConfiguration());
    ASSERT_TRUE(n) << n.error().message();
    GuestPort guest(**n);
    ASSERT_TRUE(Announce(guest));
    ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPSyn, 5000, 0, 41000, port), "192.168.5.2"));
    ASSERT_TRUE(guest.SendIP(stack::kProtocolICMP, "192.168.5.2", EchoRequest()));
    // Protocol 0 takes whatever comes first. Asking for TCP would skip over a ping answered too
    // early and hide the failure.
    auto first = guest.RecvIP(0);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->header.protocol, stack::kProtocolTCP) << "the ping was answered first";
    auto s = stack::ParseTCP(first->payload, first->header.src, first->header.dst);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->flags, tc.answer);
    // The SYN at 5000 counts as one, so the acceptance and the reset both acknowledge 5001.
    EXPECT_EQ(s->ack, 5001u);
    auto second = guest.RecvIP(0);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header.protocol, stack::kProtocolICMP);
  }
}

TEST(VirtualNetwork, ADialStillInProgressIsAnsweredWhenItEnds) {
  auto host = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(host);
  uint16_t port = static_cast<uint16_t>((*host)->port());
  std::promise<void> go;
  // Holds back the end of the dial until the test calls go.set_value().
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> begun{0};
  Configuration c = DriverConfiguration();
  // Stands in for the usual dial. The hook itself returns at once and leaves the waiting to
  // b.wait, which blocks on the gate and only then connects.
  c.DialBegin = [&](std::string_view network, std::string_view address) {
    begun++;
    web::BegunDial b;
    // Network and address are copied into strings, because the views are given for the call alone
    // while wait runs later.
    b.wait = [gate, net = std::string(network), addr = std::string(address)](const base::Context& ctx) {
      gate.wait();
      return web::TCPDialer().Dial(ctx, net, addr);
    };
    return b;
  };
  auto n = VirtualNetwork::New(c);
  ASSERT_TRUE(n) << n.error().message();
  GuestPort guest(**n);
  ASSERT_TRUE(Announce(guest));
  ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPSyn, 5000, 0, 41000, port), "192.168.5.2"));
  ASSERT_TRUE(guest.SendIP(stack::kProtocolICMP, "192.168.5.2", EchoRequest()));
  auto first = guest.RecvIP(0);
  ASSERT_TRUE(first);
  // The ping gets its answer while the dial hangs, so a slow dial does not stop the gateway from
  // handling further packets.
  EXPECT_EQ(first->header.protocol, stack::kProtocolICMP) << "nothing answers the attempt before its dial ends";
  // The guest's one SYN has started one dial.
  EXPECT_EQ(begun.load(), 1);
  go.set_value();
  auto synack = guest.RecvSeg();
  ASSERT_TRUE(synack);
  EXPECT_EQ(synack->flags, stack::kTCPSyn | stack::kTCPAck);
  EXPECT_EQ(synack->ack, 5001u);
  EXPECT_TRUE((*host)->Accept());
}

TEST(VirtualNetwork, TheGuestsBytesReachTheHostBeforeItsNextPacketIsAnswered) {
  auto host = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(host);
  uint16_t port = static_cast<uint16_t>((*host)->port());
  auto n = VirtualNetwork::New(DriverConfiguration());
  ASSERT_TRUE(n) << n.error().message();
  GuestPort guest(**n);
  ASSERT_TRUE(Announce(guest));
  ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPSyn, 5000, 0, 41000, port), "192.168.5.2"));
  auto synack = guest.RecvSeg();
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->flags, stack::kTCPSyn | stack::kTCPAck);
  auto accepted = (*host)->Accept();
  ASSERT_TRUE(accepted);
  uint32_t iss = synack->seq;
  std::string sent;
  for (const std::string request : {"GET / HTTP/1.1\r\n\r\n", "GET /second HTTP/1.1\r\n\r\n"}) {
    // The sequence number moves on by the bytes already sent: the first request is 18 bytes long,
    // so the second starts at 5019. The acknowledged number stays at iss + 1 because the host
    // sends nothing.
    uint32_t seq = 5001 + static_cast<uint32_t>(sent.size());
    ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPAck, seq, iss + 1, 41000, port, request),
                              "192.168.5.2"));
    ASSERT_TRUE(guest.SendIP(stack::kProtocolICMP, "192.168.5.2", EchoRequest()));
    sent += request;
    ASSERT_TRUE(guest.RecvIP(stack::kProtocolICMP));
    // By the answer to the ping, the request is in the host's socket.
    std::string got(4096, '\0');
    // Must not wait: a request that is not there yet gives -1 and fails the check, where a
    // blocking read would hide the delay.
    ssize_t k = ::recv((*accepted)->fd(), got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_EQ(k, static_cast<ssize_t>(request.size())) << "the request is still on its way";
    EXPECT_EQ(got.substr(0, static_cast<size_t>(k)), request);
  }
}

TEST(VirtualNetwork, TheGuestsEndReachesTheHostBeforeItsNextPacketIsAnswered) {
  auto host = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(host);
  uint16_t port = static_cast<uint16_t>((*host)->port());
  auto n = VirtualNetwork::New(DriverConfiguration());
  ASSERT_TRUE(n) << n.error().message();
  GuestPort guest(**n);
  ASSERT_TRUE(Announce(guest));
  ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPSyn, 5000, 0, 41000, port), "192.168.5.2"));
  auto synack = guest.RecvSeg();
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->flags, stack::kTCPSyn | stack::kTCPAck);
  auto accepted = (*host)->Accept();
  ASSERT_TRUE(accepted);
  uint32_t iss = synack->seq;
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  // The request and the FIN travel in one segment, so the gateway has to pass on the bytes first
  // and then the end.
  ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPAck | stack::kTCPPsh | stack::kTCPFin, 5001, iss + 1,
                                                   41000, port, request),
                            "192.168.5.2"));
  ASSERT_TRUE(guest.SendIP(stack::kProtocolICMP, "192.168.5.2", EchoRequest()));
  ASSERT_TRUE(guest.RecvIP(stack::kProtocolICMP));
  // By the answer to the ping, the request and its end are in the host's
  // socket: nothing else had to wake to pass them on.
  std::string got(4096, '\0');
  ssize_t k = ::recv((*accepted)->fd(), got.data(), got.size(), MSG_DONTWAIT);
  ASSERT_EQ(k, static_cast<ssize_t>(request.size()));
  EXPECT_EQ(got.substr(0, static_cast<size_t>(k)), request);
  // Zero means the end of the stream has arrived. If it were still on its way, the call would
  // return -1.
  EXPECT_EQ(::recv((*accepted)->fd(), got.data(), got.size(), MSG_DONTWAIT), 0) << "the guest's end is still on its way";
}

// Bytes of a pattern that shows a lost, repeated or misplaced piece.
std::string Pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; i++) {
    // Unsigned arithmetic wraps at 32 bits by definition, so a seed gives the same bytes on any
    // platform. With seed 7 the first x is 3429651764.
    x = x * 1103515245 + 12345;
    // Takes the top byte, since the low bits of such a generator repeat after a few steps. For the
    // first x of seed 7 that is 0xcc.
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// Returns what it has both at the end of the stream and on a read error. A caller notices a broken
// connection only by comparing the bytes it got.
std::string ReadToEnd(web::Conn& c) {
  std::string out;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto k = c.Read(buf.data(), buf.size());
    if (!k || *k == 0) return out;
    out.append(buf.data(), *k);
  }
}

TEST(VirtualNetwork, AGuestThatEndedItsSideGetsEverythingTheHostSendsAfter) {
  auto host = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(host);
  uint16_t port = static_cast<uint16_t>((*host)->port());
  auto n = VirtualNetwork::New(DriverConfiguration());
  ASSERT_TRUE(n) << n.error().message();
  GuestStack guest(**n);
  ASSERT_TRUE(guest.ok());
  // Four MiB, sent after the guest has closed its writing side, so a gateway that ends both
  // directions together would cut it short.
  const std::string answer = Pattern(4 << 20, 7);
  std::promise<std::string> request;
  std::thread server([&] {
    auto c = (*host)->Accept();
    // The promise is fulfilled on failure as well, so the get() at the end of the test reports the
    // failed accept.
    if (!c) return request.set_value("accept failed");
    web::SocketConn conn(std::shared_ptr<web::Socket>(std::move(*c)), "");
    // Returns only once the guest's end has come through, so the answer is certain to be sent
    // after it.
    request.set_value(ReadToEnd(conn));
    // The guest's side has ended; the host's still carries a lot.
    (void)conn.Write(answer);
    (void)conn.Close();
  });
  auto conn = guest.stack->DialTCP(base::Context::Background(), *netip::ParseIP("192.168.5.15"),
                                   *netip::ParseIP("192.168.5.2"), port);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->Write("all I ask"));
  // CloseWrite returns an error object, and its negation is true on success. It ends the guest's
  // direction alone; the connection goes on being read below.
  ASSERT_TRUE(!(*conn)->CloseWrite());
  std::string got = ReadToEnd(**conn);
  server.join();
  EXPECT_EQ(request.get_future().get(), "all I ask");
  ASSERT_EQ(got.size(), answer.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(got == answer) << "the answer's bytes changed on the way";
}

TEST(VirtualNetwork, AHostThatStopsReadingHoldsOnlyItsOwnConnectionBackAndLosesNothing) {
  auto slow = web::Listener::Listen("127.0.0.1:0");
  auto other = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(slow && other);
  auto n = VirtualNetwork::New(DriverConfiguration());
  ASSERT_TRUE(n) << n.error().message();
  GuestStack guest(**n);
  ASSERT_TRUE(guest.ok());
  // Dials from the guest's address to the gateway's, on the port of the given listener.
  auto dial = [&](web::Listener& l) {
    return guest.stack->DialTCP(base::Context::Background(), *netip::ParseIP("192.168.5.15"),
                                *netip::ParseIP("192.168.5.2"), static_cast<uint16_t>(l.port()));
  };
  auto upload = dial(**slow);
  ASSERT_TRUE(upload) << upload.error().message();
  // Accepted but deliberately not read until the other connections are done.
  auto held = (*slow)->Accept();
  ASSERT_TRUE(held);
  // Far more than every buffer on the way holds: the guest's writer can
  // only finish once the host reads.
  const std::string data = Pattern(16 << 20, 11);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    // A request first (the sink's), then the bulk (a reader's), in order.
    EXPECT_TRUE((*upload)->Write("PUT /big\r\n\r\n"));
    EXPECT_TRUE((*upload)->Write(data));
    EXPECT_TRUE(!(*upload)->CloseWrite());
    // Set only after the writes and the close have returned, so while it is false the writer is
    // still held up.
    written = true;
  });
  // Meanwhile other connections go back and forth: the stack's thread
  // never waits for the host that does not read.
  constexpr int kRounds = 3;
  std::thread echo([&] {
    // Takes as many connections as the loop below dials. With a larger count the join would wait
    // in Accept for one that never comes.
    for (int i = 0; i < kRounds; i++) {
      auto c = (*other)->Accept();
      if (!c) return;
      web::SocketConn conn(std::shared_ptr<web::Socket>(std::move(*c)), "");
      std::string q = ReadToEnd(conn);
      (void)conn.Write("re: " + q);
      (void)conn.Close();
    }
  });
  for (int round = 0; round < kRounds; round++) {
    auto c = dial(**other);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->Write("ping " + std::to_string(round)));
    // Ends the request: the echo thread reads to the end before it answers, so without this both
    // sides would wait for each other.
    ASSERT_TRUE(!(*c)->CloseWrite());
    EXPECT_EQ(ReadToEnd(**c), "re: ping " + std::to_string(round));
  }
  echo.join();
  // Checked after the other rounds have gone through, with the slow host still unread. A finished
  // writer would mean that all 16 MiB had been taken in on the way.
  EXPECT_FALSE(written) << "the guest's bytes were held somewhere without bound";
  // The host reads at last: everything, in order.
  web::SocketConn conn(std::shared_ptr<web::Socket>(std::move(*held)), "");
  std::string got = ReadToEnd(conn);
  writer.join();
  EXPECT_TRUE(written);
  // The request line "PUT /big" and its two line ends make up the 12 extra bytes.
  ASSERT_EQ(got.size(), data.size() + 12);
  EXPECT_EQ(got.substr(0, 12), "PUT /big\r\n\r\n");
  EXPECT_TRUE(got.substr(12) == data) << "the guest's bytes changed on the way";
}

TEST(VirtualNetwork, IPv6FramesReachOnlyTheHook) {
  // The lock and the list are declared before the network, so they outlive it and the hook that
  // refers to them.
  std::mutex mu;
  std::vector<std::string> dropped;
  Configuration c = DriverConfiguration();
  // The hook is called from outside the test's own thread, hence the lock. The view is copied into
  // a string because the test looks at it after the call.
  c.DroppedIPv6 = [&](std::string_view packet) {
    std::lock_guard lock(mu);
    dropped.emplace_back(packet);
  };
  auto n = VirtualNetwork::New(c);
  ASSERT_TRUE(n);
  GuestPort guest(**n);
  // A bare 40-byte IPv6 header: version 6, payload length 0, next header 59 for none, hop limit
  // 64, and 32 filler bytes in place of the two addresses.
  std::string packet = std::string("\x60\x00\x00\x00\x00\x00\x3b\x40", 8) + std::string(32, '\x01');
  // 0x86dd is the Ethernet type of IPv6, and a destination starting with 33:33 is an IPv6
  // multicast address.
  ASSERT_TRUE(guest.Send(Ether(std::string("\x33\x33\x00\x00\x00\x01", 6), kGuestMAC, 0x86dd, packet)));
  // Looks up to 1000 times, 10 ms apart, for about ten seconds in all. The inner scope releases
  // the lock before the sleep so that the hook can add its packet.
  for (int i = 0; i < 1000; i++) {
    {
      std::lock_guard lock(mu);
      if (!dropped.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(dropped.size(), 1u);
  // The hook is given the IP packet without the Ethernet header in front of it.
  EXPECT_EQ(dropped[0].substr(0, 8), packet.substr(0, 8));
}


// The process's hook slots reach every way out of the guest: the start's
// configuration hands them to TCP and UDP forwarding and to DNS over UDP
// and TCP, and the host services pass whatever the hook says.
class ProcessHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    usernet::Hooks& h = usernet::ProcessHooks();
    h.outboundHook = [this](std::string_view n, const netip::IPAddr& ip, uint16_t port) {
      {
        std::lock_guard lock(mu);
        asked.push_back(std::string(n) + " " + ip.String() + ":" + std::to_string(port));
      }
      cv.notify_all();
      return false;
    };
    // Denies this one name and lets others through. It is compared without the trailing dot that
    // the query carries.
    h.dnsNamesHook = [](std::string_view name) { return name != "host.example.internal"; };
  }
  // The hooks belong to the process and the outbound one refers to this fixture, so leaving them
  // set would affect later tests. The test's network is a local of its body and is already gone
  // when this runs.
  void TearDown() override {
    usernet::Hooks& h = usernet::ProcessHooks();
    h.outboundHook = nullptr;
    h.dnsNamesHook = nullptr;
    for (const usernet::HostService& s : services) h.RemoveHostService(s);
  }
  // Until the hook was asked about what.
  bool WaitAsked(const std::string& what) {
    // Searches everything asked so far, so a question put before this call counts too. Gives up
    // after ten seconds with false.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return std::find(asked.begin(), asked.end(), what) != asked.end(); });
  }
  // Uses BuildConfiguration, not DriverConfiguration, because that is what brings the process's
  // hooks into the network.
  base::Result<std::unique_ptr<VirtualNetwork>> Network() {
    usernet::GVisorNetstackOpts o;
    o.MTU = 1500;
    o.Subnet = "192.168.5.0/24";
    o.DefaultLeases = {{"192.168.5.15", "52:55:55:12:34:56"}};
    auto c = usernet::BuildConfiguration(o);
    if (!c) return std::unexpected(c.error());
    Zone zone;
    zone.Name = "example.internal.";
    zone.Records.push_back(Record{"host", "192.168.5.15", nullptr, ""});
    c->DNS.push_back(zone);
    return VirtualNetwork::New(std::move(*c));
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> asked;
  // The host services a test has added, kept so that TearDown can remove them from the process.
  std::vector<usernet::HostService> services;
};

TEST_F(ProcessHooksTest, TheHooksDecideEveryWayOut) {
  auto host = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(host);
  uint16_t port = static_cast<uint16_t>((*host)->port());
  auto n = Network();
  ASSERT_TRUE(n) << n.error().message();
  GuestPort guest(**n);

  // TCP to the gateway's address (the host's loopback behind it) and to a
  // loopback address named directly: the hook refuses, the guest is reset.
  struct Way {
    std::string dst;
    std::string asked;
  };
  for (const Way& way : {Way{"192.168.5.2", "tcp 127.0.0.1:" + std::to_string(port)},
                         Way{"127.0.0.2", "tcp 127.0.0.2:" + std::to_string(port)}}) {
    SCOPED_TRACE(way.dst);
    ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPSyn, 5000, 0, 41000, port), way.dst));
    auto answer = guest.RecvSeg();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->flags & stack::kTCPRst);
    EXPECT_TRUE(WaitAsked(way.asked));
  }
  // UDP to the gateway's address.
  ASSERT_TRUE(guest.SendIP(stack::kProtocolUDP, "192.168.5.2",
                           stack::BuildUDP({40100, 9999, "datagram"}, *netip::ParseIP(stack::kGuestIP),
                                           *netip::ParseIP("192.168.5.2"))));
  // A refused datagram is checked by the question alone; the test expects no packet in return.
  EXPECT_TRUE(WaitAsked("udp 127.0.0.1:9999"));

  // DNS over UDP and over TCP: the names hook denies a name its zone has.
  auto query = dnswire::BuildQuery(7, "host.example.internal.", 1);
  ASSERT_TRUE(query);
  ASSERT_TRUE(guest.SendIP(stack::kProtocolUDP, "192.168.5.2",
                           stack::BuildUDP({40000, 53, *query}, *netip::ParseIP(stack::kGuestIP),
                                           *netip::ParseIP("192.168.5.2"))));
  auto answer = guest.RecvIP(stack::kProtocolUDP);
  ASSERT_TRUE(answer);
  auto udp = stack::ParseUDP(answer->payload, answer->header.src, answer->header.dst);
  ASSERT_TRUE(udp);
  auto reply = dnswire::Decode(udp->payload);
  ASSERT_TRUE(reply);
  // The zone has a record for this name, so the denial can only come from the names hook being
  // asked before the answer is given.
  EXPECT_EQ(reply->rcode, dnswire::kRcodeNXDomain);
  ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPSyn, 1000, 0, 40001, 53), "192.168.5.2"));
  auto synack = guest.RecvSeg();
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->flags, stack::kTCPSyn | stack::kTCPAck);
  uint32_t ack = synack->seq + 1;
  ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPAck, 1001, ack, 40001, 53), "192.168.5.2"));
  std::string framed;
  framed += static_cast<char>(query->size() >> 8);
  framed += static_cast<char>(query->size() & 0xff);
  framed += *query;
  ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPAck | stack::kTCPPsh, 1001, ack, 40001, 53, framed),
                            "192.168.5.2"));
  std::string got;
  // Collects segments until the two length bytes and the whole message they announce have arrived.
  while (got.size() < 2 || got.size() < size_t{2} + ((uint8_t(got[0]) << 8) | uint8_t(got[1]))) {
    auto seg = guest.RecvSeg();
    ASSERT_TRUE(seg) << "the answer over TCP did not come";
    got += seg->payload;
  }
  auto tcp_reply = dnswire::Decode(got.substr(2));
  ASSERT_TRUE(tcp_reply);
  EXPECT_EQ(tcp_reply->rcode, dnswire::kRcodeNXDomain);

  // A host service on the loopback is reached whatever the hook says.
  services.push_back({"tcp", port});
  usernet::ProcessHooks().AddHostService(services.back());
  // The outbound hook still refuses everything, and the same port was reset above. A new guest
  // port and sequence number keep this attempt apart from that one.
  ASSERT_TRUE(guest.SendSeg(GuestHarness::GuestSeg(stack::kTCPSyn, 7000, 0, 41001, port), "192.168.5.2"));
  auto accepted = (*host)->Accept();
  ASSERT_TRUE(accepted);
  auto open = guest.RecvSeg();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->flags, stack::kTCPSyn | stack::kTCPAck);
}

}  // namespace
}  // namespace tolv::vm::network
