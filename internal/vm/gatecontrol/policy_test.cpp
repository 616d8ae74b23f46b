// The gate's policy through the user-mode network itself: a guest stack on
// the network's switch connects out, and the controller's hooks decide.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "internal/foundation/dnswire/dnswire.h"
#include "internal/network/egress/exit_probe.h"
#include "internal/network/gate/client.h"
#include "internal/vm/gatecontrol/test_gate.h"
#include "internal/vm/network/dns/upstream.h"
#include "internal/vm/network/guest_stack.h"
#include "internal/vm/network/stack/ipv4.h"
#include "internal/vm/network/start.h"
#include "internal/vm/network/virtualnetwork.h"
#include "internal/foundation/web/fd_conn.h"
#include "tests/fixtures/netfakes/netfakes.h"

namespace tolv::vm::gatecontrol {
namespace {

using namespace std::chrono_literals;
using network::GuestStack;
using network::VirtualNetwork;
using testing::TestGate;

base::Context Bg() { return base::Context::Background(); }

const netip::IPAddr kGuest = *netip::ParseIP("192.168.5.15");
const netip::IPAddr kGateway = *netip::ParseIP("192.168.5.2");
const netip::IPAddr kChannel = *netip::ParseIP("198.18.0.254");
const netip::IPAddr kPublic = *netip::ParseIP("203.0.113.9");
const std::string kGatewayMAC("\x5a\x94\xef\xe4\x0c\xdd", 6);
const std::string kGuestMAC("\x52\x55\x55\x12\x34\x56", 6);

// Answers every address lookup with 192.0.2.55 and counts the lookups.
class CountingResolver final : public network::dns::UpstreamResolver {
 public:
  base::Result<std::vector<netip::IPAddr>> LookupIPAddr(const base::Context&, std::string_view) override {
    ++lookups;
    return std::vector<netip::IPAddr>{*netip::ParseIP("192.0.2.55")};
  }
  base::Result<std::vector<std::string>> LookupNS(const base::Context&, std::string_view) override {
    return base::Fail("none");
  }
  base::Result<std::string> LookupCNAME(const base::Context&, std::string_view) override { return base::Fail("none"); }
  base::Result<std::vector<network::dns::MX>> LookupMX(const base::Context&, std::string_view) override {
    return base::Fail("none");
  }
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&, std::string_view) override {
    return base::Fail("none");
  }
  base::Result<std::vector<network::dns::SRV>> LookupSRV(const base::Context&, std::string_view) override {
    return base::Fail("none");
  }
  std::atomic<int> lookups{0};
};

std::string ReadN(web::Conn& c, size_t n) {
  std::string out;
  char buf[512];
  while (out.size() < n) {
    auto r = c.Read(buf, std::min(sizeof buf, n - out.size()));
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

std::string ReadAll(web::Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = c.Read(buf, sizeof buf);
    if (!r || *r == 0) return out;
    out.append(buf, *r);
  }
}

// The SOCKS5 greeting, user and password, and a CONNECT to host:port; true
// when the proxy agreed.
bool Socks(web::Conn& c, const std::string& user, const std::string& pass, const std::string& host, int port) {
  if (!c.Write(std::string("\x05\x01\x02", 3))) return false;
  if (ReadN(c, 2) != std::string("\x05\x02", 2)) return false;
  std::string auth = "\x01";
  auth += static_cast<char>(user.size());
  auth += user;
  auth += static_cast<char>(pass.size());
  auth += pass;
  if (!c.Write(auth) || ReadN(c, 2) != std::string("\x01\x00", 2)) return false;
  std::string req("\x05\x01\x00\x03", 4);
  req += static_cast<char>(host.size());
  req += host;
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (!c.Write(req)) return false;
  std::string reply = ReadN(c, 10);
  return reply.size() == 10 && reply[1] == 0;
}

class GatePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netfakes::FakeProxy::Options po;
    po.kind = netfakes::FakeProxy::Kind::kSOCKS5;
    po.want_user = "tolv";
    po.want_password = "secret";
    proxy_ = std::make_unique<netfakes::FakeProxy>(po);
    site_ = std::make_unique<netfakes::FakeServer>("127.0.0.1", [](const std::string& in) { return "site:" + in; });
    allowed_ = std::make_unique<netfakes::FakeServer>("127.0.0.1", [](const std::string& in) { return "host:" + in; });
    gate_ = std::make_unique<TestGate>(proxy_->port(), std::vector<uint16_t>{static_cast<uint16_t>(allowed_->port())});
    ASSERT_TRUE(gate_->controller);

    network::usernet::GVisorNetstackOpts o;
    o.Subnet = "192.168.5.0/24";
    o.MTU = 1500;
    o.DefaultLeases = {{"192.168.5.15", "52:55:55:12:34:56"}};
    auto config = network::usernet::BuildConfiguration(o);
    ASSERT_TRUE(config) << config.error().message();
    network::VirtualNetworkOptions vo;
    vo.upstream = resolver_;
    auto net = VirtualNetwork::New(std::move(*config), vo);
    ASSERT_TRUE(net) << net.error().message();
    network_ = std::move(*net);
    guest_ = std::make_unique<GuestStack>(*network_);
    ASSERT_TRUE(guest_->ok());
    // The guest's way to addresses off its link is the gateway.
    for (const netip::IPAddr& ip : {kChannel, kPublic}) {
      network::stack::ARPPacket a{2, kGatewayMAC, ip, kGuestMAC, kGuest};
      guest_->stack->DeliverNetworkPacket(network::stack::kEtherTypeARP, network::stack::BuildARP(a));
    }
  }
  void TearDown() override {
    guest_.reset();
    network_.reset();
    gate_.reset();
  }

  base::Result<std::unique_ptr<web::Conn>> Dial(const netip::IPAddr& ip, int port) {
    auto [ctx, cancel] = base::WithTimeout(Bg(), 20s);
    auto c = guest_->stack->DialTCP(ctx, kGuest, ip, static_cast<uint16_t>(port));
    cancel();
    if (c) (void)(*c)->SetReadDeadline(base::Clock::now() + 20s);
    return c;
  }

  tolv::network::gate::GateCounters Counters() {
    auto st = gate_->Client().Status(Bg());
    EXPECT_TRUE(st) << st.error().message();
    return st ? st->counters : tolv::network::gate::GateCounters{};
  }
  tolv::network::gate::GateStatus Status() {
    auto st = gate_->Client().Status(Bg());
    EXPECT_TRUE(st) << st.error().message();
    return st ? *st : tolv::network::gate::GateStatus{};
  }

  // Waits until pred holds of the counters (the network counts on its own
  // threads); false after a generous bound.
  bool CountersReach(const std::function<bool(const tolv::network::gate::GateCounters&)>& pred) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(Counters())) return true;
      std::this_thread::yield();
    }
    return false;
  }

  // One DNS query of the guest to the gateway's server: the reply's code
  // and its answer count.
  std::pair<int, size_t> Query(const std::string& name) {
    auto c = guest_->stack->DialUDP(kGuest, kGateway, 53);
    EXPECT_TRUE(c);
    if (!c) return {-1, 0};
    (void)(*c)->SetReadDeadline(base::Clock::now() + 20s);
    auto q = dnswire::BuildQuery(7, name, dnswire::kTypeA);
    EXPECT_TRUE(q);
    EXPECT_TRUE((*c)->Write(*q));
    char buf[1500];
    auto n = (*c)->Read(buf, sizeof buf);
    EXPECT_TRUE(n);
    if (!n) return {-1, 0};
    auto m = dnswire::Decode(std::string_view(buf, *n));
    EXPECT_TRUE(m);
    return m ? std::pair<int, size_t>{m->rcode, m->answers.size()} : std::pair<int, size_t>{-1, 0};
  }

  // An HTTP GET on the check channel from the guest: the reply.
  std::string Channel(const std::string& path) {
    auto c = Dial(kChannel, 80);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return "";
    EXPECT_TRUE((*c)->Write("GET " + path + " HTTP/1.1\r\nHost: 198.18.0.254\r\nConnection: close\r\n\r\n"));
    return ReadAll(**c);
  }

  std::shared_ptr<CountingResolver> resolver_ = std::make_shared<CountingResolver>();
  std::unique_ptr<netfakes::FakeProxy> proxy_;
  std::unique_ptr<netfakes::FakeServer> site_;
  std::unique_ptr<netfakes::FakeServer> allowed_;
  std::unique_ptr<TestGate> gate_;
  std::unique_ptr<VirtualNetwork> network_;
  std::unique_ptr<GuestStack> guest_;
};

TEST_F(GatePolicyTest, ClosedReachesOnlyTheGatewayServicesAndCountsTheRest) {
  tolv::network::gate::GateCounters before = Counters();
  // A host listener not allowed, the proxy's own port and a public address:
  // refused, each counted.
  EXPECT_FALSE(Dial(kGateway, site_->port()));
  EXPECT_FALSE(Dial(kGateway, proxy_->port()));
  EXPECT_FALSE(Dial(kPublic, 443));
  tolv::network::gate::GateCounters after = Counters();
  EXPECT_EQ(after.private_denied, before.private_denied + 2);
  EXPECT_EQ(after.tcp_denied, before.tcp_denied + 1);
  EXPECT_EQ(site_->connections(), 0);
  EXPECT_EQ(proxy_->connections(), 0);

  // The allowed host service answers.
  auto allowed = Dial(kGateway, allowed_->port());
  ASSERT_TRUE(allowed) << allowed.error().message();
  ASSERT_TRUE((*allowed)->Write("hi"));
  ASSERT_FALSE((*allowed)->CloseWrite());
  EXPECT_EQ(ReadAll(**allowed), "host:hi");

  // A datagram out is dropped and counted.
  auto udp = guest_->stack->DialUDP(kGuest, kPublic, 3478);
  ASSERT_TRUE(udp);
  ASSERT_TRUE((*udp)->Write("udp probe"));
  EXPECT_TRUE(CountersReach([&](const tolv::network::gate::GateCounters& c) { return c.udp_denied > before.udp_denied; }));

  // The gateway's DNS server answers the network's own names, and refuses
  // every other name without asking the host's resolver.
  auto [rcode, answers] = Query("nonce.example.com.");
  EXPECT_EQ(rcode, dnswire::kRcodeNXDomain);
  EXPECT_EQ(answers, 0u);
  EXPECT_EQ(resolver_->lookups.load(), 0);
  EXPECT_EQ(Counters().dns_denied, before.dns_denied + 1);
  auto [internal_rcode, internal_answers] = Query("host.vuvu.internal.");
  EXPECT_EQ(internal_rcode, dnswire::kRcodeNoError);
  EXPECT_EQ(internal_answers, 1u);
  EXPECT_EQ(Counters().dns_denied, before.dns_denied + 1);

  // A check does not open anything either.
  ASSERT_TRUE(gate_->Client().BeginCheck(Bg()));
  EXPECT_FALSE(Dial(kGateway, proxy_->port()));
  EXPECT_EQ(proxy_->connections(), 0);
}

TEST_F(GatePolicyTest, OpenLetsOutOnlyThroughTheProxy) {
  ASSERT_EQ(gate_->Open().mode, "open");
  auto tunnel = Dial(kGateway, proxy_->port());
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  ASSERT_TRUE(Socks(**tunnel, "tolv", "secret", "site.test", site_->port()));
  EXPECT_EQ(Status().connections, 1);
  ASSERT_TRUE((*tunnel)->Write("ping"));
  ASSERT_FALSE((*tunnel)->CloseWrite());
  EXPECT_EQ(ReadAll(**tunnel), "site:ping");
  EXPECT_EQ(site_->connections(), 1);
  ASSERT_EQ(proxy_->seen().size(), 1u);
  EXPECT_EQ(proxy_->seen()[0].target, "site.test:" + std::to_string(site_->port()));

  // Never directly: not the site's host port, not a public address.
  tolv::network::gate::GateCounters before = Counters();
  EXPECT_FALSE(Dial(kGateway, site_->port()));
  EXPECT_FALSE(Dial(kPublic, 80));
  tolv::network::gate::GateCounters after = Counters();
  EXPECT_EQ(after.private_denied, before.private_denied + 1);
  EXPECT_EQ(after.tcp_denied, before.tcp_denied + 1);
  EXPECT_EQ(site_->connections(), 1);
  // Nor UDP to the proxy's port.
  auto udp = guest_->stack->DialUDP(kGuest, kGateway, static_cast<uint16_t>(proxy_->port()));
  ASSERT_TRUE(udp);
  ASSERT_TRUE((*udp)->Write("x"));
  EXPECT_TRUE(CountersReach([&](const tolv::network::gate::GateCounters& c) { return c.private_denied > after.private_denied; }));
}

TEST_F(GatePolicyTest, CloseCutsWhatThePermissionCarried) {
  ASSERT_EQ(gate_->Open().mode, "open");
  auto tunnel = Dial(kGateway, proxy_->port());
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  ASSERT_TRUE(Socks(**tunnel, "tolv", "secret", "site.test", site_->port()));
  ASSERT_EQ(Status().connections, 1);

  base::Result<tolv::network::gate::GateStatus> shut = gate_->Client().Close(Bg(), "已手动暂停外网；离线终端和文件仍可使用");
  ASSERT_TRUE(shut) << shut.error().message();
  // By the time the close is answered the carried connection is cut.
  EXPECT_EQ(shut->connections, 0);
  EXPECT_EQ(ReadAll(**tunnel), "");
  EXPECT_FALSE(Dial(kGateway, proxy_->port()));
  EXPECT_EQ(proxy_->connections(), 1);
}

TEST_F(GatePolicyTest, ExpiryClosesTheGateAndItsConnections) {
  ASSERT_EQ(gate_->Open().mode, "open");
  auto tunnel = Dial(kGateway, proxy_->port());
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  ASSERT_TRUE(Socks(**tunnel, "tolv", "secret", "site.test", site_->port()));
  gate_->Advance(gate_->lease);
  // The first connection attempt after the end finds the gate closed.
  EXPECT_FALSE(Dial(kGateway, proxy_->port()));
  EXPECT_EQ(ReadAll(**tunnel), "");
  tolv::network::gate::GateStatus st = Status();
  EXPECT_EQ(st.mode, "closed");
  EXPECT_EQ(st.reason, kExpiredReason);
  EXPECT_EQ(st.connections, 0);
  EXPECT_EQ(proxy_->connections(), 1);
}

TEST_F(GatePolicyTest, TheCheckChannelAnswersFromTheController) {
  tolv::network::gate::GateCounters before = Counters();
  std::string egress = Channel("/egress");
  EXPECT_TRUE(egress.starts_with("HTTP/1.1 200")) << egress;
  EXPECT_NE(egress.find(R"({"ip":"192.0.2.10"})"), std::string::npos) << egress;
  std::string dns = Channel("/dns");
  EXPECT_NE(dns.find(R"({"ip":"203.0.113.7"})"), std::string::npos) << dns;
  tolv::network::gate::GateCounters after = Counters();
  EXPECT_EQ(after.probe_tcp, before.probe_tcp + 1);
  EXPECT_EQ(after.probe_dns, before.probe_dns + 1);
  EXPECT_EQ(after.tcp_denied, before.tcp_denied);
  EXPECT_EQ(gate_->exit_probes.load(), 1);
  EXPECT_TRUE(Channel("/other").starts_with("HTTP/1.1 404"));

  // Under the drill fault both fail and are counted as refused.
  ASSERT_TRUE(gate_->Client().SetFault(Bg(), true));
  std::string failed = Channel("/egress");
  EXPECT_TRUE(failed.starts_with("HTTP/1.1 503")) << failed;
  EXPECT_NE(failed.find(R"({"error":"fault","retryable":false})"), std::string::npos) << failed;
  EXPECT_TRUE(Channel("/dns").starts_with("HTTP/1.1 503"));
  tolv::network::gate::GateCounters faulted = Counters();
  EXPECT_EQ(faulted.fault_tcp, after.fault_tcp + 1);
  EXPECT_EQ(faulted.fault_dns, after.fault_dns + 1);
  EXPECT_EQ(faulted.probe_tcp, after.probe_tcp);
  EXPECT_EQ(gate_->exit_probes.load(), 1);
}

TEST_F(GatePolicyTest, AFailedExitMeasurementSaysWhetherItMayPass) {
  struct Case {
    base::Error err;
    std::string body;
  } cases[] = {
      {base::Error::New("no service answered"),
       R"({"error":"probe_failed","reason":"probe_failed","retryable":false})"},
      {base::Wrap(tolv::network::egress::ErrExitProbeTimedOut(), "all services"),
       R"({"error":"probe_failed","reason":"timeout","retryable":true})"},
  };
  for (const Case& c : cases) {
    gate_->FailExit(c.err);
    std::string reply = Channel("/egress");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply;
    EXPECT_TRUE(reply.ends_with(c.body)) << reply;
  }
  // A configuration that does not load: no proxy to measure through.
  gate_->FailExit({});
  { std::ofstream(gate_->config_path()) << "{"; }
  std::string reply = Channel("/egress");
  EXPECT_TRUE(reply.ends_with(R"({"error":"proxy_unavailable","retryable":false})")) << reply;
}

TEST_F(GatePolicyTest, IPv6FramesAreDroppedAndCounted) {
  // A second port on the switch that sends raw frames, as a guest kernel
  // with IPv6 would.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  std::shared_ptr<web::Conn> conn(std::move(*web::NewFdConn(fds[0], fds[0])));
  auto [ctx, cancel] = base::WithCancel(Bg());
  std::thread port([&, ctx = ctx] { (void)network_->AcceptBess(ctx, conn); });
  tolv::network::gate::GateCounters before = Counters();
  std::string frame = kGatewayMAC + kGuestMAC + std::string("\x86\xdd", 2);
  frame += std::string("\x60\x00\x00\x00\x00\x00\x06\x40", 8) + std::string(32, '\x01');
  ASSERT_EQ(::write(fds[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(CountersReach([&](const tolv::network::gate::GateCounters& c) { return c.ipv6_denied == before.ipv6_denied + 1; }));
  cancel();
  ::close(fds[1]);
  (void)conn->Close();
  port.join();
}

TEST_F(GatePolicyTest, AStoppedControllerLeavesTheGateClosed) {
  ASSERT_EQ(gate_->Open().mode, "open");
  gate_->controller->Close();
  EXPECT_FALSE(Dial(kGateway, proxy_->port()));
  EXPECT_FALSE(Dial(kChannel, 80));
  EXPECT_FALSE(Dial(kPublic, 443));
  EXPECT_EQ(proxy_->connections(), 0);
  // The host services it allowed are gone with it.
  EXPECT_FALSE(Dial(kGateway, allowed_->port()));
  EXPECT_EQ(allowed_->connections(), 0);
}

}  // namespace
}  // namespace tolv::vm::gatecontrol
