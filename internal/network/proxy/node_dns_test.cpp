/*
 * Checks the node address cache and the DoH client, first apart and then joined. The cache tests
 * drive ServerDNSCache through a rig whose clock is a plain variable and whose lookup is a
 * scripted closure, so expiry is reached by adding to a number instead of waiting. The client
 * tests make real TLS exchanges with fake resolvers, which needs the process-wide DoH transport to
 * trust a throw-away CA for the length of a test. Where a test builds a bare ServerDNSCache, the
 * default clock and lookup run and both halves are exercised together.
 */
#include "internal/network/proxy/node_dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/foundation/web/test_certs.h"
#include "tests/fixtures/netfakes/netfakes.h"
#include "internal/network/proxy/test_util.h"

namespace tolv::network::proxy {
namespace {

using namespace std::chrono_literals;
using netfakes::DoHScript;
using netfakes::FakeDoH;
using Addrs = std::vector<netip::IPAddr>;

using test_util::IP;

std::vector<std::string> Texts(const Addrs& a) {
  std::vector<std::string> out;
  for (const netip::IPAddr& ip : a) out.push_back(ip.String());
  return out;
}

// A cache of its own with a clock and a scripted lookup.
struct CacheRig {
  ServerDNSCache cache;
  // Starts far from the zero time point that a fresh Entry holds in resolved_at and expires_at, so
  // an unset field reads as long expired.
  ServerDNSCache::Clock::time_point now = ServerDNSCache::Clock::time_point{} + 1000h;
  std::function<base::Result<Addrs>()> answer;
  int lookups = 0;
  CacheRig() {
    // Both closures capture this, so the rig has to stay at one address; the mutex inside the
    // cache already rules out copying it.
    cache.SetClock([this] { return now; });
    cache.SetLookup([this](const std::string&, const std::vector<std::string>&,
                           const std::vector<std::string>&, bool) -> base::Result<Addrs> {
      ++lookups;
      // A test sets answer before the first Get that reaches the lookup, since calling an empty
      // std::function throws.
      return answer();
    });
  }
  // Resolver list and record type are fixed here, so within a rig the cache key varies with host
  // alone.
  DNSLookupResult Get(const std::string& host = "node.test", bool retry = false) {
    return cache.Lookup(host, {"https://1.1.1.1/dns-query"}, {}, false, retry);
  }
};

TEST(NodeDNSCache, AnswersLiveSixtySeconds) {
  CacheRig rig;
  // Three inputs give two results: the IPv4-mapped address comes back as plain IPv4, the zero
  // IPAddr is dropped, and the resulting duplicate is kept.
  rig.answer = [] { return Addrs{IP("::ffff:192.0.2.1"), IP("192.0.2.1"), netip::IPAddr{}}; };
  DNSLookupResult r = rig.Get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(Texts(r.addrs), (std::vector<std::string>{"192.0.2.1", "192.0.2.1"}));
  rig.now += 59s;
  rig.Get();
  EXPECT_EQ(rig.lookups, 1);
  // Exactly 60 s after the answer the entry counts as expired; at 59 s it was still served.
  rig.now += 1s;
  rig.Get();
  EXPECT_EQ(rig.lookups, 2);
}

TEST(NodeDNSCache, NegativeAnswersAndFailures) {
  CacheRig rig;
  // The cache tells this error from other failures: it becomes ok with no addresses, while
  // "timeout" further down becomes not ok.
  rig.answer = [] { return base::Result<Addrs>(base::Fail(ErrDNSNameNotFound())); };
  DNSLookupResult r = rig.Get();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.addrs.empty());
  rig.now += 9s;
  EXPECT_TRUE(rig.Get().ok);
  EXPECT_EQ(rig.lookups, 1);
  rig.now += 1s;
  rig.answer = [] { return base::Result<Addrs>(base::Fail("timeout")); };
  // The negative answer lapsed at 10 s and is not served again when the new lookup fails, unlike
  // the addresses in StaleAnswersAfterFailures.
  r = rig.Get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(rig.lookups, 2);
  // A failure that has not expired is served without a request, unless
  // retry_failed asks again.
  rig.Get();
  EXPECT_EQ(rig.lookups, 2);
  // The key has to be built from the same host, resolvers and record type that Get uses, or it
  // would name an entry that does not exist.
  EXPECT_FALSE(
      rig.cache.NeedsLookup(DNSCacheKey("node.test", {"https://1.1.1.1/dns-query"}, false), false));
  EXPECT_TRUE(
      rig.cache.NeedsLookup(DNSCacheKey("node.test", {"https://1.1.1.1/dns-query"}, false), true));
  rig.Get("node.test", true);
  EXPECT_EQ(rig.lookups, 3);
}

TEST(NodeDNSCache, StaleAnswersAfterFailures) {
  CacheRig rig;
  rig.answer = [] { return Addrs{IP("192.0.2.1")}; };
  rig.Get();
  rig.answer = [] { return base::Result<Addrs>(base::Fail("every resolver failed")); };
  // The answer expired at 60 s, so this Get looks up, fails, and serves the old addresses until
  // 130 s. The next step, at 129 s, is therefore still answered without a lookup.
  rig.now += 120s;
  DNSLookupResult r = rig.Get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(Texts(r.addrs), std::vector<std::string>{"192.0.2.1"});
  rig.now += 9s;
  rig.Get();
  EXPECT_EQ(rig.lookups, 2);  // kept 10 s more
  // Puts the clock 310 s after the original answer, beyond the 300 s for which old addresses may
  // stand in for a failed lookup.
  rig.now = rig.now - 129s + 310s;
  r = rig.Get();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.addrs.empty());
}

TEST(NodeDNSCache, EvictsTheEntryThatExpiresFirst) {
  CacheRig rig;
  rig.answer = [] { return Addrs{IP("192.0.2.1")}; };
  for (int i = 0; i < 256; ++i) {
    rig.Get("n" + std::to_string(i) + ".test");
    // Gives each entry its own expiry. The whole loop spans 2.56 s, so no entry has expired when
    // new.test arrives and a live one has to go.
    rig.now += 10ms;
  }
  EXPECT_EQ(rig.cache.Size(), 256u);
  rig.Get("new.test");
  EXPECT_EQ(rig.cache.Size(), 256u);
  int before = rig.lookups;
  // Must come before the n0 request: bringing n0 back into the full cache evicts the next entry to
  // expire, which is n1.
  rig.Get("n1.test");  // still cached
  EXPECT_EQ(rig.lookups, before);
  rig.Get("n0.test");  // the first to expire was removed
  EXPECT_EQ(rig.lookups, before + 1);
}

TEST(NodeDNSCache, Keys) {
  EXPECT_EQ(DNSCacheKey("h", {"b", "a"}, false), DNSCacheKey("h", {"a", "b"}, false));
  EXPECT_NE(DNSCacheKey("h", {"a"}, false), DNSCacheKey("h", {"a"}, true));
  // The explicit length 7 keeps the embedded NULs (h, NUL, 6, NUL, a, NUL, b). The literal is
  // split because "\06" would be read as one octal escape.
  EXPECT_EQ(DNSCacheKey("h", {"b", "a"}, true), std::string("h\0"
                                                            "6\0a\0b",
                                                            7));
  CacheRig rig;
  // No answer is scripted, so a lookup here would throw; an empty resolver list has to return
  // before that.
  EXPECT_TRUE(rig.cache.Lookup("h", {}, {}, false, false).ok);
  EXPECT_EQ(rig.lookups, 0);
}

TEST(NodeDNSCache, ConcurrentLookupsShareOne) {
  CacheRig rig;
  std::atomic<bool> release{false};
  rig.answer = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
    return base::Result<Addrs>(Addrs{IP("192.0.2.7")});
  };
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      if (rig.Get().ok) ++ok;
    });
  // Lets the callers pile up on the blocked lookup. One that starts later finds the cached answer,
  // so the count is 1 either way.
  std::this_thread::sleep_for(50ms);
  release = true;
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(rig.lookups, 1);
  EXPECT_EQ(ok, 8);
}

// The DoH client against the fake resolvers.
class NodeDoH : public ::testing::Test {
 protected:
  // Declaration order matters: cert is signed by ca, and tls copies the PEM texts of cert.
  web::testing::ThrowAwayCert ca = *web::testing::MakeCA("test CA");
  web::testing::ThrowAwayCert cert =
      *web::testing::MakeServerCert(ca, "doh", "IP:127.0.0.1,DNS:doh.example.test");
  web::TLSServerConfig tls{cert.cert_pem, cert.key_pem};
  // The transport is shared by the process, so TearDown puts the default trust back; otherwise
  // later tests would run with this test's CA.
  void SetUp() override { SetDoHTLSConfig({.root_cas_pem = ca.cert_pem}); }
  void TearDown() override { SetDoHTLSConfig({}); }
};

std::string Show(const base::Result<Addrs>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const std::string& t : Texts(*r)) out += (out.empty() ? "" : ",") + t;
  return out;
}

TEST_F(NodeDoH, NotFoundAndATimeoutIsNotFound) {
  FakeDoH nx(tls), hang(tls);
  hang.Script("node.test", {.hang = true});
  ServerDNSCache cache;
  auto start = std::chrono::steady_clock::now();
  // One resolver says the name does not exist and the other hangs. The definite answer outweighs
  // the timeout, so the result is ok and empty, and the hanging resolver delays it by no more than
  // the lookup's own time limit.
  DNSLookupResult r = cache.Lookup("node.test", {nx.URL(), hang.URL()}, {}, false, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.addrs.empty());
  EXPECT_EQ(Show(DoHLookupServerIPs("node.test", {nx.URL()}, {}, false)),
            "error: dns name not found");
}

TEST_F(NodeDoH, A502AndOneGoodAnswer) {
  FakeDoH bad(tls), good(tls);
  bad.Script("node.test", {.http_status = 502});
  good.Script("node.test", {.a = {"198.51.100.4"}});
  EXPECT_EQ(Show(DoHLookupServerIPs("node.test", {bad.URL(), good.URL()}, {}, false)),
            "198.51.100.4");
  EXPECT_EQ(Show(DoHLookupServerIPs("node.test", {bad.URL()}, {}, false)),
            "error: 节点 DoH HTTP 响应无效");
}

TEST_F(NodeDoH, AAAAFailingStillGivesTheA) {
  FakeDoH doh(tls);
  doh.Script("node.test", {.a = {"192.0.2.1"}, .aaaa = {}});
  EXPECT_EQ(Show(DoHLookupServerIPs("node.test", {doh.URL()}, {}, true)), "192.0.2.1");
  doh.Script("both.test", {.a = {"192.0.2.1"}, .aaaa = {"2001:db8::1", "::ffff:192.0.2.9"}});
  // A records come before AAAA records, and a mapped address inside an AAAA answer is shown as
  // IPv4.
  EXPECT_EQ(Show(DoHLookupServerIPs("both.test", {doh.URL()}, {}, true)),
            "192.0.2.1,2001:db8::1,192.0.2.9");
}

TEST_F(NodeDoH, Replies) {
  FakeDoH doh(tls);
  // A CNAME without an address counts as a missing name, not as a malformed message. By contrast,
  // the wrong id, truncated and two-question replies below are rejected although they carry a
  // usable address.
  doh.Script("cname.test", {.cname_only = true});
  doh.Script("upper.test", {.a = {"192.0.2.3"}, .upper_case_question = true});
  doh.Script("wrongid.test", {.a = {"192.0.2.3"}, .wrong_id = true});
  doh.Script("tc.test", {.a = {"192.0.2.3"}, .truncated = true});
  doh.Script("twoq.test", {.a = {"192.0.2.3"}, .two_questions = true});
  doh.Script("servfail.test", {.rcode = 2});
  doh.Script("html.test", {.html = true});
  doh.Script("redirect.test", {.http_status = 302});
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"cname.test", "error: dns name not found"},
      {"upper.test", "192.0.2.3"},
      {"wrongid.test", "error: 节点 DoH 消息格式无效"},
      {"tc.test", "error: 节点 DoH 消息格式无效"},
      {"twoq.test", "error: 节点 DoH 消息格式无效"},
      {"html.test", "error: 节点 DoH 消息格式无效"},
      {"servfail.test", "error: 节点 DoH 返回错误状态码"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Show(DoHLookupServerIPs(c.host, {doh.URL()}, {}, false)), c.want) << c.host;
  base::Result<Addrs> r = DoHLookupServerIPs("redirect.test", {doh.URL()}, {}, false);
  ASSERT_FALSE(r);
  // Compared by identity, not by text, so callers can tell a refused redirect from other HTTP
  // failures.
  EXPECT_TRUE(base::Is(r.error(), ErrDNSRedirectRefused())) << r.error().message();
  // The other resolvers still count.
  FakeDoH good(tls);
  good.Script("redirect.test", {.a = {"192.0.2.8"}});
  EXPECT_EQ(Show(DoHLookupServerIPs("redirect.test", {doh.URL(), good.URL()}, {}, false)),
            "192.0.2.8");
}

TEST_F(NodeDoH, BadResolverURLs) {
  // In turn: a scheme other than https, user info in the URL, an empty host, and text that is no
  // URL.
  for (const char* u : {"http://127.0.0.1/dns-query", "https://u:p@127.0.0.1/dns-query",
                        "https:///dns-query", "not a url"})
    EXPECT_EQ(Show(DoHLookupServerIPs("node.test", {u}, {}, false)), "error: 节点 DoH 地址无效")
        << u;
}

TEST_F(NodeDoH, ResolverNamedByHostIsBootstrapped) {
  FakeDoH boot(tls), named(tls);
  // The bootstrap answers the resolver's name with a public address that
  // this test cannot reach; the lookup fails on the dial, not on the name.
  boot.Script("doh.example.test", {.a = {"10.9.9.9"}});
  // Takes what follows the last colon of the fake's URL, so the named resolver keeps its port
  // while its host becomes a name that must be resolved.
  base::Result<Addrs> r = DoHLookupServerIPs(
      "node.test", {"https://doh.example.test:" + named.URL().substr(named.URL().rfind(':') + 1)},
      {boot.URL()}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "代理基础设施 DNS 均不可用或未返回公网 IPv4；请检查主机网络后重试，未使用系统 DNS 回退");
  // A log line is the name and the query type, 1 being A: the resolver's name was asked for once,
  // over IPv4 records alone.
  EXPECT_EQ(boot.log(), std::vector<std::string>{"doh.example.test 1"});
}

TEST_F(NodeDoH, ConcurrentLookupsMakeOneRequest) {
  FakeDoH doh(tls);
  // The delay holds the first request open while the other threads arrive and join it.
  doh.Script("node.test", {.a = {"192.0.2.5"}, .delay = 200ms});
  ServerDNSCache cache;
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      DNSLookupResult r = cache.Lookup("node.test", {doh.URL()}, {}, false, false);
      if (r.ok && r.addrs.size() == 1) ++ok;
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(doh.log(), std::vector<std::string>{"node.test 1"});
}

}  // namespace
}  // namespace tolv::network::proxy
