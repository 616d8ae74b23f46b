/*
 * Starts real networks on sockets in a temporary directory and watches them from outside, through
 * the control socket and by dialing. Options gives each test a working set to alter, Start stores
 * the resulting handle in the fixture, and TearDown stops whatever is stored there. Tests that
 * expect a refusal call StartUsernet directly and then check that neither socket accepts a
 * connection.
 */
#include "internal/vm/drivers/builtin/usernet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/vm/network/test_network.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/socket.h"

namespace tolv::vm::drivers::builtin {
namespace {

// Used both in the lease table and as the guest's identity; the two must agree for the guest to be
// found at 192.168.5.15.
constexpr char kGuestMAC[] = "52:55:55:12:34:56";

// The network of a started adapter, reached over its control socket.
class UsernetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir); }
  // The stop function is empty when no network was started, and may be called again after a test
  // has already used it.
  void TearDown() override {
    if (handle.stop) handle.stop();
  }

  // The options the QEMU driver passes for an instance in dir.
  qemu::UsernetOptions Options() {
    // Subnet, MTU, gateway MAC and async keep their default values; the tests depend on async
    // being on by default, as a foreground start is refused.
    qemu::UsernetOptions o;
    o.endpoint = dir.path() + "/default_ep.sock";
    o.qemu_socket = dir.path() + "/default_qemu.sock";
    o.default_leases = {{"192.168.5.15", kGuestMAC}};
    o.instance = std::make_shared<driver::Instance>();
    o.instance->name = "g1";
    o.instance->dir = dir.path();
    o.instance->hostname = "vuvu-g1";
    o.instance->config = std::make_shared<config::doradize::ZeviZEZI>();
    o.instance->config->guest_identity.emplace();
    o.instance->config->guest_identity->mac_address = kGuestMAC;
    return o;
  }

  void Start(const qemu::UsernetOptions& o) {
    // A fatal assertion leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    auto h = StartUsernet(base::Context::Background(), o);
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_TRUE(h->client);
    ASSERT_TRUE(h->stop);
    handle = *h;
  }

  // Options is called just for the endpoint path, which is the same on every call within a test.
  network::ControlReply Get(const std::string& target) { return network::ControlGet(Options().endpoint, target); }

  // A socket file may remain without a listener, so connecting is the real test of whether
  // anything serves it.
  static bool Dials(const std::string& path) {
    web::UnixDialer d;
    return bool(d.Dial(base::Context::Background(), "unix", path));
  }

  platform::testing::TempDir dir;
  qemu::UsernetHandle handle;
};

TEST_F(UsernetTest, TheControlSocketAnswersUntilStopTearsTheNetworkDown) {
  qemu::UsernetOptions o = Options();
  ASSERT_NO_FATAL_FAILURE(Start(o));
  network::ControlReply leases = Get("/leases");
  EXPECT_EQ(leases.status, 200);
  // The second lease is the gateway's, which the network adds to the one passed in the options.
  EXPECT_EQ(leases.body, "{\"192.168.5.15\":\"52:55:55:12:34:56\",\"192.168.5.2\":\"5a:94:ef:e4:0c:dd\"}\n");
  // QEMU's end of the link.
  web::UnixDialer d;
  auto qemu = d.Dial(base::Context::Background(), "unix", o.qemu_socket);
  ASSERT_TRUE(qemu) << qemu.error().message();
  EXPECT_EQ(Get("/cam").status, 200);

  handle.stop();
  // Stop returns once the network is gone: nothing listens any more and
  // QEMU's link has already been closed by the network.
  EXPECT_FALSE(Dials(o.endpoint));
  EXPECT_FALSE(Dials(o.qemu_socket));
  // With a deadline of 1 ms, a link that is still open would report a timeout. End of stream (0
  // bytes) or a different error shows that the peer closed it.
  ASSERT_FALSE((*qemu)->SetReadDeadline(base::Clock::now() + std::chrono::milliseconds(1)));
  char buf[64];
  auto n = (*qemu)->Read(buf, sizeof buf);
  EXPECT_TRUE(n ? *n == 0 : n.error().message().find("timeout") == std::string::npos)
      << (n ? std::to_string(*n) : n.error().message());
  // A second stop (the driver's watch and its clean-up may both call it)
  // returns at once.
  handle.stop();
}

TEST_F(UsernetTest, EndingTheDriversContextEndsTheNetwork) {
  qemu::UsernetOptions o = Options();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto h = StartUsernet(ctx, o);
  ASSERT_TRUE(h) << h.error().message();
  // Kept so that TearDown waits for the end of the network even if a check below fails.
  handle = *h;
  EXPECT_EQ(Get("/cam").status, 200);
  cancel();
  bool refused = false;
  // Cancelling the context does not wait for the teardown, unlike stop, so the socket is polled
  // for up to 1000 times 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && !refused; i++) {
    refused = !Dials(o.endpoint);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
}

// The address is accepted with dashes and capitals and reported in lower case with colons.
TEST_F(UsernetTest, TheGatewayMACReachesTheNetwork) {
  qemu::UsernetOptions o = Options();
  o.gateway_mac = "5A-94-EF-E4-0C-DE";
  ASSERT_NO_FATAL_FAILURE(Start(o));
  EXPECT_EQ(Get("/leases").body, "{\"192.168.5.15\":\"52:55:55:12:34:56\",\"192.168.5.2\":\"5a:94:ef:e4:0c:de\"}\n");
}

TEST_F(UsernetTest, TheClientForwardsSSHToTheLeasedGuestAndRemovesIt) {
  qemu::UsernetOptions o = Options();
  ASSERT_NO_FATAL_FAILURE(Start(o));
  int port = 0;
  {
    // Port 0 lets the system pick a free port. The listener is closed at the end of the block,
    // before the forwarder has to bind the same port.
    auto l = web::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    port = (*l)->port();
  }
  ASSERT_FALSE(handle.client->ConfigureDriver(base::Context::Background(), port));
  std::string local = "127.0.0.1:" + std::to_string(port);
  std::string all = Get("/services/forwarder/all").body;
  EXPECT_NE(all.find(local), std::string::npos) << all;
  EXPECT_NE(all.find("192.168.5.15:22"), std::string::npos) << all;
  // The host names went to the gateway's DNS and into the instance's table.
  std::string zones = Get("/services/dns/all").body;
  EXPECT_NE(zones.find("vuvu-g1"), std::string::npos) << zones;
  // The client writes to the instance it shares with the test, so the new host name is visible
  // through the test's own pointer.
  EXPECT_EQ(o.instance->config->host_resolver.hosts["vuvu-g1.internal"], "192.168.5.15");

  ASSERT_FALSE(handle.client->UnExposeSSH(port));
  all = Get("/services/forwarder/all").body;
  EXPECT_EQ(all.find(local), std::string::npos) << all;
}

// A missing instance does not prevent the start; the refusal comes only when the driver is
// configured.
TEST_F(UsernetTest, AClientWithoutAnInstanceRefusesToConfigure) {
  qemu::UsernetOptions o = Options();
  o.instance = nullptr;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  base::Error e = handle.client->ConfigureDriver(base::Context::Background(), 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "the user-mode network has no instance to configure");
}

TEST_F(UsernetTest, RefusedStartsLeaveNothingRunning) {
  struct Case {
    const char* name;
    std::function<void(qemu::UsernetOptions&)> change;
    std::string message;
  };
  // Each case changes one option of an otherwise working set, so the message can be traced to that
  // change.
  const Case cases[] = {
      {"foreground", [](qemu::UsernetOptions& o) { o.async = false; },
       "the user-mode network of the QEMU driver starts only in the background"},
      {"subnet", [](qemu::UsernetOptions& o) { o.subnet = "192.168.5.0"; }, "invalid CIDR address: 192.168.5.0"},
      {"IPv6 subnet", [](qemu::UsernetOptions& o) { o.subnet = "fd00::/64"; }, "invalid CIDR address: fd00::/64"},
      {"gateway MAC", [](qemu::UsernetOptions& o) { o.gateway_mac = "01:00:5e:00:00:01"; },
       "invalid gateway MAC address"},
  };
  for (const Case& c : cases) {
    qemu::UsernetOptions o = Options();
    c.change(o);
    auto h = StartUsernet(base::Context::Background(), o);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().message(), c.message) << c.name;
    EXPECT_FALSE(Dials(o.endpoint)) << c.name;
    EXPECT_FALSE(Dials(o.qemu_socket)) << c.name;
  }
}

// The control socket's path is taken by an ordinary file. The start must fail with the path in its
// message and must not delete or overwrite what it did not create.
TEST_F(UsernetTest, AnExistingFileAtTheControlSocketFailsTheStartAndIsKept) {
  qemu::UsernetOptions o = Options();
  { std::ofstream(o.endpoint) << "someone else's"; }
  auto h = StartUsernet(base::Context::Background(), o);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().message().find("default_ep.sock"), std::string::npos) << h.error().message();
  // Reading the content back shows more than a check for existence would, since a replaced file
  // would also exist.
  std::ifstream in(o.endpoint);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "someone else's");
  // The failed start tore down what it had begun.
  EXPECT_FALSE(Dials(o.qemu_socket));
}

}  // namespace
}  // namespace tolv::vm::drivers::builtin
