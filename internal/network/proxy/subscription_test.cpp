/*
 * Checks the subscription download in layers: first the pure rules for usage text and public
 * addresses, then DNS-over-HTTPS lookups against scripted fake resolvers, then whole downloads
 * through the bootstrap client. Throwaway certificates signed by a test CA let the clients verify
 * the fakes as they would real servers. Most cases sit in tables and compare the exact user text,
 * so a reworded message fails here. The last test needs a site on an address that counts as
 * public, so it runs inside a network namespace.
 */
#include "internal/network/proxy/subscription.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/foundation/dnswire/dnswire.h"
#include "internal/foundation/web/test_certs.h"
#include "tests/fixtures/netfakes/netfakes.h"

namespace tolv::network::proxy {
namespace {

using namespace std::chrono_literals;
using netfakes::DoHScript;
using netfakes::FakeDoH;

// Keys match by exact case and must touch the equals sign, so "Upload=1" and "total = 3" are
// dropped. Values are bare digits that fit 64 bits: 18446744073709551615 is the largest and stays,
// while one more drops that entry alone. Repeated keys are both kept, in order.
TEST(Subscription, UsageSummary) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=4", "upload=1; download=2; total=3; expire=4"},
      {"upload=-1; foo=2; total=abc", ""},
      {"upload=1;download=2", "upload=1; download=2"},
      {"total = 3; expire=4", "expire=4"},
      {"Upload=1; upload=+1; upload=", ""},
      {"upload=18446744073709551615; total=18446744073709551616", "upload=18446744073709551615"},
      {"expire=4; expire=5", "expire=4; expire=5"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UsageSummary(c.in), c.out) << c.in;
}

TEST(Subscription, PublicIP) {
  struct Case {
    const char* ip;
    bool pub;
  } cases[] = {
      {"1.2.3.4", true},        {"198.51.100.10", true},    {"203.0.113.5", true},
      {"10.0.0.5", false},      {"172.16.0.1", false},      {"192.168.1.1", false},
      {"100.64.1.1", false},    {"198.18.0.1", false},      {"198.19.255.1", false},
      {"127.0.0.1", false},     {"169.254.1.1", false},     {"224.0.0.1", false},
      {"0.0.0.0", false},       {"255.255.255.255", false}, {"2001:4860::8888", false},
      {"::ffff:1.2.3.4", true},
  };
  for (const Case& c : cases) EXPECT_EQ(PublicIP(*netip::ParseIP(c.ip, false)), c.pub) << c.ip;
}

// A CA and the certificates of the fakes.
struct Certs {
  // The CA must stay the first member: members are initialized in declaration order, and both
  // server certificates are signed with it.
  web::testing::ThrowAwayCert ca = *web::testing::MakeCA("test CA");
  web::testing::ThrowAwayCert doh =
      *web::testing::MakeServerCert(ca, "doh", "IP:127.0.0.1,DNS:doh.example.test");
  // Names both hosts of the redirect chain, so a hop from one to the other passes verification,
  // while a third name on the same server does not.
  web::testing::ThrowAwayCert site = *web::testing::MakeServerCert(
      ca, "sub.example.test", "DNS:sub.example.test,DNS:other.example.test");
  web::TLSServerConfig DoH() const { return {doh.cert_pem, doh.key_pem}; }
  web::TLSServerConfig Site() const { return {site.cert_pem, site.key_pem}; }
  web::TLSConfig Client() const { return {.root_cas_pem = ca.cert_pem}; }
};

// A client for calling the resolver functions directly, without the bootstrap client. It refuses
// redirects, so a resolver answering 302 ends as a failed exchange and is never followed.
web::Client DoHClient(const Certs& certs) {
  web::TransportOptions o;
  o.tls = certs.Client();
  return web::Client(
      {.transport = std::make_shared<web::Transport>(o),
       .check_redirect = web::RefuseRedirects(base::Error::New("DNS redirect refused"))});
}

// Each scripted host breaks one rule of a DNS reply. The first table goes through the whole
// lookup, where different causes end in one common text; the second asks for a single exchange,
// where the causes can be told apart.
TEST(Subscription, ResolveInfrastructure) {
  Certs certs;
  FakeDoH doh(certs.DoH());
  doh.Script("public.test", {.a = {"198.51.100.10"}});
  doh.Script("mixed.test", {.a = {"10.0.0.5", "100.64.1.1", "203.0.113.7", "198.51.100.10"}});
  doh.Script("private.test", {.a = {"10.0.0.5", "198.18.0.1"}});
  doh.Script("cname.test", {.cname_only = true});
  // This reply, like the truncated and two-question ones below, carries a public address, so only
  // the check of the message itself can make it fail.
  doh.Script("wrongid.test", {.a = {"1.2.3.4"}, .wrong_id = true});
  doh.Script("tc.test", {.a = {"1.2.3.4"}, .truncated = true});
  doh.Script("twoq.test", {.a = {"1.2.3.4"}, .two_questions = true});
  // DNS names compare without regard to case, so a question echoed in upper case is still
  // accepted.
  doh.Script("upper.test", {.a = {"1.2.3.4"}, .upper_case_question = true});
  doh.Script("redirect.test", {.a = {"1.2.3.4"}, .http_status = 302});
  doh.Script("html.test", {.html = true});
  doh.Script("servfail.test", {.rcode = 2});
  web::Client client = DoHClient(certs);
  struct Case {
    const char* host;
    const char* want;  // the address, or the error text
  } cases[] = {
      {"public.test", "198.51.100.10"},
      {"PUBLIC.test.", "198.51.100.10"},
      {"mixed.test", "203.0.113.7"},
      {"upper.test", "1.2.3.4"},
      {"private.test",
       "代理基础设施 DNS 均不可用或未返回公网 IPv4；请检查主机网络后重试，未使用系统 DNS 回退"},
      {"cname.test",
       "代理基础设施 DNS 均不可用或未返回公网 IPv4；请检查主机网络后重试，未使用系统 DNS 回退"},
      {"missing.test",
       "代理基础设施 DNS 均不可用或未返回公网 IPv4；请检查主机网络后重试，未使用系统 DNS 回退"},
      {"bad..name", "代理基础设施域名无效"},
  };
  for (const Case& c : cases) {
    base::Result<netip::IPAddr> ip =
        ResolveInfrastructureWith(base::Context::Background(), c.host, client, {doh.URL()});
    // One comparison covers both outcomes: an unexpected error shows up as its text in place of
    // the address.
    EXPECT_EQ(ip ? ip->String() : ip.error().message(), c.want) << c.host;
  }
  // One resolver's reply, checked on its own.
  struct One {
    const char* host;
    const char* want;
  } ones[] = {
      {"private.test", "代理基础设施域名没有可用公网 IPv4"},
      {"wrongid.test", "代理基础设施 DNS 响应无效"},
      {"tc.test", "代理基础设施 DNS 响应无效"},
      {"twoq.test", "代理基础设施 DNS 响应无效"},
      {"html.test", "代理基础设施 DNS 响应无效"},
      {"servfail.test", "代理基础设施 DNS 响应无效"},
      {"missing.test", "代理基础设施 DNS 响应无效"},
      {"redirect.test", "代理基础设施域名解析失败"},
  };
  for (const One& c : ones) {
    std::string fqdn = std::string(c.host) + ".";
    // The id in the query and the id passed to the exchange below must be the same, since the
    // reply is checked against it.
    std::string query = *dnswire::BuildQuery(77, fqdn, dnswire::kTypeA);
    base::Result<netip::IPAddr> ip =
        QueryInfrastructureDNS(base::Context::Background(), client, doh.URL(), 77, fqdn, query);
    // Stops the test on an unexpected success, because reading the error of a good result would be
    // invalid.
    ASSERT_FALSE(ip) << c.host;
    EXPECT_EQ(ip.error().message(), c.want) << c.host;
  }
}

// Two resolvers hang and the third answers after 1 s, so success shows that the lookup neither
// asks them in turn nor waits for all of them.
TEST(Subscription, TheFirstGoodResolverWins) {
  Certs certs;
  FakeDoH slow1(certs.DoH()), slow2(certs.DoH()), good(certs.DoH());
  slow1.Script("sub.example.test", {.hang = true});
  slow2.Script("sub.example.test", {.hang = true});
  good.Script("sub.example.test", {.a = {"198.51.100.10"}, .delay = 1000ms});
  web::Client client = DoHClient(certs);
  auto start = std::chrono::steady_clock::now();
  base::Result<netip::IPAddr> ip =
      ResolveInfrastructureWith(base::Context::Background(), "sub.example.test", client,
                                {slow1.URL(), slow2.URL(), good.URL()});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(ip->String(), "198.51.100.10");
  // The lower bound shows that the delayed answer was really awaited, with 100 ms of slack. The
  // upper bound lies well under the 8 s lookup limit, so the hanging resolvers did not hold the
  // result back.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);

  // All three answering NXDOMAIN fail at once.
  FakeDoH n1(certs.DoH()), n2(certs.DoH()), n3(certs.DoH());
  start = std::chrono::steady_clock::now();
  ip = ResolveInfrastructureWith(base::Context::Background(), "nx.example.test", client,
                                 {n1.URL(), n2.URL(), n3.URL()});
  ASSERT_FALSE(ip);
  // With no resolver left to wait for, the lookup must end on the last failure and not run to its
  // 8 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(
      ip.error().message(),
      "代理基础设施 DNS 均不可用或未返回公网 IPv4；请检查主机网络后重试，未使用系统 DNS 回退");

  // A caller's cancel ends the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  ip = ResolveInfrastructureWith(ctx, "sub.example.test", client, {slow1.URL()});
  cancel();
  ASSERT_FALSE(ip);
  // The deadline must stay recognizable as the cause and not vanish behind the general text about
  // unavailable resolvers.
  EXPECT_TRUE(base::Is(ip.error(), base::ErrDeadlineExceeded())) << ip.error().message();
}

TEST(Subscription, URLsRefusedBeforeAnyRequest) {
  Certs certs;
  FakeDoH doh(certs.DoH());
  std::shared_ptr<web::Client> client = BootstrapClientWith({doh.URL()}, {.tls = certs.Client()});
  for (const char* u : {"https://u:p@sub.example.test/s", "https://u@sub.example.test/s",
                        "https://sub.example.test/s#frag", "https://sub.example.test/s#",
                        "http://sub.example.test/s", "https:///s", "sub.example.test/s", ""}) {
    base::Result<FetchResult> r = Fetch(base::Context::Background(), *client, u);
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error().message(), "订阅需要完整的 HTTPS 网址，不支持地址内用户名和密码") << u;
  }
  // No resolver was asked, so the URL check comes before any network traffic.
  EXPECT_TRUE(doh.log().empty());
}

// These URLs are well formed, so they pass the URL check and fail later with the general download
// text. The names resolve to unusable addresses; the literals show that writing an address
// directly does not get round the public IPv4 rule.
TEST(Subscription, NonPublicHostsFail) {
  Certs certs;
  FakeDoH doh(certs.DoH());
  doh.Script("private.example.test", {.a = {"10.0.0.5"}});
  doh.Script("cgn.example.test", {.a = {"100.64.1.1"}});
  doh.Script("bench.example.test", {.a = {"198.18.0.1"}});
  std::shared_ptr<web::Client> client = BootstrapClientWith({doh.URL()}, {.tls = certs.Client()});
  for (const char* u : {"https://private.example.test/s", "https://cgn.example.test/s",
                        "https://bench.example.test/s", "https://10.0.0.5/s",
                        "https://[2001:db8::1]/s", "https://127.0.0.1:1/s"}) {
    base::Result<FetchResult> r = Fetch(base::Context::Background(), *client, u);
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error().message(), "订阅下载失败，请检查下载路径和服务地址") << u;
  }
}

// The download itself, against a subscription server on a "public" address
// inside a network namespace of its own.
TEST(Subscription, FetchInANamespace) {
  // The body returns its outcome as an int, so it uses EXPECT checks with explicit guards: a fatal
  // ASSERT contains a plain return, which does not compile in a function that returns a value.
  int code = netfakes::RunInNetNamespace({"ip addr add 198.51.100.10/32 dev lo"}, [] {
    Certs certs;
    FakeDoH doh(certs.DoH());
    doh.Script("sub.example.test", {.a = {"198.51.100.10"}});
    doh.Script("other.example.test", {.a = {"10.0.0.5", "198.51.100.10"}});
    // Guards the request list, which the site's handler fills while the test body reads it.
    std::mutex mu;
    std::vector<std::string> seen;
    // The handler needs the port for its redirect targets but is built before the site has one.
    // The port is stored once the site exists and before the first request.
    std::atomic<int> port{0};
    netfakes::FakeSite site(
        certs.Site(), "198.51.100.10", [&](web::ResponseWriter& w, web::Request& r) {
          {
            std::lock_guard lock(mu);
            seen.push_back(r.path + " " + r.host + " " + r.header.Get("User-Agent"));
          }
          std::string p = std::to_string(port.load());
          if (r.path == "/s") {
            w.header().Set("Subscription-Userinfo", "upload=1; download=2; total=3; expire=4");
            (void)w.Write("proxies: []\n");
          } else if (r.path == "/bad-usage") {
            w.header().Set("Subscription-Userinfo", "upload=-1; foo=2; total=abc");
            (void)w.Write("x");
          } else if (r.path == "/long-usage") {
            // Grows from 8 characters in steps of 9 to 305. Every entry is well formed, so only
            // the length of the value can be why its usage is expected to be empty.
            std::string v = "upload=1";
            while (v.size() < 300) v += "; total=1";
            w.header().Set("Subscription-Userinfo", v);
            (void)w.Write("x");
          } else if (r.path == "/8m" || r.path == "/8m1") {
            (void)w.Write(std::string((8 << 20) + (r.path == "/8m1" ? 1 : 0), 'a'));
          } else if (r.path == "/r2") {
            // The paths chain: /r2 leads to /r1 and then to the other host, which is two redirects
            // and allowed. Starting at /r3 adds one more and goes over the limit.
            web::Redirect(w, r, "/r1", 302);
          } else if (r.path == "/r1") {
            web::Redirect(w, r, "https://other.example.test:" + p + "/s", 302);
          } else if (r.path == "/r3") {
            web::Redirect(w, r, "/r2", 302);
          } else if (r.path == "/to-http") {
            web::Redirect(w, r, "http://sub.example.test:" + p + "/s", 302);
          } else {
            w.WriteHeader(404);
          }
        });
    port = site.port();
    std::string base = "https://sub.example.test:" + std::to_string(site.port());
    std::shared_ptr<web::Client> client = BootstrapClientWith({doh.URL()}, {.tls = certs.Client()});
    auto fetch = [&](const std::string& path) {
      return Fetch(base::Context::Background(), *client, base + path);
    };

    base::Result<FetchResult> r = fetch("/s");
    EXPECT_TRUE(r) << r.error().message();
    if (r) {
      EXPECT_EQ(r->body, "proxies: []\n");
      EXPECT_EQ(r->usage, "upload=1; download=2; total=3; expire=4");
    }
    {
      std::lock_guard lock(mu);
      // Taken before the other downloads: one fetch makes exactly one request. The Host field
      // carries the name and port from the URL, although the connection went to the resolved
      // address.
      EXPECT_EQ(seen.size(), 1u);
      if (!seen.empty()) {
        EXPECT_EQ(seen[0],
                  "/s sub.example.test:" + std::to_string(site.port()) + " clash.meta/v1.19.33");
      }
    }
    r = fetch("/bad-usage");
    // A usage header without a valid entry only leaves the usage empty; the download still
    // succeeds.
    EXPECT_TRUE(r && r->usage.empty());
    r = fetch("/long-usage");
    EXPECT_TRUE(r && r->usage.empty());
    r = fetch("/8m");
    EXPECT_TRUE(r && r->body.size() == size_t{8} << 20);
    r = fetch("/8m1");
    // The limit is inclusive: 8388608 bytes pass, and one byte more fails the download instead of
    // cutting the body short.
    EXPECT_TRUE(!r && r.error().message() == "订阅下载中断或超过 8 MiB");
    r = fetch("/404");
    EXPECT_TRUE(!r && r.error().message() == "订阅服务器返回 HTTP 404");
    // Two redirects, the second to another host, resolved anew (private,
    // then public: the public one).
    r = fetch("/r2");
    EXPECT_TRUE(r) << r.error().message();
    // A third redirect, and a redirect to http, fail.
    for (const char* p : {"/r3", "/to-http"}) {
      r = fetch(p);
      EXPECT_TRUE(!r && r.error().message() == "订阅下载失败，请检查下载路径和服务地址") << p;
    }
    // A certificate for another name fails.
    doh.Script("wrong.example.test", {.a = {"198.51.100.10"}});
    // The name resolves to the site's own address, so the lookup and the address rule pass and the
    // certificate check is left to refuse it.
    r = Fetch(base::Context::Background(), *client,
              "https://wrong.example.test:" + std::to_string(site.port()) + "/s");
    EXPECT_FALSE(r);
    // A public IPv4 literal is used without a lookup (and verified as that
    // address, which the certificate does not name).
    size_t queries = doh.log().size();
    r = Fetch(base::Context::Background(), *client,
              "https://198.51.100.10:" + std::to_string(site.port()) + "/s");
    EXPECT_FALSE(r);
    EXPECT_EQ(doh.log().size(), queries);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  // 77 is the helper's result when it could not set up a namespace, which is kept apart from 1 for
  // failed checks in the body.
  if (code == 77) GTEST_SKIP() << "no network namespace (needs root)";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tolv::network::proxy
