/*
 * Tests the user-mode network from its options to its teardown. Options become a configuration,
 * the configuration a running network, and the live tests reach that network through its Unix
 * sockets or through a datagram pair that plays the guest. StartTest owns the temporary directory
 * and one cancellable context, and cancelling that context is what ends a started network. The
 * hooks are shared by the process, so HooksTest clears them after each test. A base::Error is true
 * when it holds a failure, while a base::Result is true when it holds a value, so
 * ASSERT_FALSE(Start(...)) means the start succeeded.
 */
#include "internal/vm/network/start.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/task_group.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/vm/config/httpclientutil/httpclientutil.h"
#include "internal/vm/network/stack/guest_harness.h"
#include "internal/vm/network/test_network.h"
#include "internal/vm/network/virtualnetwork.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/fd_conn.h"
#include "internal/foundation/web/socket.h"

namespace tolv::vm::network::usernet {
namespace {

using namespace std::chrono_literals;
using stack::Ether;
using stack::kGatewayMAC;
using stack::kGuestMAC;

// The options the VM driver passes.
GVisorNetstackOpts DriverOptions(const std::string& dir) {
  GVisorNetstackOpts o;
  o.MTU = 1500;
  o.Endpoint = dir + "/default_ep.sock";
  o.QemuSocket = dir + "/default_qemu.sock";
  o.Subnet = "192.168.5.0/24";
  // With Async the start returns once the network serves; without it the call blocks until the
  // context ends.
  o.Async = true;
  o.DefaultLeases = {{"192.168.5.15", "52:55:55:12:34:56"}};
  return o;
}

TEST(BuildConfiguration, TheDriversOptionsGiveTheGatewayItsLoopbackAndLeases) {
  auto c = BuildConfiguration(DriverOptions("/tmp"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->GatewayIP, "192.168.5.2");
  EXPECT_EQ(c->GatewayMacAddress, "5a:94:ef:e4:0c:dd");
  EXPECT_EQ(c->NAT, (std::map<std::string, std::string>{{"192.168.5.2", "127.0.0.1"}}));
  EXPECT_EQ(c->GatewayVirtualIPs, std::vector<std::string>{"192.168.5.2"});
  EXPECT_EQ(c->DHCPStaticLeases, (std::map<std::string, std::string>{{"192.168.5.15", "52:55:55:12:34:56"},
                                                                     {"192.168.5.2", "5a:94:ef:e4:0c:dd"}}));
  EXPECT_EQ(c->MTU, 1500);
  EXPECT_TRUE(c->Outbound);
  EXPECT_TRUE(c->DialContext);
  // The hook slots are empty, and so are the hooks taken from them.
  EXPECT_FALSE(c->DroppedIPv6);
  EXPECT_FALSE(c->DNSExchange);
  EXPECT_FALSE(c->DNSNames);
  EXPECT_FALSE(c->DNSAnswered);
  EXPECT_TRUE(c->DNS.empty());
  EXPECT_TRUE(c->Forwards.empty());
  EXPECT_TRUE(c->CaptureFile.empty());
}

TEST(BuildConfiguration, GatewayAndLeasesFollowTheSubnetAsWritten) {
  GVisorNetstackOpts o = DriverOptions("/tmp");
  // The host bits are not masked off before the addition: 7 + 2 gives .9, which the last lease
  // below also claims.
  o.Subnet = "192.168.5.7/24";
  o.DefaultLeases = {{"192.168.5.15", "52:55:55:12:34:56"},
                     {"10.0.0.1", "52:55:55:00:00:01"},
                     {"not-an-ip", "52:55:55:00:00:02"},
                     {"192.168.5.9", "52:55:55:00:00:03"}};
  auto c = BuildConfiguration(o);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->GatewayIP, "192.168.5.9");
  // Outside the subnet and not an address: dropped; the gateway's own
  // address holds the gateway MAC.
  EXPECT_EQ(c->DHCPStaticLeases, (std::map<std::string, std::string>{{"192.168.5.15", "52:55:55:12:34:56"},
                                                                     {"192.168.5.9", "5a:94:ef:e4:0c:dd"}}));

  o.Subnet = "192.168.5.0";
  EXPECT_FALSE(BuildConfiguration(o));
  // 254 + 2 is 256, so the last byte becomes 0 and carries 1; 255 + 1 wraps to 0 too, and 168
  // becomes 169.
  o.Subnet = "192.168.255.254/16";
  c = BuildConfiguration(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GatewayIP, "192.169.0.0") << "the addition carries across bytes";
}

TEST(ParseGatewayMAC, AcceptsOnlyLocallyAdministeredUnicastOfSixBytes) {
  auto mac = ParseGatewayMAC("5A-94-EF-E4-0C-DE");
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, "5a:94:ef:e4:0c:de");
  mac = ParseGatewayMAC("5a94.efe4.0cde");
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, "5a:94:ef:e4:0c:de");
  // In the first byte, bit 0x02 marks a locally administered address and bit 0x01 a multicast one.
  // 00 lacks the first, 5b has both, and the third entry starts well but is eight bytes long.
  for (const char* bad : {"00:11:22:33:44:55", "5b:00:00:00:00:01", "02:00:5e:10:00:00:00:01", "nonsense", ""}) {
    auto r = ParseGatewayMAC(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid gateway MAC address") << bad;
  }
  GVisorNetstackOpts o = DriverOptions("/tmp");
  o.GatewayMACAddress = "00:11:22:33:44:55";
  auto c = BuildConfiguration(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "invalid gateway MAC address");
}

// Hook slots set for one test and emptied after it.
class HooksTest : public ::testing::Test {
 protected:
  // ProcessHooks() is shared by the whole process, and the hooks set by these tests capture locals
  // by reference, so a hook left in place could be called by a later test with dangling
  // references.
  void TearDown() override {
    Hooks& h = ProcessHooks();
    h.outboundHook = nullptr;
    h.dialHook = nullptr;
    h.RemoveHostService({"tcp", 8080});
  }
};

// A registered host service is matched on network and port for a loopback destination and is
// allowed without asking the hook; for the rest the hook's answer is final.
TEST_F(HooksTest, OutboundAllowsHostServicesThenAsksTheHook) {
  auto loopback = *netip::ParseIP("127.0.0.1");
  auto mapped = *netip::ParseIP("::ffff:127.0.0.1", false);
  auto other = *netip::ParseIP("192.0.2.1");
  EXPECT_TRUE(outbound("tcp", other, 80)) << "no hook: every destination";
  std::vector<std::string> asked;
  // The hook refuses every request, so a true result from here on can only come from the host
  // services.
  ProcessHooks().outboundHook = [&](std::string_view n, const netip::IPAddr& ip, uint16_t port) {
    asked.push_back(std::string(n) + " " + ip.String() + ":" + std::to_string(port));
    return false;
  };
  EXPECT_FALSE(outbound("tcp", other, 80));
  EXPECT_FALSE(outbound("tcp", loopback, 8080));
  ProcessHooks().AddHostService({"tcp", 8080});
  EXPECT_TRUE(outbound("tcp", loopback, 8080));
  EXPECT_TRUE(outbound("tcp", mapped, 8080));
  EXPECT_FALSE(outbound("udp", loopback, 8080)) << "the network is part of the service";
  EXPECT_FALSE(outbound("tcp", loopback, 8081));
  // The two allowed calls are missing from the list, because the host service answered before the
  // hook was reached. The first call is missing as well: no hook was set then.
  EXPECT_EQ(asked, (std::vector<std::string>{"tcp 192.0.2.1:80", "tcp 127.0.0.1:8080", "udp 127.0.0.1:8080",
                                              "tcp 127.0.0.1:8081"}));
}

TEST_F(HooksTest, DialGuestUsesTheHookButForHostServices) {
  auto host = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(host);
  std::string address = "127.0.0.1:" + std::to_string((*host)->port());
  auto direct = dialGuest(base::Context::Background(), "tcp", address);
  ASSERT_TRUE(direct) << direct.error().message();
  (void)(*direct)->Close();

  std::vector<std::string> hooked;
  ProcessHooks().dialHook = [&](const base::Context&, std::string_view n,
                                std::string_view a) -> base::Result<std::unique_ptr<web::Conn>> {
    hooked.push_back(std::string(n) + " " + std::string(a));
    return base::Fail("refused by the hook");
  };
  auto via_hook = dialGuest(base::Context::Background(), "tcp", address);
  ASSERT_FALSE(via_hook);
  EXPECT_EQ(via_hook.error().message(), "refused by the hook");
  ProcessHooks().AddHostService({"tcp", static_cast<uint16_t>((*host)->port())});
  auto service = dialGuest(base::Context::Background(), "tcp", address);
  ASSERT_TRUE(service) << service.error().message();
  (void)(*service)->Close();
  // TearDown removes only port 8080, so this port has to be taken out here.
  ProcessHooks().RemoveHostService({"tcp", static_cast<uint16_t>((*host)->port())});
  EXPECT_EQ(hooked, std::vector<std::string>{"tcp " + address});
}

// A connection whose deadline calls fail once it is closed, as a socket's
// do.
class ClosingConn : public web::Conn {
 public:
  // Any deadline other than the zero time fails at once, even one in the future, so data comes
  // back only when no deadline is in force. The data is not used up, and closed is not looked at:
  // a Read after Close would still return "frame".
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (deadline != base::Clock::time_point{}) return base::Fail("i/o timeout");
    size_t k = std::min(n, data.size());
    std::copy_n(data.data(), k, buf);
    return k;
  }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Error Close() override {
    closed = true;
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  base::Error SetReadDeadline(base::Clock::time_point t) override {
    if (closed) return base::ErrClosed();
    deadline = t;
    return {};
  }
  base::Error SetWriteDeadline(base::Clock::time_point) override { return {}; }

  std::string data = "frame";
  bool closed = false;
  base::Clock::time_point deadline;
};

TEST(UDPFileConn, ReadsWithoutADeadlineAndTellsAClosedConnection) {
  auto inner = std::make_shared<ClosingConn>();
  UDPFileConn conn(inner);
  // The deadline lies one second in the past, so a wrapper that left it on the inner connection
  // would get "i/o timeout" from the Read below.
  ASSERT_FALSE(conn.SetReadDeadline(base::Clock::now() - 1s));
  char buf[16];
  auto n = conn.Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "frame");
  ASSERT_FALSE(conn.Close());
  n = conn.Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "UDPFileConn connection closed");
}

// A started network with the driver's options, its control socket and a
// guest link through a datagram socketpair.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir);
    ctx = base::WithCancel(base::Context::Background());
  }
  // Cancelling here also stops a network whose test failed half way. Tests that cancelled on their
  // own make the call a second time, which must do no harm. guest stays -1 unless WithGuest ran.
  void TearDown() override {
    ctx.second();
    if (guest >= 0) close(guest);
  }

  base::Error Start(GVisorNetstackOpts o) { return StartGVisorNetstack(ctx.first, std::move(o)); }
  GVisorNetstackOpts Options() { return DriverOptions(dir.path()); }
  // Gives the network a datagram link whose far end is the test.
  void WithGuest(GVisorNetstackOpts& o) {
    // A datagram socket keeps message borders, so one write or read on the pair is one whole frame
    // and needs no length prefix. The network gets fds[0], and the fixture keeps and closes
    // fds[1].
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    guest = fds[1];
    o.DgramConn = std::shared_ptr<web::Conn>(std::move(*web::NewFdConn(fds[0], fds[0])));
  }

  using Reply = ControlReply;
  Reply Get(const std::string& target, const std::string& endpoint = {}) {
    return ControlGet(endpoint.empty() ? Options().Endpoint : endpoint, target);
  }

  std::optional<std::string> RecvFrame(std::chrono::milliseconds wait = 10000ms) {
    return stack::RecvDatagram(guest, wait);
  }
  void SendFrame(const std::string& frame) { ASSERT_EQ(write(guest, frame.data(), frame.size()), ssize_t(frame.size())); }

  platform::testing::TempDir dir;
  std::pair<base::Context, base::CancelFunc> ctx;
  int guest = -1;
};

TEST_F(StartTest, BeforeAnyTrafficTheControlAPIShowsTheLeasesAndNothingElse) {
  ASSERT_FALSE(Start(Options()));
  Reply leases = Get("/leases");
  EXPECT_EQ(leases.status, 200);
  // The keys come in string order, so .15 stands before .2, and the gateway's own entry is there
  // beside the configured lease.
  EXPECT_EQ(leases.body, "{\"192.168.5.15\":\"52:55:55:12:34:56\",\"192.168.5.2\":\"5a:94:ef:e4:0c:dd\"}\n");
  Reply cam = Get("/cam");
  EXPECT_EQ(cam.status, 200);
  EXPECT_EQ(cam.body, "{}\n");
  EXPECT_EQ(Get("/services/dhcp/leases").body, leases.body);
  EXPECT_EQ(Get("/services/dns/all").status, 200);
  // Paths match exactly: a trailing slash is enough to turn a known path into a 404.
  for (const char* path : {"/stats/", "/cam/", "/services/nothing", "/extension/wait_port/"}) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  Reply stats = Get("/stats");
  EXPECT_EQ(stats.status, 200);
  auto v = json::Parse(stats.body);
  ASSERT_TRUE(v) << stats.body;
  ASSERT_TRUE(v->is_object());
  EXPECT_TRUE(v->contains("BytesSent"));
  EXPECT_TRUE(v->contains("BytesReceived"));
  EXPECT_TRUE(v->contains("TCP"));
}

TEST_F(StartTest, AnotherGatewayMACShowsInTheLeases) {
  GVisorNetstackOpts o = Options();
  o.GatewayMACAddress = "5A-94-EF-E4-0C-DE";
  ASSERT_FALSE(Start(o));
  EXPECT_EQ(Get("/leases").body, "{\"192.168.5.15\":\"52:55:55:12:34:56\",\"192.168.5.2\":\"5a:94:ef:e4:0c:de\"}\n");
}

TEST_F(StartTest, AnExistingFileAtTheEndpointFailsTheStartAndIsKept) {
  GVisorNetstackOpts o = Options();
  { std::ofstream(o.Endpoint) << "someone else's"; }
  base::Error err = Start(o);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("default_ep.sock"), std::string::npos) << err.message();
  EXPECT_EQ(Slurp(o.Endpoint), "someone else's");
}

TEST_F(StartTest, AfterTheContextEndsTheControlSocketRefuses) {
  ASSERT_FALSE(Start(Options()));
  EXPECT_EQ(Get("/cam").status, 200);
  ctx.second();
  bool refused = false;
  // Cancelling may return before the teardown is done, so the dial is retried for up to 1000 x 10
  // ms, about ten seconds.
  for (int i = 0; i < 1000 && !refused; i++) {
    web::UnixDialer d;
    auto c = d.Dial(base::Context::Background(), "unix", Options().Endpoint);
    refused = !c;
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  // The network never removes its socket files.
  EXPECT_TRUE(std::filesystem::exists(Options().Endpoint));
}

TEST_F(StartTest, StoppedIsCalledOnceTheNetworkIsTornDown) {
  GVisorNetstackOpts o = Options();
  base::OneSlot<bool> stopped;
  // The lambda holds a copy of the slot, yet its Put wakes the Wait on the original: copies share
  // one state. A late call therefore does not touch this test's stack.
  o.Stopped = [stopped] { stopped.Put(true); };
  ASSERT_FALSE(Start(o));
  EXPECT_EQ(Get("/cam").status, 200);
  EXPECT_FALSE(stopped.Wait(base::WithTimeout(base::Context::Background(), 100ms).first).has_value());
  ctx.second();
  ASSERT_TRUE(stopped.Wait(base::WithTimeout(base::Context::Background(), 10s).first).has_value());
  // Torn down: the control socket refuses at once.
  web::UnixDialer d;
  EXPECT_FALSE(d.Dial(base::Context::Background(), "unix", o.Endpoint));
}

TEST_F(StartTest, StoppedIsCalledAfterAFailedStart) {
  GVisorNetstackOpts taken = Options();
  { std::ofstream(taken.Endpoint) << "someone else's"; }
  GVisorNetstackOpts refused = Options();
  refused.Subnet = "192.168.5.0";
  // The two starts fail for different reasons: one because its endpoint is already a file, the
  // other because the subnet has no prefix length and does not parse. Both owe the caller the call
  // to Stopped.
  for (GVisorNetstackOpts* o : {&taken, &refused}) {
    base::OneSlot<bool> stopped;
    o->Stopped = [stopped] { stopped.Put(true); };
    ASSERT_TRUE(Start(*o)) << o->Subnet;
    EXPECT_TRUE(stopped.Wait(base::WithTimeout(base::Context::Background(), 10s).first).has_value()) << o->Subnet;
  }
}

TEST_F(StartTest, WithoutAsyncTheStartReturnsNothingOnceTheContextEnds) {
  GVisorNetstackOpts o = Options();
  o.Async = false;
  base::OneSlot<base::Error> done;
  std::thread t([&] { done.Put(Start(o)); });
  // Serving: the start has not returned.
  for (int i = 0; i < 1000 && !std::filesystem::exists(o.Endpoint); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Get("/cam").status, 200);
  auto early = done.Wait(base::WithTimeout(base::Context::Background(), 200ms).first);
  EXPECT_FALSE(early.has_value());
  ctx.second();
  t.join();
  auto result = done.Wait(base::Context::Background());
  // Two layers: the optional says that the start returned, and the error inside it is empty, since
  // a cancelled context is a normal end.
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << result->message();
}

TEST_F(StartTest, EachQEMUConnectionIsANewSwitchPort) {
  ASSERT_FALSE(Start(Options()));
  // An ARP request of the guest, with the four-byte length in front.
  stack::ARPPacket a{1, kGuestMAC, *netip::ParseIP("192.168.5.15"), std::string(6, '\0'),
                     *netip::ParseIP("192.168.5.2")};
  // The request goes to the broadcast address with the target MAC left at zero, asking for the
  // gateway's IP; its source MAC is what the switch learns for the port.
  std::string frame = Ether(std::string(6, '\xff'), kGuestMAC, stack::kEtherTypeARP, stack::BuildARP(a));
  // Big-endian length; the two high bytes are fixed at zero, which holds for frames under 65536
  // bytes. A frame of 42 bytes would be announced as 00 00 00 2a.
  std::string framed = {0, 0, static_cast<char>(frame.size() >> 8), static_cast<char>(frame.size() & 0xff)};
  framed += frame;
  std::vector<std::string> cams;
  for (int round = 0; round < 2; round++) {
    web::UnixDialer d;
    auto c = d.Dial(base::Context::Background(), "unix", Options().QemuSocket);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->Write(framed));
    // The gateway's answer comes back on the connection.
    char len[4];
    size_t got = 0;
    // A stream read may return fewer than the four bytes asked for, so the prefix is gathered in a
    // loop.
    while (got < 4) {
      auto n = (*c)->Read(len + got, 4 - got);
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    std::string cam;
    for (int i = 0; i < 1000; i++) {
      cam = Get("/cam").body;
      if (cam != "{}\n" && (cams.empty() || cam != cams.back())) break;
      std::this_thread::sleep_for(10ms);
    }
    cams.push_back(cam);
    (void)(*c)->Close();
    // The next round waits for the old entry to go, so that the two connections do not overlap.
    for (int i = 0; i < 1000 && Get("/cam").body != "{}\n"; i++) std::this_thread::sleep_for(10ms);
  }
  // The value is the port's id: the first connection got 0, and the second gets 1 though port 0 is
  // gone.
  EXPECT_EQ(cams[0], "{\"52:55:55:12:34:56\":0}\n");
  EXPECT_EQ(cams[1], "{\"52:55:55:12:34:56\":1}\n") << "ids are never reused";
}

// Thread starts that fail while the test says so, as std::thread fails
// when the process may have no more.
struct FailingThreads {
  std::atomic<int> fail{0};  // the next this many starts fail
  std::atomic<int> started{0};
  std::function<std::thread(std::function<void()>)> Start() {
    return [this](std::function<void()> f) {
      // Takes one failure from the counter atomically, so that two threads starting at once cannot
      // share it. With fail at 1, the swap to 0 succeeds, left keeps 1 and this start throws; the
      // next start loads 0 and runs. A lost race reloads left and tries again.
      int left = fail.load();
      while (left > 0 && !fail.compare_exchange_weak(left, left - 1)) {
      }
      if (left > 0) throw std::system_error(EAGAIN, std::generic_category(), "thread");
      started++;
      return std::thread(std::move(f));
    };
  }
};

TEST_F(StartTest, AQEMUConnectionWithoutAThreadIsClosedAndTheNextIsServed) {
  FailingThreads threads;
  GVisorNetstackOpts o = Options();
  o.StartThread = threads.Start();
  // This start runs with fail at 0 and gets all its threads; the failure is armed afterwards, so
  // that it falls on the connection's thread.
  ASSERT_FALSE(Start(o));
  stack::ARPPacket a{1, kGuestMAC, *netip::ParseIP("192.168.5.15"), std::string(6, '\0'),
                     *netip::ParseIP("192.168.5.2")};
  std::string frame = Ether(std::string(6, '\xff'), kGuestMAC, stack::kEtherTypeARP, stack::BuildARP(a));
  std::string framed = {0, 0, static_cast<char>(frame.size() >> 8), static_cast<char>(frame.size() & 0xff)};
  framed += frame;
  web::UnixDialer d;
  // The first connection's thread cannot start: it is closed.
  threads.fail = 1;
  auto refused = d.Dial(base::Context::Background(), "unix", Options().QemuSocket);
  // The dial itself succeeds, since the kernel completes a connection to a listening Unix socket
  // before the server accepts it; the refusal shows only in the Read.
  ASSERT_TRUE(refused) << refused.error().message();
  char byte;
  auto n = (*refused)->Read(&byte, 1);
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_EQ(threads.fail.load(), 0);
  // The next is a port of the switch: the gateway answers its ARP.
  auto c = d.Dial(base::Context::Background(), "unix", Options().QemuSocket);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Write(framed));
  char len[4];
  size_t got = 0;
  while (got < 4) {
    auto k = (*c)->Read(len + got, 4 - got);
    ASSERT_TRUE(k && *k > 0);
    got += *k;
  }
  EXPECT_EQ(Get("/cam").status, 200);
}

TEST_F(StartTest, AStartWhoseThreadsCannotStartFailsAndStops) {
  // The control server's threads, then the teardown's: each start fails
  // with an error (no exception leaves the start) and calls Stopped.
  for (int ok : {0, 1, 4}) {
    SCOPED_TRACE(ok);
    std::atomic<int> stopped{0};
    GVisorNetstackOpts o = Options();
    // Each round has paths of its own, because the socket files of an earlier round are left on
    // disk and an existing file would fail the start for another reason.
    o.Endpoint = dir.path() + "/ep" + std::to_string(ok) + ".sock";
    o.QemuSocket = dir.path() + "/qemu" + std::to_string(ok) + ".sock";
    o.Stopped = [&] { stopped++; };
    // The first ok starts succeed, the rest fail.
    std::atomic<int> left{ok};
    o.StartThread = [&](std::function<void()> f) {
      // The old value is tested: with ok at 1 the first start sees 1 and runs, the second sees 0
      // and throws. The counter is atomic because starts may come from more than one thread.
      if (left-- <= 0) throw std::system_error(EAGAIN, std::generic_category(), "thread");
      return std::thread(std::move(f));
    };
    base::Error err = Start(o);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("cannot start a thread"), std::string::npos) << err.message();
    // Read without a wait: a failed start has to call Stopped before it returns, and just once.
    EXPECT_EQ(stopped.load(), 1);
  }
}

TEST_F(StartTest, AnAsyncStartReturnsWhateverOrderItsTeardownThreadRunsIn) {
  // Each thread is given a moment to run before the start goes on: a
  // teardown that only dropped its share of the network at once would
  // leave the start's own share the last, and the start would then wait
  // for the context's end before it returned.
  GVisorNetstackOpts o = Options();
  // The teardown thread outlives this test's body (it ends with the
  // fixture's context): what it touches is its own.
  auto stopped = std::make_shared<std::atomic<int>>(0);
  o.Stopped = [stopped] { (*stopped)++; };
  o.StartThread = [](std::function<void()> f) {
    // The promise is shared with the thread, because a thread that serves for long outlives the
    // one-second wait and sets it after this function has returned.
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    std::thread t([f = std::move(f), ran]() mutable {
      f();
      ran->set_value();
    });
    (void)done.wait_for(1s);
    return t;
  };
  // The start runs aside so that the wait for it can be bounded; 60 seconds leaves room for the up
  // to one second that each thread start adds.
  auto started = std::async(std::launch::async, [&] { return Start(o); });
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready) << "the start waited for the context's end";
  EXPECT_FALSE(started.get());
  EXPECT_EQ(Get("/leases").status, 200);
  EXPECT_EQ(stopped->load(), 0);
}

TEST_F(StartTest, WaitPortChecksItsQueryAndTimesOut) {
  ASSERT_FALSE(Start(Options()));
  Reply r = Get("/extension/wait_port?ip=x&port=22");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid ip address: x\n");
  r = Get("/extension/wait_port?ip=192.168.5.15&port=70000");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("70000"), std::string::npos) << r.body;
  r = Get("/extension/wait_port?ip=192.168.5.15");
  EXPECT_EQ(r.status, 400);
  r = Get("/extension/wait_port?ip=192.168.5.15&port=22&timeout=x");
  EXPECT_EQ(r.status, 400);
  auto start = std::chrono::steady_clock::now();
  r = Get("/extension/wait_port?ip=192.168.5.15&port=2223&timeout=1");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "timed out waiting for port to become available on 192.168.5.15:2223\n");
  // The lower bound shows that the 408 came from waiting and not from a first failed dial.
  EXPECT_GE(took, 900ms);
}

TEST_F(StartTest, WaitPortAnswersOnceTheGuestAcceptsAConnection) {
  GVisorNetstackOpts o = Options();
  WithGuest(o);
  ASSERT_FALSE(Start(o));
  std::atomic<bool> stop{false};
  // The guest: answers ARP about itself, refuses the first SYN to 2222,
  // accepts the second.
  std::thread guest_side([&] {
    int syns = 0;
    while (!stop) {
      auto frame = RecvFrame(100ms);
      if (!frame || frame->size() < 14) continue;
      std::string type = frame->substr(12, 2);
      if (type == std::string("\x08\x06", 2)) {
        auto arp = stack::ParseARP(frame->substr(14));
        if (arp && arp->op == 1 && arp->target_ip.String() == "192.168.5.15") {
          // Without this reply the network would not learn the guest's MAC, and no SYN would
          // follow. The reply turns the request round: the asked IP becomes the sender, the asker
          // the target.
          stack::ARPPacket reply{2, kGuestMAC, arp->target_ip, arp->sender_mac, arp->sender_ip};
          SendFrame(Ether(arp->sender_mac, kGuestMAC, stack::kEtherTypeARP, stack::BuildARP(reply)));
        }
        continue;
      }
      auto ip = stack::ParseIPv4(frame->substr(14));
      if (!ip || ip->header.protocol != stack::kProtocolTCP) continue;
      auto s = stack::ParseTCP(ip->payload, ip->header.src, ip->header.dst);
      if (!s || s->flags != stack::kTCPSyn || s->dst_port != 2222) continue;
      stack::TCPSegment answer;
      answer.src_port = 2222;
      answer.dst_port = s->src_port;
      answer.ack = s->seq + 1;
      answer.seq = 7000;
      answer.window = 65535;
      // The reset tells the dialer that the port is closed, so the 200 below proves that wait_port
      // dials again after a refusal.
      answer.flags = ++syns == 1 ? (stack::kTCPRst | stack::kTCPAck) : (stack::kTCPSyn | stack::kTCPAck);
      stack::IPv4Header h;
      h.protocol = stack::kProtocolTCP;
      h.src = ip->header.dst;
      h.dst = ip->header.src;
      SendFrame(Ether(kGatewayMAC, kGuestMAC, stack::kEtherTypeIPv4,
                      stack::BuildIPv4(h, stack::BuildTCP(answer, h.src, h.dst))));
    }
  });
  Reply r = Get("/extension/wait_port?ip=192.168.5.15&port=2222&timeout=10");
  stop = true;
  guest_side.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST_F(StartTest, TheDescriptorSocketClosesEachConnectionAndTheNetworkGoesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::log::SetSink([&](const base::log::Entry& e) {
    std::lock_guard lock(mu);
    lines.push_back(e.message);
  });
  GVisorNetstackOpts o = Options();
  o.FdSocket = dir.path() + "/fd.sock";
  ASSERT_FALSE(Start(o));
  web::UnixDialer d;
  auto c = d.Dial(base::Context::Background(), "unix", o.FdSocket);
  ASSERT_TRUE(c) << c.error().message();
  char buf[8];
  (void)(*c)->SetReadDeadline(base::Clock::now() + 10s);
  auto n = (*c)->Read(buf, sizeof buf);
  EXPECT_TRUE(n && *n == 0) << "the connection is closed";
  EXPECT_EQ(Get("/cam").status, 200);
  // The sink refers to locals of this test and has to go before they do.
  base::log::SetSink(nullptr);
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to get FD via socketnot supported"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Invalid number of fd in responsenot supported"), lines.end());
}

TEST_F(StartTest, DialContextTCPTakesOnlyTCPToAnAddress) {
  auto c = BuildConfiguration(Options());
  ASSERT_TRUE(c);
  // The network is built without the start, so no sockets are served; both calls below are turned
  // down for their arguments alone, before a guest is needed.
  auto n = VirtualNetwork::New(*c);
  ASSERT_TRUE(n) << n.error().message();
  auto r = (*n)->DialContextTCP(base::Context::Background(), "udp", "192.168.5.15:22");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "only tcp is supported");
  r = (*n)->DialContextTCP(base::Context::Background(), "tcp", "guest.internal:22");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid address, must be an IP");
}

}  // namespace
}  // namespace tolv::vm::network::usernet
