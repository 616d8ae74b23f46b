/*
 * Runs the DNS check against scripted DoH servers on the loopback address, reached through a fake
 * SOCKS5 proxy. DNSRig owns the servers, their certificates and the default event store; a test
 * scripts the answers, builds a configuration and options from the rig, and calls Check, which
 * creates a new Egress each time. StalledTLS replaces the scripted servers where a handshake must
 * hang, and writes the proxy core's log line itself. The last test calls the error classifier
 * directly, without a server.
 */
#include "internal/network/egress/dns_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/foundation/base/net_error.h"
#include "internal/network/egress/test_config.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/test_certs.h"
#include "tests/fixtures/netfakes/netfakes.h"

namespace tolv::network::egress {
namespace {

using namespace std::chrono_literals;
using netfakes::DoHScript;

constexpr const char* kTarget = "deb.example.test";

// Three DoH servers behind a SOCKS5 proxy: the configured primary and
// fallback, and the public resolver of the options.
class DNSRig : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the store exists before it becomes the
  // default. The destructor clears the default while the store is still there.
  DNSRig() { eventlog::SetDefault(store); }
  ~DNSRig() override { eventlog::ClearDefault(); }

  // The order of these members matters: the store needs the folder, the server certificate needs
  // the CA that signs it, and the DoH servers need that certificate.
  platform::testing::TempDir dir;
  eventlog::Store store = eventlog::Store::New(dir.path() + "/logs");
  web::testing::ThrowAwayCert ca = *web::testing::MakeCA("doh CA");
  web::testing::ThrowAwayCert cert = *web::testing::MakeServerCert(ca, "doh", "IP:127.0.0.1");
  netfakes::FakeDoH primary{{cert.cert_pem, cert.key_pem}};
  netfakes::FakeDoH fallback{{cert.cert_pem, cert.key_pem}};
  netfakes::FakeDoH pub{{cert.cert_pem, cert.key_pem}};
  netfakes::FakeProxy proxy{{.kind = netfakes::FakeProxy::Kind::kSOCKS5}};

  // The pub server is left out here. It enters the check either through the options, when
  // public_fallback is set, or when a test lists it among the fallbacks.
  netconfig::Config Config(std::vector<std::string> fallbacks, bool public_fallback) {
    netconfig::Config c = testing::ConfigFor(proxy.URL());
    c.dns_url = primary.URL();
    c.dns = netconfig::NewDNSOptions(fallbacks, {}, public_fallback);
    return c;
  }
  // Trusts the rig's own CA, without which the handshakes with the fake servers would fail, and
  // shortens the limit for one server from 6 to 2 seconds.
  DNSCheckOptions Options() {
    DNSCheckOptions o;
    o.target = kTarget;
    o.public_fallback_doh = pub.URL();
    o.roots_pem = ca.cert_pem;
    o.server_timeout = 2s;
    return o;
  }
  // Goes to CheckDNSEndpoints directly so that a test can pass its own target. The background
  // context sets no deadline, which leaves server_timeout as the limit.
  base::Result<DNSCheckResult> Check(const netconfig::Config& c, const std::string& target,
                                     DNSCheckOptions o) {
    auto e = Egress::New(c);
    EXPECT_TRUE(e);
    return CheckDNSEndpoints(base::Context::Background(), **e, target, c, o);
  }
};

TEST_F(DNSRig, RolesAddressesAndResponseCodes) {
  primary.Script(kTarget, {.a = {"10.0.0.1", "1.2.3.4", "5.6.7.8", "1.2.3.4", "9.9.9.9", "4.4.4.4",
                                 "8.8.4.4"}});
  // The fallback knows nothing of the name: NXDOMAIN.
  pub.Script(kTarget, {.rcode = 12});
  base::Result<DNSCheckResult> r =
      Check(Config({fallback.URL()}, true), "deb.example.test.", Options());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->target, kTarget);
  // One server with a usable address is enough, although the other two answer with error codes.
  EXPECT_TRUE(r->ok);
  ASSERT_EQ(r->endpoints.size(), 3u);
  EXPECT_EQ(r->endpoints[0].role, "primary");
  EXPECT_EQ(r->endpoints[0].status, "ok");
  EXPECT_EQ(r->endpoints[0].host, "127.0.0.1");
  EXPECT_EQ(r->endpoints[0].addresses,
            (std::vector<std::string>{"1.2.3.4", "5.6.7.8", "9.9.9.9", "4.4.4.4"}));
  EXPECT_EQ(r->endpoints[1].role, "fallback");
  EXPECT_EQ(r->endpoints[1].status, "response");
  EXPECT_EQ(r->endpoints[1].detail, "NXDOMAIN");
  // Three servers were asked and two were entered by the user, so the last one is the added public
  // resolver.
  EXPECT_EQ(r->endpoints[2].role, "public_fallback");
  // A response code without a name of its own is shown by its number.
  EXPECT_EQ(r->endpoints[2].detail, "RCODE 12");
  EXPECT_TRUE(r->node_failure.empty());
  // One A query per server, with id 0, for the fully qualified name.
  for (auto* s : {&primary, &fallback, &pub}) {
    EXPECT_EQ(s->log(), std::vector<std::string>{"deb.example.test 1"});
    EXPECT_EQ(s->ids(), std::vector<uint16_t>{0});
  }
  // The reply's keys in their order; empty fields left out.
  base::Result<std::string> json = json::Encode(*r);
  ASSERT_TRUE(json);
  // The comparison stops at the value of duration_ms, which differs from run to run.
  EXPECT_TRUE(json->starts_with(
      R"({"target":"deb.example.test","ok":true,"endpoints":[{"host":"127.0.0.1","role":"primary","status":"ok","addresses":["1.2.3.4","5.6.7.8","9.9.9.9","4.4.4.4"],"duration_ms":)"))
      << *json;
  EXPECT_NE(
      json->find(
          R"({"host":"127.0.0.1","role":"fallback","status":"response","detail":"NXDOMAIN","duration_ms":)"),
      std::string::npos);
  EXPECT_EQ(json->find("node_failure"), std::string::npos);
}

// Here the server is reached in each case, so no row may blame the node. The 302 row reads
// "connection" because the client refuses to follow and returns an error, while a 503 is an
// ordinary response with a status.
TEST_F(DNSRig, ServerAnswersThatAreNoUsableAddress) {
  struct Case {
    DoHScript script;
    std::string status, detail;
  } cases[] = {
      {{.http_status = 503}, "response", "HTTP 503"},
      {{.html = true}, "response", "invalid_response"},
      {{.a = {"1.2.3.4"}, .wrong_id = true}, "response", "invalid_response"},
      {{.a = {"10.0.0.1", "127.0.0.1", "192.168.1.1"}}, "no_address", ""},
      {{.aaaa = {"2606:4700::1111"}}, "no_address", ""},
      {{.cname_only = true}, "no_address", ""},
      {{.http_status = 302}, "connection", "connection"},
      {{.rcode = 2}, "response", "SERVFAIL"},
  };
  for (const Case& c : cases) {
    primary.Script(kTarget, c.script);
    // The empty target falls back to kTarget, the name that the script answers for. Without
    // fallbacks, just the primary is asked.
    base::Result<DNSCheckResult> r = Check(Config({}, false), "", Options());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->endpoints.size(), 1u);
    EXPECT_EQ(r->endpoints[0].status, c.status) << c.detail;
    EXPECT_EQ(r->endpoints[0].detail, c.detail) << c.status;
    EXPECT_TRUE(r->endpoints[0].addresses.empty());
    EXPECT_FALSE(r->ok);
    EXPECT_TRUE(r->node_failure.empty());
  }
}

// The resolver is asked once although it is both typed and enabled as the public one. Two servers
// against two entered ones leaves none added, hence the plain "fallback" role. The target " " is
// trimmed to nothing and replaced by the options' target.
TEST_F(DNSRig, ThePublicResolverTypedByTheUserIsAFallback) {
  primary.Script(kTarget, {.a = {"1.2.3.4"}});
  base::Result<DNSCheckResult> r = Check(Config({pub.URL()}, true), " ", Options());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, kTarget);
  ASSERT_EQ(r->endpoints.size(), 2u);
  EXPECT_EQ(r->endpoints[1].role, "fallback");
}

// The empty label in "a..b" makes the query impossible to encode. The empty log shows that the
// check gave up before contacting the server.
TEST_F(DNSRig, TargetsThatCannotBeAsked) {
  base::Result<DNSCheckResult> r = Check(Config({}, false), "a..b", Options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidDNSCheckTarget()));
  EXPECT_EQ(r.error().message(), "invalid DNS check target");
  EXPECT_TRUE(primary.log().empty());
}

// Calls CheckDNS and not the rig's Check, because the refusal comes from building the Egress. The
// message must match that of Validate word for word.
TEST_F(DNSRig, ARefusedConfigurationGivesItsValidationError) {
  netconfig::Config c = Config({}, false);
  c.dns_url = "http://127.0.0.1/dns-query";
  base::Result<DNSCheckResult> r = CheckDNS(base::Context::Background(), c, Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), netconfig::Validate(c).message());
}

// A TLS port that accepts, reads the ClientHello and never answers. The
// proxy core logs a dial failure when the first connection arrives.
class StalledTLS {
 public:
  // The store is captured by reference, so it must outlive the thread. It does in this file: the
  // store belongs to the fixture, and the objects of this class are locals of the test.
  explicit StalledTLS(const eventlog::Store& store)
      : listener_(std::move(*web::Listener::Listen("127.0.0.1:0"))) {
    thread_ = std::thread([this, &store] {
      // Keeps the accepted sockets open. Dropping them would close the connections, and the client
      // would see an interruption where the test needs a timeout.
      std::vector<std::unique_ptr<web::Socket>> held;
      for (;;) {
        auto s = listener_->Accept();
        // Accept fails once the listener is closed, and that is how the thread ends.
        if (!s) return;
        (void)store.Record("warn", "proxy",
                           "tolv-dial-failure=connect/timeout hop=exit server=domain");
        held.push_back(std::move(*s));
      }
    });
  }
  // The listener is closed first, since join would otherwise wait for a thread that is still
  // blocked in Accept.
  ~StalledTLS() {
    listener_->Close();
    thread_.join();
  }
  std::string URL() const {
    return "https://127.0.0.1:" + std::to_string(listener_->port()) + "/dns-query";
  }

 private:
  std::unique_ptr<web::Listener> listener_;
  std::thread thread_;
};

TEST_F(DNSRig, EveryHandshakeStalledWithACoreDialFailure) {
  StalledTLS a(store), b(store);
  netconfig::Config c = Config({b.URL()}, false);
  c.dns_url = a.URL();
  DNSCheckOptions o = Options();
  // Each of the two servers uses up this limit in full, so a short one keeps the test quick. The
  // 300 ms expected below leaves some room for imprecise timing.
  o.server_timeout = 400ms;
  base::Result<DNSCheckResult> r = Check(c, "", o);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->endpoints.size(), 2u);
  for (const DNSEndpointCheck& e : r->endpoints) {
    EXPECT_EQ(e.status, "connection");
    EXPECT_EQ(e.detail, "timeout");
    EXPECT_GE(e.duration_ms, 300);
  }
  // The logged lines say hop=exit server=domain. The passage on the node's domain remains, but the
  // label is the general one, because the check clears the hop before wording the message.
  EXPECT_EQ(
      r->node_failure,
      "连接代理节点失败：连接代理节点超时，它的端口没有应答；节点域名已解析成功，但解析到的地址经"
      "本机网卡不可达。节点 DNS "
      "可能返回了本机无法连通的地址，常见于服务商的网关域名需由指定 DNS "
      "解析；可在“设置 → 网络与代理 → 加密 DNS → 节点域名解析”中改用能返回可达地址的 "
      "DoH（订阅自带节点 DNS "
      "时以订阅为准），或向服务商确认网关地址。本机到该节点的网络不通，或节点已下线；请检查本机网"
      "络以及该节点的地址和端口，或切换节点。加密 DNS 端点因此都无法连通，与端点本身无关。（代码 "
      "node.connect.timeout）");
  EXPECT_EQ(r->node_failure.find("最终出口"), std::string::npos);

  // One server that answers: no node failure.
  primary.Script(kTarget, {.a = {"1.2.3.4"}});
  // Swaps the roles: the answering primary comes first and the stalled server is now the fallback.
  // One outcome that does not point at the node is enough to leave node_failure empty, although
  // the log again holds a dial failure.
  c.dns = netconfig::NewDNSOptions({a.URL()}, {}, false);
  c.dns_url = primary.URL();
  r = Check(c, "", o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_TRUE(r->node_failure.empty());
}

TEST(DNSCheck, ClassifiesExchangeFailures) {
  // A deadline of 1 ns followed by a sleep of 1 ms makes sure that it has passed before the first
  // call.
  auto [expired, cancel] = base::WithTimeout(base::Context::Background(), 1ns);
  std::this_thread::sleep_for(1ms);
  const base::Context bg = base::Context::Background();
  // Both the passed deadline and the stalled handshake apply here, and the deadline must win.
  EXPECT_EQ(classifyDNSCheckConnectionError(expired, base::Error::New("x"), true), "timeout");
  EXPECT_EQ(classifyDNSCheckConnectionError(bg, base::ErrDeadlineExceeded(), false), "timeout");
  EXPECT_EQ(classifyDNSCheckConnectionError(
                bg, base::NetErr("read", "a:1", base::Error::New("t"), true), false),
            "timeout");
  // "reset" alone would be "connection"; the stalled flag is what turns it into "tls".
  EXPECT_EQ(classifyDNSCheckConnectionError(bg, base::Error::New("reset"), true), "tls");
  EXPECT_EQ(classifyDNSCheckConnectionError(bg, base::TLSRecordHeaderErr("HTTP/"), false), "tls");
  EXPECT_EQ(classifyDNSCheckConnectionError(bg, base::Wrap(base::ErrEOF(), "read"), false), "tls");
  EXPECT_EQ(classifyDNSCheckConnectionError(bg, base::Error::New("x509: unknown authority"), false),
            "tls");
  // The capitals check that the search for "handshake" ignores case.
  EXPECT_EQ(
      classifyDNSCheckConnectionError(bg, base::Error::New("remote HANDSHAKE failure"), false),
      "tls");
  EXPECT_EQ(classifyDNSCheckConnectionError(bg, base::Error::New("connection refused"), false),
            "connection");
  cancel();
}

}  // namespace
}  // namespace tolv::network::egress
