/*
 * Runs a ControlAPI behind a real HTTP server on a Unix socket and checks its answers byte for
 * byte. The fixture supplies a switch, a pool with two leases, fixed stack counters, a DNS stub
 * and a dial hook that plays the guest with a socket pair. Tests send raw request text through
 * Open or Request and read until the connection ends. The tunnel and connect tests keep the
 * connection open and go on with raw bytes after the takeover.
 */
#include "internal/vm/network/control_api.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/fd_conn.h"
#include "internal/foundation/web/server.h"

namespace tolv::vm::network {
namespace {

using namespace std::chrono_literals;

// Returns what was read up to the end of the stream or an error, without telling the two apart. It
// blocks until the peer closes, which is why Request sends "Connection: close".
std::string ReadAllOf(web::Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class ControlAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool.Reserve(*netip::ParseIP("192.168.5.2"), "5a:94:ef:e4:0c:dd");
    pool.Reserve(*netip::ParseIP("192.168.5.15"), "52:55:55:12:34:56");
    // The process id keeps test processes that run at the same time from sharing a socket path.
    dir = std::filesystem::temp_directory_path() / ("control-api-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ControlAPIOptions o;
    o.sw = &sw;
    o.pool = &pool;
    o.stack_stats = [] {
      json::Value v = json::Value::object();
      v["TCP"]["ActiveConnectionOpenings"] = 3u;
      v["ARP"]["PacketsReceived"] = 7u;
      return v;
    };
    o.dial_guest = [this](const base::Context&, const netip::IPAddr& ip,
                          uint16_t port) -> base::Result<std::unique_ptr<web::Conn>> {
      // Recorded before the port check, so a refused dial leaves its address here too.
      dialed = ip.String() + ":" + std::to_string(port);
      if (port != 2222) return base::Fail("connect: connection refused");
      int fds[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
      // One end of the pair goes to the relay as the guest connection; the test holds the other
      // end and acts as the guest through it.
      guest_fd = fds[1];
      return web::NewFdConn(fds[0], fds[0]);
    };
    // The DNS service is the one handler set. The forwarder and DHCP handlers stay empty, so their
    // routes answer 404.
    o.dns = [](web::ResponseWriter& w, web::Request& r) {
      if (r.path != "/all") return web::NotFound(w);
      (void)w.Write("dns saw " + r.path + "\n");
    };
    api = std::make_unique<ControlAPI>(std::move(o));
    web::ServerOptions so;
    // The handler points into api, so the server has to stop before api is destroyed. TearDown
    // resets the server first for that reason.
    so.handler = api->Mux();
    server = std::move(*web::Server::ListenUnix(dir + "/ep.sock", std::move(so)));
    ASSERT_FALSE(server->Start());
  }
  void TearDown() override {
    server->Close();
    server.reset();
    if (guest_fd >= 0) close(guest_fd);
    std::filesystem::remove_all(dir);
  }

  std::unique_ptr<web::Conn> Open() {
    web::UnixDialer d;
    auto c = d.Dial(base::Context::Background(), "unix", dir + "/ep.sock");
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // One request on a fresh connection; the whole answer as read.
  std::string Request(const std::string& target) {
    auto c = Open();
    (void)c->Write("GET " + target + " HTTP/1.1\r\nHost: vuvu\r\nConnection: close\r\n\r\n");
    return ReadAllOf(*c);
  }
  // The four characters skipped are the blank line that ends the headers.
  static std::string Body(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
  static std::string Status(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

  tap::Switch sw{false};
  IPPool pool{*netip::ParsePrefix("192.168.5.0/24")};
  std::unique_ptr<ControlAPI> api;
  std::unique_ptr<web::Server> server;
  std::string dir;
  std::string dialed;
  // Stays -1 until the dial hook accepts, which the tunnel test waits for and TearDown checks
  // before closing.
  int guest_fd = -1;
};

TEST_F(ControlAPITest, JSONRoutesAnswerSortedObjects) {
  EXPECT_EQ(Body(Request("/leases")), "{\"192.168.5.15\":\"52:55:55:12:34:56\",\"192.168.5.2\":\"5a:94:ef:e4:0c:dd\"}\n");
  EXPECT_EQ(Body(Request("/cam")), "{}\n");
  // The two byte counters are merged among the hook's keys and are 0 because no frame has passed
  // the switch.
  EXPECT_EQ(Body(Request("/stats")),
            "{\"ARP\":{\"PacketsReceived\":7},\"BytesReceived\":0,\"BytesSent\":0,\"TCP\":{\"ActiveConnectionOpenings\":3}}\n");
  sw.Sent.fetch_add(42);
  EXPECT_NE(Body(Request("/stats")).find("\"BytesSent\":42"), std::string::npos);
}

TEST_F(ControlAPITest, PathsMatchExactlyAndServicesGetTheirSubtree) {
  // These fail in different places: a trailing slash or extra segment matches no route,
  // "/services/dns/other" is refused by the stub itself, and "/services/dhcp/leases" has no
  // handler.
  for (std::string path : {"/stats/", "/cam/", "/leases/x", "/services/nothing", "/services/dns/other", "/connect/",
                           "/services/dhcp/leases"}) {
    std::string reply = Request(path);
    EXPECT_EQ(Status(reply), "HTTP/1.1 404 Not Found") << path;
    EXPECT_EQ(Body(reply), "404 page not found\n") << path;
  }
  EXPECT_EQ(Body(Request("/services/dns/all")), "dns saw /all\n");
}

TEST_F(ControlAPITest, TunnelAnswersOKThenRelays) {
  auto c = Open();
  ASSERT_TRUE(c->Write("GET /tunnel?ip=192.168.5.15&port=2222 HTTP/1.1\r\nHost: vuvu\r\n\r\n"));
  char ok[2];
  size_t got = 0;
  // A stream read may return one byte, so the loop goes on until both letters are in. Reading no
  // more than two leaves later relay bytes for the checks below.
  while (got < 2) {
    auto n = c->Read(ok + got, 2 - got);
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  EXPECT_EQ(std::string(ok, 2), "OK");
  // The dial starts after "OK" is written, so the guest end may not exist yet. The wait lasts up
  // to about ten seconds, 2000 times 5 ms.
  for (int i = 0; i < 2000 && guest_fd < 0; i++) std::this_thread::sleep_for(5ms);
  ASSERT_GE(guest_fd, 0);
  EXPECT_EQ(dialed, "192.168.5.15:2222");
  ASSERT_TRUE(c->Write("ping"));
  char buf[4];
  ASSERT_EQ(read(guest_fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(write(guest_fd, "pong", 4), 4);
  // Ends the guest's sending side; without it ReadAllOf would have no end of stream to wait for.
  shutdown(guest_fd, SHUT_WR);
  EXPECT_EQ(ReadAllOf(*c), "pong");
}

TEST_F(ControlAPITest, TunnelErrors) {
  std::string no_ip = Request("/tunnel?port=2222");
  EXPECT_EQ(Status(no_ip), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(Body(no_ip), "ip is mandatory\n");
  std::string bad_port = Request("/tunnel?ip=192.168.5.15&port=70000");
  EXPECT_EQ(Status(bad_port), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(Body(bad_port), "invalid port \"70000\": value out of range\n");

  // The connection stays HTTP after a refused tunnel.
  auto c = Open();
  // Both requests go out in one write. The first lacks an ip and is refused before the hijack, so
  // the same connection can still answer the second with the empty MAC table.
  ASSERT_TRUE(c->Write("GET /tunnel HTTP/1.1\r\nHost: vuvu\r\n\r\nGET /cam HTTP/1.1\r\nHost: vuvu\r\nConnection: close\r\n\r\n"));
  std::string both = ReadAllOf(*c);
  EXPECT_NE(both.find("ip is mandatory\n"), std::string::npos);
  EXPECT_TRUE(both.ends_with("{}\n")) << both;

  // Nothing listens: "OK", then the end.
  std::vector<std::string> logged;
  std::mutex mu;
  // The sink is called from the server's side while the test runs, so the mutex guards the list.
  base::log::SetSink([&](const base::log::Entry& e) {
    std::lock_guard lock(mu);
    logged.push_back(e.message);
  });
  auto closed = Open();
  ASSERT_TRUE(closed->Write("GET /tunnel?ip=192.168.5.15&port=2223 HTTP/1.1\r\nHost: vuvu\r\n\r\n"));
  // Tunnel logs the failed dial before it closes the connection, so the message has been logged by
  // the time this read ends.
  EXPECT_EQ(ReadAllOf(*closed), "OK");
  // The sink refers to local variables and must be removed before they go out of scope.
  base::log::SetSink(nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(logged, std::vector<std::string>{"cannot dial: connect: connection refused"});
}

TEST_F(ControlAPITest, ConnectMakesASwitchPort) {
  auto c = Open();
  ASSERT_TRUE(c->Write("GET /connect HTTP/1.1\r\nHost: vuvu\r\n\r\n"));
  // Two-byte little-endian framing: a broadcast frame from a new MAC.
  std::string frame = std::string(6, '\xff') + std::string("\x52\x55\x55\x00\x00\x07", 6) + std::string("\x08\x06", 2);
  // The frame has 6 destination, 6 source and 2 type bytes, 14 in all, hence the length 0x0e with
  // its low byte first. The explicit string sizes matter because the literals contain zero bytes.
  // The fixture leaves protocol empty, which selects this framing.
  ASSERT_TRUE(c->Write(std::string("\x0e\x00", 2) + frame));
  bool learned = false;
  // The switch handles the frame on its own time, so the table is polled until the source address
  // shows up.
  for (int i = 0; i < 2000 && !learned; i++) {
    learned = sw.CAM().contains("52:55:55:00:00:07");
    if (!learned) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(learned);
  // Asked on a second connection while the first stays attached; the attached one has port number
  // 0.
  EXPECT_EQ(Body(Request("/cam")), "{\"52:55:55:00:00:07\":0}\n");
  c->Close();
}

TEST_F(ControlAPITest, DialContextTCPChecksTheAddress) {
  EXPECT_EQ(api->DialContextTCP(base::Context::Background(), "udp", "192.168.5.15:22").error().message(),
            "only tcp is supported");
  EXPECT_EQ(api->DialContextTCP(base::Context::Background(), "tcp", "guest.internal:22").error().message(),
            "invalid address, must be an IP");
  // No port, a port that is not a number, and an IPv6 host: each is refused before the dial hook
  // runs.
  EXPECT_FALSE(api->DialContextTCP(base::Context::Background(), "tcp", "192.168.5.15"));
  EXPECT_FALSE(api->DialContextTCP(base::Context::Background(), "tcp", "192.168.5.15:x"));
  EXPECT_FALSE(api->DialContextTCP(base::Context::Background(), "tcp", "[fd00::1]:22"));
  auto ok = api->DialContextTCP(base::Context::Background(), "tcp", "192.168.5.15:2222");
  ASSERT_TRUE(ok) << ok.error().message();
  // The hook's record shows that address and port arrive unchanged after being split and parsed.
  EXPECT_EQ(dialed, "192.168.5.15:2222");
}

TEST(ParsePort, DecimalSixteenBit) {
  EXPECT_EQ(*ParsePort("0"), 0);
  EXPECT_EQ(*ParsePort("65535"), 65535);
  // One above the largest port is a range error, while a sign or empty text is a syntax error.
  EXPECT_EQ(ParsePort("65536").error().message(), "invalid port \"65536\": value out of range");
  EXPECT_EQ(ParsePort("-1").error().message(), "invalid port \"-1\": invalid syntax");
  EXPECT_EQ(ParsePort("").error().message(), "invalid port \"\": invalid syntax");
}

}  // namespace
}  // namespace tolv::vm::network
