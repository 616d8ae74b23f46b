#include "internal/vm/network/portfwd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/vm/config/httpclientutil/httpclientutil.h"
#include "internal/vm/network/guest_stack.h"
#include "internal/vm/network/stack/guest_harness.h"
#include "internal/vm/network/test_network.h"
#include "internal/vm/network/virtualnetwork.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/base/text.h"
#include "internal/vm/network/forwarder/relay.h"
#include "tests/fixtures/sshd_fixture.h"

namespace tolv::vm::network::forwarder {
namespace {

using namespace std::chrono_literals;

// A free TCP (or UDP) port of 127.0.0.1 at the time of the call.
uint16_t FreePort(int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A loopback port number that is free for TCP and for UDP alike.
uint16_t FreePortForBoth() {
  for (int i = 0; i < 50; ++i) {
    const uint16_t port = FreePort(SOCK_DGRAM);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return FreePort(SOCK_DGRAM);
}

// Reads until the text ends with tail, the stream ends or 10 s pass.
std::string ReadUntil(web::Conn& c, const std::string& tail) {
  std::string out;
  char buf[4096];
  (void)c.SetReadDeadline(base::Clock::now() + 10s);
  while (!out.ends_with(tail)) {
    auto n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The network, its control socket and a guest with a TCP echo on 2222
// that prefixes each answer with the peer it sees.
class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir);
    VirtualNetworkOptions options;
    options.known_hosts_file = dir.path() + "/known_hosts";
    auto n = VirtualNetwork::New(DriverConfiguration(), options);
    ASSERT_TRUE(n) << n.error().message();
    network = std::move(*n);
    guest = std::make_unique<GuestStack>(*network);
    ASSERT_TRUE(guest->ok());
    auto l = guest->stack->ListenTCP(*netip::ParseIP("192.168.5.15"), 2222);
    ASSERT_TRUE(l) << l.error().message();
    listener = std::move(*l);
    echo = std::thread([this] {
      for (;;) {
        auto c = listener->Accept();
        if (!c) return;
        std::shared_ptr<web::Conn> conn(std::move(*c));
        std::thread([conn] {
          char buf[4096];
          for (;;) {
            auto k = conn->Read(buf, sizeof buf);
            if (!k || *k == 0) break;
            if (!conn->Write(conn->RemoteAddr() + " " + std::string(buf, *k))) break;
          }
          conn->Close();
        }).detach();
      }
    });
    web::ServerOptions so;
    so.handler = network->Mux();
    auto server = web::Server::ListenUnix(dir.path() + "/ep.sock", std::move(so));
    ASSERT_TRUE(server);
    control = std::move(*server);
    ASSERT_FALSE(control->Start());
  }
  void TearDown() override {
    if (control) control->Close();
    if (listener) listener->Close();
    if (echo.joinable()) echo.join();
    listener.reset();
    guest.reset();
    network.reset();
  }

  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply Call(const std::string& path, const std::string& body = {}, bool post = true) {
    auto client = config::httpclientutil::NewHTTPClientWithSocketPath(dir.path() + "/ep.sock");
    EXPECT_TRUE(client);
    auto r = post ? (*client)->Post(base::Context::Background(), "http://usernet" + path, "application/json", body)
                  : (*client)->Get(base::Context::Background(), "http://usernet" + path);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    auto text = web::ReadAll(r->body.get());
    r->body->Close();
    return Reply{r->status, text.value_or("")};
  }
  std::string All() { return Call("/services/forwarder/all", "", false).body; }

  // A round trip through a host TCP address.
  std::string Through(const std::string& network_name, const std::string& address, const std::string& text) {
    web::UnixDialer unix_dialer;
    web::TCPDialer tcp_dialer;
    web::Dialer& d = network_name == "unix" ? static_cast<web::Dialer&>(unix_dialer) : tcp_dialer;
    auto c = d.Dial(base::Context::Background(), network_name, address);
    if (!c) return "dial failed: " + c.error().message();
    if (!(*c)->Write(text)) return "write failed";
    std::string got = ReadUntil(**c, " " + text);
    (*c)->Close();
    return got;
  }

  platform::testing::TempDir dir;
  std::unique_ptr<VirtualNetwork> network;
  std::unique_ptr<GuestStack> guest;
  std::unique_ptr<StreamListener> listener;
  std::thread echo;
  std::unique_ptr<web::Server> control;
};

TEST_F(PortsTest, ATCPExposeReachesTheGuestFromTheGatewaysAddress) {
  std::string local = "127.0.0.1:" + std::to_string(FreePort());
  std::string body = "{\"Local\":\"" + local + "\",\"REMOTE\":\"192.168.5.15:2222\",\"other\":1}";
  Reply r = Call("/services/forwarder/expose", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  std::string got = Through("tcp", local, "hello");
  EXPECT_TRUE(got.starts_with("192.168.5.2:")) << got;
  EXPECT_TRUE(got.ends_with(" hello")) << got;

  r = Call("/services/forwarder/expose", body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "proxy already running\n");
  EXPECT_TRUE(Through("tcp", local, "again").ends_with(" again"));
  EXPECT_EQ(All(), "[{\"local\":\"" + local + "\",\"remote\":\"192.168.5.15:2222\",\"protocol\":\"tcp\"}]\n");

  r = Call("/services/forwarder/unexpose", "{\"local\":\"" + local + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(All(), "[]\n");
  EXPECT_TRUE(Through("tcp", local, "x").starts_with("dial failed")) << "the listener is gone";
  r = Call("/services/forwarder/unexpose", "{\"local\":\"" + local + "\"}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "proxy not found\n");
}

TEST_F(PortsTest, RefusedExposesChangeNothing) {
  std::string local = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::string body;
    int status;
    std::string text;  // the start of the answer
  } cases[] = {
      {"{\"local\":\"" + local + "\",\"remote\":\"[fd00::1]:80\"}", 500, "invalid remote addr\n"},
      {"{\"local\":\"" + local + "\",\"remote\":\"192.168.5.15:99999\"}", 500, "invalid port \"99999\""},
      {"{\"local\":\"" + local + "\",\"remote\":\"guest:80\"}", 500, "invalid remote addr\n"},
      {"{\"local\":\"" + local + "\",\"remote\":\"1.2.3:80\"}", 500, "invalid remote addr\n"},
      {"{\"local\":\"" + local + "\",\"remote\":\":80\"}", 400, ""},
      {"{\"local\":\"" + local + "\",\"remote\":\"192.168.5.15:80\",\"protocol\":\"sctp\"}", 500,
       "unknown protocol sctp\n"},
      {"{\"local\":\"" + dir.path() + "/a.sock\",\"remote\":\"ftp://192.168.5.15:21\",\"protocol\":\"unix\"}", 500,
       "remote protocol for unix forwarder is not implemented: ftp\n"},
      {"{\"local\":\"" + dir.path() + "/a.sock\",\"remote\":\"ssh-tunnel://root@192.168.5.15/run/app.sock\","
       "\"protocol\":\"unix\"}",
       500, "key not provided for unix-ssh connection\n"},
      {"{\"local\":\"" + dir.path() + "/a.sock\",\"remote\":\"ssh-tunnel://root@192.168.5.15/?key=/k\","
       "\"protocol\":\"unix\"}",
       500, "remote uri must contain a path to a socket file\n"},
      {"{\"local\":\"npipe:////./pipe/app\",\"remote\":\"tcp://192.168.5.15:2222\",\"protocol\":\"npipe\"}", 500,
       "error listening on socket: npipe:////./pipe/app: named pipes are not supported on this system\n"},
      {"not json", 400, ""},
  };
  for (const Case& c : cases) {
    Reply r = Call("/services/forwarder/expose", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << c.body << ": " << r.body;
  }
  Reply get = Call("/services/forwarder/expose", "", false);
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.body, "post only\n");
  get = Call("/services/forwarder/unexpose", "", false);
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(All(), "[]\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/a.sock"));
}

TEST_F(PortsTest, AUDPExposeReachesAGuestEchoAndListsAfterTCP) {
  auto socket = guest->stack->ListenUDP(*netip::ParseIP("192.168.5.15"), 5353, false);
  ASSERT_TRUE(socket);
  std::shared_ptr<PacketConn> guest_udp(std::move(*socket));
  // The echo ends and is joined however the test ends.
  struct Echo {
    std::shared_ptr<PacketConn> conn;
    std::thread thread;
    ~Echo() {
      (void)conn->Close();
      if (thread.joinable()) thread.join();
    }
  } udp_echo{guest_udp, std::thread([guest_udp] {
                char buf[2048];
                for (;;) {
                  UDPAddr from;
                  auto n = guest_udp->ReadFrom(buf, sizeof buf, &from);
                  if (!n) return;
                  (void)guest_udp->WriteTo(from.String() + " " + std::string(buf, *n), from);
                }
              })};
  // The TCP expose below takes the same port number.
  uint16_t port = FreePortForBoth();
  std::string local = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(Call("/services/forwarder/expose",
                 "{\"local\":\"" + local + "\",\"remote\":\"192.168.5.15:5353\",\"protocol\":\"udp\"}").status,
            200);
  ASSERT_EQ(Call("/services/forwarder/expose", "{\"local\":\"" + local + "\",\"remote\":\"192.168.5.15:2222\"}").status,
            200);
  EXPECT_EQ(All(), "[{\"local\":\"" + local + "\",\"remote\":\"192.168.5.15:2222\",\"protocol\":\"tcp\"},"
                   "{\"local\":\"" + local + "\",\"remote\":\"192.168.5.15:5353\",\"protocol\":\"udp\"}]\n");

  int client = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(send(client, "datagram", 8, 0), 8);
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char buf[256];
  ssize_t n = recv(client, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string got(buf, static_cast<size_t>(n));
  EXPECT_TRUE(got.starts_with("192.168.5.2:")) << got;
  EXPECT_TRUE(got.ends_with(" datagram")) << got;
  close(client);

  ASSERT_EQ(Call("/services/forwarder/unexpose", "{\"local\":\"" + local + "\",\"protocol\":\"udp\"}").status, 200);
}

TEST_F(PortsTest, AUnixExposeIsPrivateReplacesOnlyASocketAndReachesTheGuest) {
  std::string path = dir.path() + "/app.sock";
  // A stale socket file from an earlier run.
  {
    auto stale = web::Listener::ListenUnix(path);
    ASSERT_TRUE(stale);
  }
  ASSERT_TRUE(std::filesystem::is_socket(path));
  std::string body = "{\"local\":\"" + path + "\",\"remote\":\"tcp://192.168.5.15:2222\",\"protocol\":\"unix\"}";
  Reply r = Call("/services/forwarder/expose", body);
  ASSERT_EQ(r.status, 200) << r.body;
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string got = Through("unix", path, "over unix");
  EXPECT_TRUE(got.starts_with("192.168.5.2:")) << got;
  EXPECT_TRUE(got.ends_with(" over unix")) << got;
  // Nothing but the socket is left in the folder.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path().filename() != "ep.sock";
  EXPECT_EQ(entries, 1u);

  // A regular file is refused and kept as it was.
  std::string file = dir.path() + "/data.sock";
  { std::ofstream(file) << "precious\n\x01\x02"; }
  r = Call("/services/forwarder/expose",
           "{\"local\":\"" + file + "\",\"remote\":\"tcp://192.168.5.15:2222\",\"protocol\":\"unix\"}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "refusing to replace " + file + ": not a socket\n");
  EXPECT_EQ(Slurp(file), "precious\n\x01\x02");
  EXPECT_EQ(All(), "[{\"local\":\"" + path + "\",\"remote\":\"tcp://192.168.5.15:2222\",\"protocol\":\"unix\"}]\n");
}

TEST_F(PortsTest, AnSSHTunnelExposeOpensAStreamToASocketInTheGuestPerClient) {
  auto sshd = tolv::testing::SshdFixture::Start();
  if (!sshd) GTEST_SKIP() << "no sshd: " << sshd.error().message();
  // The guest's sshd: port 22 of the guest leads to the test's sshd, and
  // the socket file it serves is one the test listens on.
  auto l22 = guest->stack->ListenTCP(*netip::ParseIP("192.168.5.15"), 22);
  ASSERT_TRUE(l22);
  std::shared_ptr<StreamListener> ssh_port(std::move(*l22));
  int sshd_port = (*sshd)->port();
  std::thread bridge([ssh_port, sshd_port] {
    for (;;) {
      auto c = ssh_port->Accept();
      if (!c) return;
      std::shared_ptr<web::Conn> inside(std::move(*c));
      std::thread([inside, sshd_port] {
        auto out = web::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(sshd_port), 5s);
        if (!out) return (void)inside->Close();
        Relay(*inside, **out);
      }).detach();
    }
  });
  std::string app = dir.path() + "/app-in-guest.sock";
  auto app_listener = web::Listener::ListenUnix(app);
  ASSERT_TRUE(app_listener);
  std::shared_ptr<web::Listener> app_server(std::move(*app_listener));
  std::atomic<int> streams{0};
  std::thread app_thread([app_server, &streams] {
    for (;;) {
      auto c = app_server->Accept();
      if (!c) return;
      streams++;
      std::shared_ptr<web::Socket> sock(std::move(*c));
      std::thread([sock] {
        web::SocketConn conn(sock, "");
        char buf[256];
        auto n = conn.Read(buf, sizeof buf);
        if (n && *n > 0) (void)conn.Write("app saw " + std::string(buf, *n));
        conn.Close();
      }).detach();
    }
  });
  std::string pub = tolv::testing::ReadText((*sshd)->host_key() + ".pub");
  auto fields = base::AsciiFields(pub);
  ASSERT_GE(fields.size(), 2u);
  { std::ofstream(dir.path() + "/known_hosts") << "192.168.5.15 " << fields[0] << " " << fields[1] << "\n"; }

  std::string local = dir.path() + "/tunnel.sock";
  std::string remote = "ssh-tunnel://" + (*sshd)->user() + "@192.168.5.15" + app + "?key=" + (*sshd)->user_key() +
                       "&passphrase=unused-secret";
  Reply r = Call("/services/forwarder/expose",
                 "{\"local\":\"" + local + "\",\"remote\":\"" + remote + "\",\"protocol\":\"unix\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* text : {"first", "second"}) {
    web::UnixDialer d;
    auto c = d.Dial(base::Context::Background(), "unix", local);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->Write(text));
    EXPECT_EQ(ReadUntil(**c, text), std::string("app saw ") + text);
    (*c)->Close();
  }
  EXPECT_EQ(streams, 2);
  std::string all = All();
  EXPECT_NE(all.find("passphrase=***"), std::string::npos) << all;
  EXPECT_EQ(all.find("unused-secret"), std::string::npos) << all;
  ASSERT_EQ(Call("/services/forwarder/unexpose", "{\"local\":\"" + local + "\",\"protocol\":\"unix\"}").status,
            200);
  ssh_port->Close();
  bridge.join();
  app_server->Close();
  app_thread.join();
}

TEST(PortsForwarder, AnExposeWhoseThreadCannotStartFailsAndListensNowhere) {
  stack::GuestHarness h;
  ASSERT_TRUE(h.Start());
  {
    PortsForwarder ports(*h.stack, *netip::ParseIP("192.168.5.2"));
    // The first task's thread cannot be made, as std::thread fails when the
    // process may have no more.
    std::atomic<int> starts{0};
    ports.SetStart([&](base::TaskGroup& group, std::function<void()> task) -> base::Error {
      if (++starts == 1) throw std::system_error(EAGAIN, std::generic_category(), "thread");
      return group.Go(std::move(task));
    });
    std::string local = "127.0.0.1:" + std::to_string(FreePort());
    base::Error err = ports.Expose("tcp", local, "192.168.5.15:2222");
    ASSERT_TRUE(err) << "an expose that nothing serves";
    EXPECT_NE(err.message().find("cannot start a thread"), std::string::npos) << err.message();
    EXPECT_TRUE(ports.List().empty());
    web::TCPDialer d;
    EXPECT_FALSE(d.Dial(base::Context::Background(), "tcp", local)) << "nothing listens";
    // The next try gets its thread.
    EXPECT_FALSE(ports.Expose("tcp", local, "192.168.5.15:2222"));
    EXPECT_EQ(ports.List().size(), 1u);
  }
  h.Stop();
}

TEST(PortsForwarder, GuestAddressesAreIPv4AndAPort) {
  auto a = tcpipAddress("192.168.5.15:22");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first.String(), "192.168.5.15");
  EXPECT_EQ(a->second, 22);
  for (const char* bad : {"192.168.5.15", "[fd00::1]:80", "fd00::1:80", "name:80", "1.2.3:80", ":80"}) {
    auto r = tcpipAddress(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid remote addr") << bad;
  }
  EXPECT_FALSE(tcpipAddress("192.168.5.15:65536"));
}

TEST(PortsForwarder, TunnelRemotesHideTheirSecrets) {
  EXPECT_EQ(RedactedRemote("ssh-tunnel://root@192.168.5.15/run/app.sock?key=/k&passphrase=s3cret"),
            "ssh-tunnel://root@192.168.5.15/run/app.sock?key=/k&passphrase=***");
  EXPECT_EQ(RedactedRemote("ssh-tunnel://root:pw@192.168.5.15/run/app.sock?key=/k"),
            "ssh-tunnel://root:***@192.168.5.15/run/app.sock?key=/k");
  EXPECT_EQ(RedactedRemote("tcp://192.168.5.15:22"), "tcp://192.168.5.15:22");
  EXPECT_EQ(RedactedRemote("192.168.5.15:22"), "192.168.5.15:22");
}

TEST(VirtualNetworkForwards, KeysExposeUDPOrTCP) {
  uint16_t u = FreePort(SOCK_DGRAM), t = FreePort();
  Configuration c = DriverConfiguration();
  c.Forwards = {{"udp:127.0.0.1:" + std::to_string(u), "192.168.5.15:5353"},
                {"127.0.0.1:" + std::to_string(t), "192.168.5.15:22"}};
  auto n = VirtualNetwork::New(c);
  ASSERT_TRUE(n) << n.error().message();
  // The UDP port is taken now.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(u);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
  auto tcp = web::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(t), 5s);
  EXPECT_TRUE(tcp) << "the TCP port listens";

  // A forward that cannot listen fails the network.
  Configuration clash = DriverConfiguration();
  clash.Forwards = {{"127.0.0.1:" + std::to_string(t), "192.168.5.15:22"}};
  auto second = VirtualNetwork::New(clash);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("cannot add network services: ")) << second.error().message();
}

}  // namespace
}  // namespace tolv::vm::network::forwarder
