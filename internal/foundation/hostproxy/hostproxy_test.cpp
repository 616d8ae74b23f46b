#include "internal/foundation/hostproxy/hostproxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/foundation/netip/netip.h"
#include "internal/foundation/platform/net_interfaces.h"
#include "tests/fixtures/netfakes/netfakes.h"

namespace tolv::hostproxy {
namespace {

using namespace std::chrono_literals;
using netfakes::FakeProxy;
using netfakes::FakeServer;

url::URL U(const char* s) { return *url::Parse(s); }

std::string Show(const ProxyChoice& c) {
  if (!c) return "error: " + c.error().message();
  if (!*c) return "direct";
  return (*c)->String();
}

TEST(HostProxy, ProxyURL) {
  struct Case {
    const char* in;
    const char* out;  // the URL, or the error text
  } cases[] = {
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"  http://u:p@proxy.example:8080  ", "http://u:p@proxy.example:8080"},
      {"https://proxy.example", "https://proxy.example"},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"socks5h://[::1]:1080", "socks5h://[::1]:1080"},
      {"ftp://proxy.example:21", "主机代理协议不受支持，请使用 HTTP 或 SOCKS5 系统代理"},
      {"socks4://proxy.example:1080", "主机代理协议不受支持，请使用 HTTP 或 SOCKS5 系统代理"},
      {"http://", "主机代理地址无效，请检查系统代理设置"},
      {"http://bad host:80", "主机代理地址无效，请检查系统代理设置"},
      {"http://u:secret@[::1:99999", "主机代理地址无效，请检查系统代理设置"},
  };
  for (const Case& c : cases) {
    base::Result<url::URL> u = ProxyURL(c.in);
    EXPECT_EQ(u ? u->String() : u.error().message(), c.out) << c.in;
  }
}

TEST(HostProxy, ProxyEndpoint) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://p.example", "p.example:80"},
      {"https://p.example", "p.example:443"},
      {"socks5://p.example", "p.example:1080"},
      {"socks5h://p.example", "p.example:1080"},
      {"socks5://[2001:db8::1]", "[2001:db8::1]:1080"},
      {"http://p.example:3128", "p.example:3128"},
      {"ftp://p.example", "unsupported proxy scheme: ftp"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> e = ProxyEndpoint(U(c.in));
    EXPECT_EQ(e ? *e : e.error().message(), c.out) << c.in;
  }
  url::URL empty = U("http://p.example");
  empty.host.clear();
  EXPECT_EQ(ProxyEndpoint(empty).error().message(), "empty proxy host");
}

TEST(HostProxy, NoProxyLists) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool match;
  } cases[] = {
      {"*", "anything.test", "443", true},
      {"example.test", "example.test", "443", true},
      {"example.test", "a.b.example.test", "443", true},
      {"example.test", "badexample.test", "443", false},
      {".example.test", "example.test", "443", false},
      {".example.test", "a.example.test", "443", true},
      {"*.example.test", "example.test", "443", false},
      {"*.example.test", "a.example.test", "443", true},
      {" other.test , EXAMPLE.test ", "Example.Test", "443", true},
      {"example.test:8443", "example.test", "443", false},
      {"example.test:8443", "example.test", "8443", true},
      {"10.0.0.0/8", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "11.1.2.3", "443", false},
      {"10.0.0.0/8", "ten.test", "443", false},
      {"192.0.2.7", "192.0.2.7", "80", true},
      {"192.0.2.7:80", "192.0.2.7", "443", false},
      {"2001:db8::1", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"2001:db8::/32", "2001:db8:5::1", "443", true},
      {"", "example.test", "443", false},
      {",,", "example.test", "443", false},
      {"*,", "x.test", "1", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.match)
        << c.list << " / " << c.host << ":" << c.port;
}

TEST(HostProxy, WindowsProxyLists) {
  struct Case {
    const char* target;
    const char* list;
    const char* bypass;
    const char* want;
  } cases[] = {
      {"http://site.test/", "", "", "direct"},
      {"http://site.test/", "a.test:1", "", "http://a.test:1"},
      {"https://site.test/", "a.test:1", "", "http://a.test:1"},
      {"http://site.test/", "http=a.test:1;https=b.test:2", "", "http://a.test:1"},
      {"https://site.test/", "http=a.test:1;https=b.test:2", "", "http://b.test:2"},
      {"http://site.test/", "HTTPS=b.test:2", "", "direct"},
      {"http://site.test/", "a.test:1;socks=c.test:3", "", "socks5://c.test:3"},
      {"https://site.test/", "a.test:1;socks=c.test:3", "", "socks5://c.test:3"},
      {"https://site.test/", "socks=c.test:3;socks=d.test:4", "", "socks5://d.test:4"},
      {"https://site.test/", "socks=c.test:3;a.test:1", "", "socks5://c.test:3"},
      {"https://site.test/", "a.test:1;e.test:5", "", "http://a.test:1"},
      {"https://site.test/", "ftp=f.test:21", "", "direct"},
      {"https://site.test/", " http = a.test:1 ; https = b.test:2 ", "", "http://b.test:2"},
      {"https://site.test/", "a.test:1", "*", "direct"},
      {"https://site.test/", "a.test:1", "x.test;site.test", "direct"},
      {"https://site.test/", "a.test:1", "x.test,site.test", "direct"},
      {"https://site.test/", "a.test:1", "x.test;y.test", "http://a.test:1"},
      {"https://127.0.0.1/", "a.test:1", "", "direct"},
      {"https://localhost/", "a.test:1", "", "direct"},
      {"https://[::1]:8443/", "a.test:1", "", "direct"},
      {"ftp://site.test/", "a.test:1", "", "direct"},
      {"https://site.test/", "https=ftp://f.test:21", "",
       "error: 主机代理协议不受支持，请使用 HTTP 或 SOCKS5 系统代理"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Show(WindowsProxy(U(c.target), c.list, c.bypass)), c.want)
        << c.target << " / " << c.list << " / " << c.bypass;
}

TEST(HostProxy, StaticProxy) {
  EXPECT_EQ(Show(StaticProxy(U("http://s.test/"), "a.test:1", "b.test:2", "")), "http://a.test:1");
  EXPECT_EQ(Show(StaticProxy(U("https://s.test/"), "a.test:1", "b.test:2", "")), "http://b.test:2");
  EXPECT_EQ(Show(StaticProxy(U("https://s.test/"), "a.test:1", "", "")), "direct");
  EXPECT_EQ(Show(StaticProxy(U("https://s.test/"), "", "http://", "")),
            "error: 主机代理地址无效，请检查系统代理设置");
}

TEST(HostProxy, ResolveProxyPrefersTheEnvironment) {
  int asked = 0;
  SystemProxyFunc system = [&](const url::URL&) -> ProxyChoice {
    ++asked;
    return std::optional<url::URL>(U("http://system.test:8080"));
  };
  EnvConfig env{"http://h.test:1", "socks5://s.test:2", "skip.test"};
  EXPECT_EQ(Show(ResolveProxy(U("http://a.test/"), env, system)), "http://h.test:1");
  EXPECT_EQ(Show(ResolveProxy(U("https://a.test/"), env, system)), "socks5://s.test:2");
  EXPECT_EQ(Show(ResolveProxy(U("https://x.skip.test/"), env, system)), "direct");
  EXPECT_EQ(Show(ResolveProxy(U("https://localhost:1/"), env, system)), "direct");
  EXPECT_EQ(asked, 0);
  EnvConfig https_only{"", "socks5://s.test:2", ""};
  EXPECT_EQ(Show(ResolveProxy(U("http://a.test/"), https_only, system)), "http://system.test:8080");
  EXPECT_EQ(asked, 1);
  EnvConfig bad{"", "ftp://f.test:21", ""};
  EXPECT_EQ(Show(ResolveProxy(U("https://a.test/"), bad, system)),
            "error: 主机代理协议不受支持，请使用 HTTP 或 SOCKS5 系统代理");
  // The invalid value fails even for a target that would go direct.
  EXPECT_FALSE(ResolveProxy(U("https://localhost/"), bad, system));
  // Linux: the system's settings say direct.
  EXPECT_EQ(Show(SystemProxy(U("https://a.test/"))), "direct");
}

// Clears the proxy variables around each test.
class HostProxyEnv : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                          "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* v : kVars) ::unsetenv(v);
  }
};

TEST_F(HostProxyEnv, ReadEnvironmentFillsFromAllProxy) {
  ::setenv("ALL_PROXY", "socks5://a.test:1", 1);
  ::setenv("https_proxy", "http://b.test:2", 1);
  ::setenv("no_proxy", "n.test", 1);
  EnvConfig env = ReadEnvironment();
  EXPECT_EQ(env.http_proxy, "socks5://a.test:1");
  EXPECT_EQ(env.https_proxy, "http://b.test:2");
  EXPECT_EQ(env.no_proxy, "n.test");
  ::setenv("HTTPS_PROXY", "http://c.test:3", 1);
  EXPECT_EQ(ReadEnvironment().https_proxy, "http://c.test:3");
}

using netfakes::Exchange;

FakeServer Echo(std::string addr = "127.0.0.1") {
  return FakeServer(addr, [](const std::string& in) { return "echo:" + in; });
}

TEST_F(HostProxyEnv, DialTCPThroughSOCKS5FromAllProxy) {
  FakeServer target = Echo();
  FakeProxy proxy({.kind = FakeProxy::Kind::kSOCKS5, .want_user = "u", .want_password = "p"});
  ::setenv("ALL_PROXY", proxy.URL("u:p").c_str(), 1);
  std::string to = "target.test:" + std::to_string(target.port());
  base::Result<std::unique_ptr<web::Conn>> c = DialTCP(base::Context::Background(), to, 5s);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Exchange(**c, "hi"), "echo:hi");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].target, to);
  EXPECT_EQ(proxy.seen()[0].address_type, 3);
  EXPECT_EQ(proxy.seen()[0].user, "u");
}

TEST_F(HostProxyEnv, LoopbackTargetsNeverUseTheProxy) {
  FakeServer target = Echo();
  FakeProxy proxy({.kind = FakeProxy::Kind::kSOCKS5});
  ::setenv("ALL_PROXY", proxy.URL().c_str(), 1);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    base::Result<std::unique_ptr<web::Conn>> c =
        DialTCP(base::Context::Background(), host + ":" + std::to_string(target.port()), 5s);
    ASSERT_TRUE(c) << host << ": " << c.error().message();
    EXPECT_EQ(Exchange(**c, "x"), "echo:x");
  }
  EXPECT_EQ(proxy.connections(), 0);
}

// A non-loopback address of this machine, for targets that a proxy would
// otherwise skip; empty when the machine has none.
std::string OwnAddress() {
  base::Result<std::vector<platform::InterfaceAddress>> list = platform::InterfaceAddresses();
  if (!list) return {};
  for (const platform::InterfaceAddress& a : *list)
    if (a.up && !a.loopback && a.address.size() == 4) return netip::IPAddr{a.address}.String();
  return {};
}

TEST_F(HostProxyEnv, RefusedProxyFallsBackToDirect) {
  std::string own = OwnAddress();
  if (own.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
  FakeServer target = Echo(own);
  for (int status : {407, 204}) {
    FakeProxy proxy({.kind = FakeProxy::Kind::kConnect, .status = status});
    ::setenv("HTTPS_PROXY", proxy.URL().c_str(), 1);
    base::Result<std::unique_ptr<web::Conn>> c =
        DialTCP(base::Context::Background(), own + ":" + std::to_string(target.port()), 5s);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(Exchange(**c, "x"), "echo:x");
    EXPECT_EQ(proxy.connections(), 1);
  }
  // The proxy's refusal itself, as the dial through it reports it.
  FakeProxy proxy({.kind = FakeProxy::Kind::kConnect, .status = 407});
  base::Result<std::unique_ptr<web::Conn>> via =
      DialViaProxy(base::Context::Background(), U(proxy.URL().c_str()), "203.0.113.9:443", 5s);
  ASSERT_FALSE(via);
  EXPECT_EQ(via.error().message(), "proxy CONNECT rejected with HTTP 407");
}

TEST_F(HostProxyEnv, UnsupportedSchemeDialsDirect) {
  std::string own = OwnAddress();
  if (own.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
  FakeServer target = Echo(own);
  ::setenv("ALL_PROXY", "ftp://127.0.0.1:1", 1);
  base::Result<std::unique_ptr<web::Conn>> c =
      DialTCP(base::Context::Background(), own + ":" + std::to_string(target.port()), 5s);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Exchange(**c, "x"), "echo:x");
}

TEST_F(HostProxyEnv, NoProxyNamesGoDirect) {
  std::string own = OwnAddress();
  if (own.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
  FakeServer target = Echo(own);
  FakeProxy proxy({.kind = FakeProxy::Kind::kSOCKS5});
  ::setenv("ALL_PROXY", proxy.URL().c_str(), 1);
  ::setenv("NO_PROXY", ("other.test, " + own).c_str(), 1);
  base::Result<std::unique_ptr<web::Conn>> c =
      DialTCP(base::Context::Background(), own + ":" + std::to_string(target.port()), 5s);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Exchange(**c, "x"), "echo:x");
  EXPECT_EQ(proxy.connections(), 0);
  // Names are matched by the same list (no lookup needed to see it).
  ::setenv("NO_PROXY", "example.test", 1);
  EXPECT_EQ(Show(ResolveProxy(U("https://sub.example.test/"), ReadEnvironment(), nullptr)),
            "direct");
  EXPECT_EQ(Show(ResolveProxy(U("https://example.org/"), ReadEnvironment(), nullptr)), proxy.URL());
}

TEST_F(HostProxyEnv, CancelledContextEndsTheDial) {
  FakeProxy proxy({.kind = FakeProxy::Kind::kConnect, .hang = true});
  ::setenv("ALL_PROXY", proxy.URL().c_str(), 1);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  base::Result<std::unique_ptr<web::Conn>> c = DialTCP(ctx, "target.test:443", 5s);
  cancel();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded())) << c.error().message();
}

std::string HTTPOK(const std::string&) {
  return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
}

std::string Body(web::ClientResponse& r) {
  std::string out;
  char buf[256];
  for (;;) {
    base::Result<size_t> n = r.body->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST_F(HostProxyEnv, TransportThroughProxies) {
  FakeServer site("127.0.0.1", HTTPOK, true);
  for (FakeProxy::Kind kind : {FakeProxy::Kind::kSOCKS5, FakeProxy::Kind::kConnect}) {
    FakeProxy proxy({.kind = kind});
    ::setenv("ALL_PROXY", proxy.URL().c_str(), 1);
    std::shared_ptr<web::RoundTripper> t = NewTransport();
    ::unsetenv("ALL_PROXY");  // the transport keeps its copy
    web::Client client({.transport = t});
    base::Result<web::ClientResponse> r = client.Get(
        base::Context::Background(), "http://site.test:" + std::to_string(site.port()) + "/x");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(Body(*r), "ok");
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_EQ(proxy.seen()[0].target, "site.test:" + std::to_string(site.port()));
  }
}

TEST_F(HostProxyEnv, TransportFailsOnAnUnusableSetting) {
  ::setenv("ALL_PROXY", "ftp://127.0.0.1:1", 1);
  std::shared_ptr<web::RoundTripper> t = NewTransport();
  web::Client client({.transport = t});
  base::Result<web::ClientResponse> r = client.Get(base::Context::Background(), "https://a.test/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("主机代理协议不受支持，请使用 HTTP 或 SOCKS5 系统代理"),
            std::string::npos)
      << r.error().message();
}

TEST_F(HostProxyEnv, TransportRefusalIsTheTransportError) {
  FakeProxy proxy({.kind = FakeProxy::Kind::kConnect, .status = 407});
  ::setenv("HTTP_PROXY", ("http://user:secret@127.0.0.1:" + std::to_string(proxy.port())).c_str(),
           1);
  std::shared_ptr<web::RoundTripper> t = NewTransport();
  web::Client client({.transport = t});
  base::Result<web::ClientResponse> r = client.Get(base::Context::Background(), "http://a.test/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("proxy CONNECT rejected with HTTP 407"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].user, "user:secret");
}

TEST_F(HostProxyEnv, UserWithoutPasswordSendsAnEmptyOne) {
  FakeProxy proxy({.kind = FakeProxy::Kind::kConnect, .status = 407});
  base::Result<std::unique_ptr<web::Conn>> c = DialViaProxy(
      base::Context::Background(),
      U(("http://u@127.0.0.1:" + std::to_string(proxy.port())).c_str()), "203.0.113.9:443", 5s);
  ASSERT_FALSE(c);
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_NE(proxy.seen()[0].head.find("Proxy-Authorization: Basic dTo=\r\n"), std::string::npos);
  EXPECT_NE(proxy.seen()[0].head.find("CONNECT 203.0.113.9:443 HTTP/1.1\r\nHost: 203.0.113.9:443"),
            std::string::npos);
}

}  // namespace
}  // namespace tolv::hostproxy
