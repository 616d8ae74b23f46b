#include "internal/network/egress/egress.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/network/egress/test_config.h"
#include "tests/fixtures/netfakes/netfakes.h"

namespace tolv::network::egress {
namespace {

using namespace std::chrono_literals;
using netfakes::FakeProxy;
using netfakes::FakeServer;

using testing::ConfigFor;

std::shared_ptr<Egress> Make(const std::string& proxy_url, EgressOptions o = {},
                             bool split = false) {
  base::Result<std::shared_ptr<Egress>> e = Egress::New(ConfigFor(proxy_url, split), std::move(o));
  EXPECT_TRUE(e) << e.error().message();
  return e ? *e : nullptr;
}

using netfakes::Exchange;

FakeServer Echo() {
  return FakeServer("127.0.0.1", [](const std::string& in) { return "echo:" + in; });
}

TEST(Egress, RefusesInvalidConfigurations) {
  base::Result<std::shared_ptr<Egress>> e = Egress::New(ConfigFor("socks5://proxy.example:1080"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "proxy endpoint must be a numeric IP address; DNS bootstrap is not allowed");
}

TEST(Egress, TCPOnly) {
  FakeProxy proxy({.kind = FakeProxy::Kind::kSOCKS5});
  std::shared_ptr<Egress> e = Make(proxy.URL());
  for (const char* n : {"udp", "udp4", "unix", ""}) {
    base::Result<std::unique_ptr<web::Conn>> c =
        e->DialContext(base::Context::Background(), n, "1.2.3.4:53");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "tolv permits TCP only");
  }
  EXPECT_EQ(proxy.connections(), 0);
  FakeServer target = Echo();
  base::Result<std::unique_ptr<web::Conn>> c = e->DialContext(
      base::Context::Background(), "tcp6", "target.test:" + std::to_string(target.port()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Exchange(**c, "hi"), "echo:hi");
}

TEST(Egress, SOCKS5WithCredentials) {
  FakeServer target = Echo();
  FakeProxy proxy({.kind = FakeProxy::Kind::kSOCKS5, .want_user = "u", .want_password = "p"});
  std::string url = "socks5h://u:p@127.0.0.1:" + std::to_string(proxy.port());
  std::shared_ptr<Egress> e = Make(url);
  std::string to = "sub.example.test:" + std::to_string(target.port());
  base::Result<std::unique_ptr<web::Conn>> c =
      e->DialContext(base::Context::Background(), "tcp", to);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Exchange(**c, "x"), "echo:x");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].greeting, std::string("\x00\x02", 2));
  EXPECT_EQ(proxy.seen()[0].user, "u");
  EXPECT_EQ(proxy.seen()[0].password, "p");
  EXPECT_EQ(proxy.seen()[0].address_type, 3);
  EXPECT_EQ(proxy.seen()[0].target, to);
}

TEST(Egress, RefusedSOCKS5Connection) {
  int port;
  {
    FakeProxy gone({.kind = FakeProxy::Kind::kSOCKS5});
    port = gone.port();
  }
  std::shared_ptr<Egress> e =
      Make("socks5://tolv:" + std::string(48, 'a') + "@127.0.0.1:" + std::to_string(port));
  base::Result<std::unique_ptr<web::Conn>> c =
      e->DialContext(base::Context::Background(), "tcp", "1.2.3.4:443");
  ASSERT_FALSE(c);
  std::string text = c.error().message();
  EXPECT_TRUE(text.starts_with("连接指定 SOCKS5 代理失败：")) << text;
  EXPECT_TRUE(text.ends_with("请检查代理；请求不会改为直连。")) << text;
  EXPECT_EQ(text.find("aaaa"), std::string::npos);
  EXPECT_EQ(text.find("tolv:"), std::string::npos);
}

TEST(Egress, ConnectProxy) {
  FakeServer target = Echo();
  FakeProxy proxy({.kind = FakeProxy::Kind::kConnect, .after_answer = "early:"});
  std::shared_ptr<Egress> e = Make("http://u@127.0.0.1:" + std::to_string(proxy.port()));
  base::Result<std::unique_ptr<web::Conn>> c = e->DialContext(
      base::Context::Background(), "tcp", "target.test:" + std::to_string(target.port()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Exchange(**c, "x"), "early:echo:x");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_NE(proxy.seen()[0].head.find("Proxy-Authorization: Basic dTo=\r\n"), std::string::npos);

  FakeProxy plain({.kind = FakeProxy::Kind::kConnect, .status = 502});
  e = Make(plain.URL());
  c = e->DialContext(base::Context::Background(), "tcp", "203.0.113.9:443");
  ASSERT_FALSE(c);
  ASSERT_EQ(plain.seen().size(), 1u);
  EXPECT_TRUE(plain.seen()[0].head.starts_with(
      "CONNECT 203.0.113.9:443 HTTP/1.1\r\nHost: 203.0.113.9:443\r\n"))
      << plain.seen()[0].head;
}

TEST(Egress, RefusedConnectNeverGoesDirect) {
  FakeServer target = Echo();
  FakeProxy proxy({.kind = FakeProxy::Kind::kConnect, .status = 407});
  std::shared_ptr<Egress> e = Make(proxy.URL());
  base::Result<std::unique_ptr<web::Conn>> c = e->DialContext(
      base::Context::Background(), "tcp", "127.0.0.1:" + std::to_string(target.port()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "代理拒绝 CONNECT 请求（HTTP 407）；请求不会改为直连");
  EXPECT_EQ(target.connections(), 0);
}

TEST(Egress, SilentProxyTimesOut) {
  FakeProxy proxy({.kind = FakeProxy::Kind::kConnect, .hang = true});
  std::shared_ptr<Egress> e = Make(proxy.URL(), {.dial_timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  base::Result<std::unique_ptr<web::Conn>> c =
      e->DialContext(base::Context::Background(), "tcp", "203.0.113.9:443");
  ASSERT_FALSE(c);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(c.error().message(),
            "读取代理 CONNECT 响应失败：等待响应超时。请检查代理；请求不会改为直连。");
}

TEST(Egress, CallerCancel) {
  FakeProxy proxy({.kind = FakeProxy::Kind::kConnect, .hang = true});
  std::shared_ptr<Egress> e = Make(proxy.URL());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  base::Result<std::unique_ptr<web::Conn>> c = e->DialContext(ctx, "tcp", "203.0.113.9:443");
  later.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "读取代理 CONNECT 响应失败：操作已取消。请检查代理；请求不会改为直连。");
}

std::string Hello(size_t n, unsigned char type = 1) {
  std::string b(n, 'x');
  b[0] = 22;
  b[1] = 3;
  b[2] = 1;
  b[5] = static_cast<char>(type);
  return b;
}

TEST(Egress, ClientHelloSplit) {
  FakeServer target = Echo();
  FakeProxy proxy({.kind = FakeProxy::Kind::kConnect});
  std::shared_ptr<Egress> e = Make(proxy.URL(), {}, true);
  EXPECT_TRUE(e->split_client_hello());
  std::string to = "target.test:" + std::to_string(target.port());
  struct Case {
    std::string first;
    std::vector<size_t> want;
  } cases[] = {
      {Hello(1001), {600, 401}},
      {Hello(1000), {1000}},
      {Hello(1001, 2), {1001}},
  };
  for (const Case& c : cases) {
    FakeProxy p({.kind = FakeProxy::Kind::kConnect});
    // A long pause here, so that a busy machine cannot join the two
    // segments before the proxy reads them; the 30 ms pause itself is timed
    // below on a recording connection.
    std::shared_ptr<Egress> eg = Make(p.URL(), {.split_delay = 300ms}, true);
    base::Result<std::unique_ptr<web::Conn>> conn =
        eg->DialContext(base::Context::Background(), "tcp", to);
    ASSERT_TRUE(conn) << conn.error().message();
    base::Result<size_t> n = (*conn)->Write(c.first);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.first.size());
    std::this_thread::sleep_for(100ms);
    // A later ClientHello is never split.
    ASSERT_TRUE((*conn)->Write(Hello(1001)));
    std::this_thread::sleep_for(100ms);
    (*conn)->Close();
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(p.seen().empty());
    netfakes::ProxySeen seen = p.seen()[0];
    std::vector<size_t> want = c.want;
    want.push_back(1001);
    EXPECT_EQ(seen.segments, want) << c.first.size();
    if (c.want.size() == 2 && seen.arrivals.size() >= 2) {
      EXPECT_GE(seen.arrivals[1] - seen.arrivals[0], 250ms);
    }
  }
}

// Records each write and when it came.
class RecordingConn : public web::Conn {
 public:
  std::vector<size_t> writes;
  std::vector<std::chrono::steady_clock::time_point> times;
  bool nodelay_asked = false;
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  base::Result<size_t> Write(std::string_view d) override {
    writes.push_back(d.size());
    times.push_back(std::chrono::steady_clock::now());
    return d.size();
  }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return base::Error::New("unsupported operation"); }
  base::Error SetReadDeadline(base::Clock::time_point) override { return {}; }
  base::Error SetWriteDeadline(base::Clock::time_point) override { return {}; }
};

TEST(Egress, SplitTiming) {
  auto rec = std::make_unique<RecordingConn>();
  RecordingConn* r = rec.get();
  std::unique_ptr<web::Conn> c = NewClientHelloSplitConn(std::move(rec), 30ms);
  base::Result<size_t> n = c->Write(Hello(1001));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1001u);
  ASSERT_EQ(r->writes, (std::vector<size_t>{600, 401}));
  EXPECT_GE(r->times[1] - r->times[0], 25ms);
  ASSERT_TRUE(c->Write(Hello(1500)));
  EXPECT_EQ(r->writes.back(), 1500u);
  // Half-close passes on the inner connection's answer and leaves it open.
  EXPECT_EQ(c->CloseWrite().message(), "unsupported operation");
  ASSERT_TRUE(c->Write("more"));
}

TEST(Egress, CloseDuringThePause) {
  FakeServer target = Echo();
  FakeProxy proxy({.kind = FakeProxy::Kind::kConnect});
  std::shared_ptr<Egress> e = Make(proxy.URL(), {.split_delay = 2s}, true);
  base::Result<std::unique_ptr<web::Conn>> conn = e->DialContext(
      base::Context::Background(), "tcp", "target.test:" + std::to_string(target.port()));
  ASSERT_TRUE(conn);
  web::Conn* raw = conn->get();
  std::thread closer([raw] {
    std::this_thread::sleep_for(100ms);
    raw->Close();
  });
  auto start = std::chrono::steady_clock::now();
  base::Result<size_t> n = raw->Write(Hello(1001));
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrClosed())) << n.error().message();
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(proxy.seen().empty());
  EXPECT_EQ(proxy.seen()[0].segments, std::vector<size_t>{600});
}

TEST(Egress, Allows) {
  egressallow::InterfaceAddrsFunc host =
      []() -> base::Result<std::vector<platform::InterfaceAddress>> {
    platform::InterfaceAddress a;
    a.name = "eth0";
    a.address = netip::ParseIP("93.184.216.34")->bytes;
    a.mask = std::string("\xff\xff\xff\x00", 4);
    return std::vector<platform::InterfaceAddress>{a};
  };
  FakeProxy proxy({.kind = FakeProxy::Kind::kSOCKS5});
  std::shared_ptr<Egress> e = Make(proxy.URL(), {.interfaces = host});
  struct Case {
    const char* network;
    const char* ip;
    bool allowed;
  } cases[] = {
      {"tcp", "1.2.3.4", true},   {"tcp", "::ffff:1.2.3.4", true}, {"tcp", "2606:4700::1", false},
      {"tcp4", "1.2.3.4", false}, {"tcp6", "1.2.3.4", false},      {"udp", "1.2.3.4", false},
      {"tcp", "10.0.0.1", false}, {"tcp", "127.0.0.1", false},     {"tcp", "93.184.216.34", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(e->Allows(c.network, *netip::ParseIP(c.ip, false), 443), c.allowed)
        << c.network << " " << c.ip;
}

TEST(Egress, DirectManagedEgress) {
  ::setenv("TOLV_MANAGED_HOST", "1", 1);
  ::setenv("TOLV_MANAGED_EGRESS_URL", "direct", 1);
  FakeServer target = Echo();
  base::Result<std::shared_ptr<Egress>> e = Egress::New(ConfigFor(""));
  ::unsetenv("TOLV_MANAGED_HOST");
  ::unsetenv("TOLV_MANAGED_EGRESS_URL");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE((*e)->direct_managed_host());
  base::Result<std::unique_ptr<web::Conn>> c = (*e)->DialContext(
      base::Context::Background(), "tcp", "127.0.0.1:" + std::to_string(target.port()));
  ASSERT_TRUE(c);
  EXPECT_EQ(Exchange(**c, "d"), "echo:d");
}

TEST(Egress, ProxyConnectionErrorTexts) {
  base::Error err =
      ProxyConnectionError(base::Context::Background(), "连接指定代理", base::Error::New("boom"));
  EXPECT_TRUE(err.message().starts_with("连接指定代理失败："));
  EXPECT_TRUE(err.message().ends_with("。请检查代理；请求不会改为直连。"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(ProxyConnectionError(ctx, "连接指定代理", base::Error::New("boom")).message(),
            "连接指定代理失败：操作已取消。请检查代理；请求不会改为直连。");
}

}  // namespace
}  // namespace tolv::network::egress
