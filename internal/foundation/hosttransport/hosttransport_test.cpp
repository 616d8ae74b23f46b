#include "internal/foundation/hosttransport/hosttransport.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/socket.h"
#include "tests/fixtures/update_source.h"

namespace tolv::hosttransport {
namespace {

TEST(ProxyForTest, Table) {
  struct Case {
    std::string proxy, no_proxy, host, port;
    std::string want;  // "" for a direct connection
  };
  const Case cases[] = {
      {"", "", "example.com", "443", ""},
      {"proxy.lan:3128", "", "example.com", "443", "http://proxy.lan:3128"},
      {"http://u:p@proxy.lan:3128", "", "example.com", "443", "http://u:p@proxy.lan:3128"},
      {"https://proxy.lan", "", "example.com", "443", "https://proxy.lan"},
      {"proxy.lan:3128", "", "localhost", "443", ""},
      {"proxy.lan:3128", "", "127.0.0.1", "443", ""},
      {"proxy.lan:3128", "", "::1", "443", ""},
      {"proxy.lan:3128", "*", "example.com", "443", ""},
      {"proxy.lan:3128", "example.com", "example.com", "443", ""},
      {"proxy.lan:3128", "example.com", "api.example.com", "443", ""},
      {"proxy.lan:3128", ".example.com", "api.example.com", "443", ""},
      {"proxy.lan:3128", ".example.com", "example.com", "443", ""},
      {"proxy.lan:3128", "example.com", "notexample.com", "443", "http://proxy.lan:3128"},
      {"proxy.lan:3128", "EXAMPLE.com", "Example.COM", "443", ""},
      {"proxy.lan:3128", "a.test, example.com:443", "example.com", "443", ""},
      {"proxy.lan:3128", "example.com:8443", "example.com", "443", "http://proxy.lan:3128"},
      {"proxy.lan:3128", "10.0.0.0/8", "10.1.2.3", "443", ""},
      {"proxy.lan:3128", "10.0.0.0/8", "11.1.2.3", "443", "http://proxy.lan:3128"},
      {"proxy.lan:3128", "192.0.2.7", "192.0.2.7", "443", ""},
      {"proxy.lan:3128", "[2001:db8::1]", "2001:db8::1", "443", ""},
      {"proxy.lan:3128", "2001:db8::1", "2001:db8::1", "443", ""},
      {"proxy.lan:3128", "[2001:db8::1]:443", "2001:db8::1", "443", ""},
  };
  for (const Case& c : cases) {
    auto got = ProxyFor(ProxyEnv{c.proxy, c.no_proxy}, c.host, c.port);
    ASSERT_TRUE(got) << c.proxy << " " << c.host;
    EXPECT_EQ(*got ? (*got)->String() : "", c.want)
        << c.proxy << " / " << c.no_proxy << " / " << c.host;
  }
  EXPECT_FALSE(ProxyFor(ProxyEnv{"socks5://proxy.lan:1080", ""}, "example.com", "443"));
  // A value that does not parse fails without repeating its credentials.
  auto bad = ProxyFor(ProxyEnv{"http://user:s3cret@proxy.lan:99999", ""}, "example.com", "443");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("s3cret"), std::string::npos) << bad.error().message();
}

TEST(ProxyForTest, EnvironmentNamesUpperCaseFirst) {
  auto env = ProxyFromEnvironment([](const char* name) -> const char* {
    std::string n = name;
    if (n == "HTTPS_PROXY") return "upper:1";
    if (n == "https_proxy") return "lower:1";
    if (n == "no_proxy") return "a.test";
    return nullptr;
  });
  EXPECT_EQ(env.https_proxy, "upper:1");
  EXPECT_EQ(env.no_proxy, "a.test");
}

// A request to a name that only the proxy can reach goes through a CONNECT
// tunnel and verifies the certificate of the far end, not of the proxy.
TEST(ConnectDialerTest, TunnelsThroughTheProxy) {
  testing::UpdateSource src;
  testing::UpdateSource::Config cfg;
  cfg.san = "IP:127.0.0.1,DNS:api.update.test";
  cfg.proxy = true;
  ASSERT_EQ(src.Start(cfg), "");
  src.SetRoutes(json::Value::parse(R"({"/hello": {"body": {"ok": true}}})"));

  HostTransportOptions o;
  o.proxy = ProxyEnv{"http://user:secret@127.0.0.1:" + std::to_string(src.proxy_port()), ""};
  o.tls.root_cas_pem = src.ca_pem();
  web::ClientOptions co;
  co.transport = NewTransport(o);
  web::Client client(co);
  auto req = web::NewRequest(base::Context::Background(), "GET", "https://api.update.test/hello");
  ASSERT_TRUE(req);
  req->header.Set("User-Agent", "t");
  auto res = client.Do(std::move(*req));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  auto body = web::ReadAll(res->body.get());
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"ok": true})");

  auto reqs = src.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "CONNECT");
  EXPECT_EQ(reqs[0]["target"], "api.update.test:443");
  EXPECT_EQ(reqs[0]["headers"].value("proxy-authorization", ""), "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(reqs[1]["path"], "/hello");
  // The credentials travel only to the proxy.
  EXPECT_FALSE(reqs[1]["headers"].contains("proxy-authorization"));

  // Without the proxy the name does not resolve at all.
  HostTransportOptions direct;
  direct.proxy = ProxyEnv{};
  direct.tls.root_cas_pem = src.ca_pem();
  direct.connect_timeout = std::chrono::seconds(5);
  web::ClientOptions dco;
  dco.transport = NewTransport(direct);
  web::Client direct_client(dco);
  auto miss = direct_client.Get(base::Context::Background(), "https://api.update.test/hello");
  EXPECT_FALSE(miss);
}

TEST(ConnectDialerTest, RefusedTunnelFails) {
  // A proxy that is not listening, and a proxy that answers with an error.
  testing::UpdateSource src;
  testing::UpdateSource::Config cfg;
  ASSERT_EQ(src.Start(cfg), "");
  // The HTTPS server is no CONNECT proxy: its TLS handshake expectation
  // makes the CONNECT fail.
  ConnectDialer d(ProxyEnv{"http://127.0.0.1:" + std::to_string(src.port()), ""},
                  std::make_shared<web::TCPDialer>());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto conn = d.Dial(ctx, "tcp", "far.test:443");
  EXPECT_FALSE(conn);
  cancel();
}

// The proxy drops the connection while a cancel from another thread is on
// its way to the close the dial registered: the dial fails and frees its
// connection first, and the late close must not reach it.
TEST(ConnectDialerTest, ACancelUnderWayAsTheProxyDropsLeavesTheFreedConnectionAlone) {
  auto listener = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  ConnectDialer d(ProxyEnv{"http://" + (*listener)->addr(), ""}, std::make_shared<web::TCPDialer>());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Signal requested, pass_started, dial_returned;
  // Registered before the dial's own, so the cancel pass runs it first and
  // holds the pass until the dial has returned.
  (void)base::AfterFunc(ctx, [&] {
    pass_started.notify();
    (void)dial_returned.wait_for(std::chrono::seconds(5));
  });
  std::thread proxy([&, l = listener->get()] {
    auto s = l->Accept();
    // The request comes once the dial watches the context.
    char request[16];
    if (s) (void)(*s)->Read(request, sizeof request);
    requested.notify();
    (void)pass_started.wait_for(std::chrono::seconds(5));
  });  // the accepted socket closes here
  std::thread canceller([&, c = cancel] {
    (void)requested.wait_for(std::chrono::seconds(5));
    c();
  });
  auto conn = d.Dial(ctx, "tcp", "far.test:443");
  dial_returned.notify();
  EXPECT_FALSE(conn);
  proxy.join();
  canceller.join();
}

}  // namespace
}  // namespace tolv::hosttransport
