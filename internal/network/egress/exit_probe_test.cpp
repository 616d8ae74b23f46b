/*
 * Drives the exit probe end to end against a loopback TLS site reached through a fake SOCKS5
 * proxy, with a few direct checks of the small helpers. Each fixture test scripts answers by path,
 * runs Probe, and then examines the address or failure text, the marker errors, the order of
 * arrivals and the logged events. Time bounds tell whether a row started by the stagger or because
 * the one before it failed. Handlers run alongside the test body, so the scripted answers and the
 * arrivals share one mutex.
 */
#include "internal/network/egress/exit_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "internal/network/egress/dial_failure.h"
#include "internal/network/egress/test_config.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/test_certs.h"
#include "tests/fixtures/netfakes/netfakes.h"

namespace tolv::network::egress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A distinctive string, so a plain search can find it in failure texts and event lines.
constexpr const char* kPassword = "s3cretpassw0rd";

netconfig::Config ProxyConfig(const std::string& proxy_url) {
  return testing::ConfigFor(proxy_url);
}

// What one service answers.
struct Answer {
  int status = 200;
  std::string body;
  bool hang = false;
  std::chrono::milliseconds delay{0};
};

// Six echo services and a connectivity check on one TLS site behind a
// SOCKS5 proxy that wants a user and password; every name the proxy sees
// means the site's loopback address. Events go to a temporary store.
class ProbeRig : public ::testing::Test {
 protected:
  ProbeRig() { eventlog::SetDefault(store); }
  // The flag is set before the members are destroyed, so a handler that is still hanging returns
  // and the site can shut down.
  ~ProbeRig() override {
    stop = true;
    eventlog::ClearDefault();
  }

  platform::testing::TempDir dir;
  eventlog::Store store = eventlog::Store::New(dir.path() + "/logs");
  web::testing::ThrowAwayCert ca = *web::testing::MakeCA("probe CA");
  // The names cover every host the tests dial. Row 4 is reached by address, so the certificate
  // carries that address instead of an s4.test name.
  web::testing::ThrowAwayCert cert = *web::testing::MakeServerCert(
      ca, "probe",
      "DNS:s1.test,DNS:s2.test,DNS:s3.test,DNS:s5.test,DNS:s6.test,DNS:check.test,IP:198.51.100."
      "4");
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::string, Answer> answers;                            // path -> answer
  std::vector<std::pair<std::string, Clock::time_point>> arrivals;  // path, when
  // Declared after the flag, mutex and maps its handler uses, and therefore destroyed before them.
  netfakes::FakeSite site{
      {cert.cert_pem, cert.key_pem}, "127.0.0.1", [this](web::ResponseWriter& w, web::Request& r) {
        // A path without a scripted answer gets 404, which the probe treats as a failed service.
        Answer a{404, ""};
        {
          std::lock_guard lock(mu);
          arrivals.push_back({r.path, Clock::now()});
          if (auto it = answers.find(r.path); it != answers.end()) a = it->second;
        }
        // Ends when the client drops the request or the fixture is torn down; the 10ms sleep
        // limits how long either goes unnoticed.
        if (a.hang) {
          while (!stop && !r.ctx.done()) std::this_thread::sleep_for(10ms);
          // Returns without writing anything, so the query gets past the TLS handshake and then
          // waits for a response.
          return;
        }
        if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
        if (a.status == 302) w.header().Set("Location", "https://s1.test/elsewhere");
        w.WriteHeader(a.status);
        (void)w.Write(a.body);
      }};
  netfakes::FakeProxy proxy{{.kind = netfakes::FakeProxy::Kind::kSOCKS5,
                             .want_user = "tolv",
                             .want_password = kPassword}};

  std::string Endpoint(int row) const {
    const std::string port = std::to_string(site.port());
    if (row == 4) return "https://198.51.100.4:" + port + "/p4";
    return "https://s" + std::to_string(row) + ".test:" + port + "/p" + std::to_string(row);
  }
  std::vector<ExitService> Table() const {
    std::vector<ExitService> t;
    const char* names[] = {"主检测服务",      "二号 备用服务", "三号 备用服务",
                           "IP 直连检测服务", "五号 备用服务", "六号 备用服务"};
    // Only row 4 is marked as a trace service, so only its body is searched for an "ip=" line; the
    // other bodies are parsed whole.
    for (int i = 1; i <= 6; ++i)
      t.push_back({"svc" + std::to_string(i), names[i - 1], Endpoint(i), i == 4});
    return t;
  }
  // Shorter than the defaults of a 1s stagger and a 7s limit, to keep failing runs quick. The
  // trusted root is the fixture's own CA.
  ExitProbeOptions Options(std::chrono::nanoseconds stagger = 100ms) {
    ExitProbeOptions o;
    o.services = Table();
    o.connectivity_check = "https://check.test:" + std::to_string(site.port()) + "/check";
    o.stagger = stagger;
    o.query_timeout = 2s;
    o.roots_pem = ca.cert_pem;
    return o;
  }
  void Set(int row, Answer a) {
    std::lock_guard lock(mu);
    answers["/p" + std::to_string(row)] = std::move(a);
  }
  void SetAll(const Answer& a) {
    for (int i = 1; i <= 6; ++i) Set(i, a);
  }
  void Check(Answer a) {
    std::lock_guard lock(mu);
    answers["/check"] = std::move(a);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [p, t] : arrivals) out.push_back(p);
    return out;
  }
  // Gives the first arrival on the path, or nothing if it was never asked, which tests use to show
  // that a row did not start.
  std::optional<Clock::time_point> ArrivalOf(const std::string& path) {
    std::lock_guard lock(mu);
    for (auto& [p, t] : arrivals)
      if (p == path) return t;
    return std::nullopt;
  }
  base::Result<std::string> Probe(ExitProbeOptions o,
                                  const base::Context& ctx = base::Context::Background()) {
    return ProbeExitIP(ctx, ProxyConfig(proxy.URL(std::string("tolv:") + kPassword)), std::move(o));
  }
  std::vector<eventlog::Event> ProbeEvents() {
    // The store is new for each test, so an hour back takes in every event of the run.
    auto events = store.EventsSince(std::chrono::system_clock::now() - 1h, "exit-probe");
    EXPECT_TRUE(events);
    return events ? *events : std::vector<eventlog::Event>{};
  }
  // A client through the egress of the rig's proxy, redirects refused.
  std::shared_ptr<web::Client> QueryClient() {
    auto egress = *Egress::New(ProxyConfig(proxy.URL(std::string("tolv:") + kPassword)));
    return std::make_shared<web::Client>(
        web::ClientOptions{.transport = std::make_shared<web::Transport>(web::TransportOptions{
                               .dialer = egress->Dialer(), .tls = {.root_cas_pem = ca.cert_pem}}),
                           .check_redirect = web::RefuseRedirects(ErrProbeRedirectRefused())});
  }
  // No failure text and no event line holds the proxy's password.
  void ExpectNoPassword(const base::Result<std::string>& r) {
    if (!r) {
      EXPECT_EQ(r.error().message().find(kPassword), std::string::npos);
    }
    for (const eventlog::Event& e : ProbeEvents())
      EXPECT_EQ(e.message.find(kPassword), std::string::npos) << e.message;
  }
};

TEST_F(ProbeRig, APrimaryThatAnswersIsTheOnlyQuery) {
  // The space and newline around the address check that a plain body is trimmed before it is
  // parsed.
  Set(1, {200, " 203.0.113.5\n"});
  base::Result<std::string> ip = Probe(Options(1s));
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, "203.0.113.5");
  EXPECT_EQ(Asked(), std::vector<std::string>{"/p1"});
  EXPECT_EQ(proxy.connections(), 1);
  ASSERT_FALSE(proxy.seen().empty());
  // The proxy was given the host name and not an address, so the name was left for the proxy to
  // resolve.
  EXPECT_EQ(proxy.seen()[0].target, "s1.test:" + std::to_string(site.port()));
}

TEST_F(ProbeRig, AHangingPrimaryLetsTheSecondStartAfterTheStagger) {
  Set(1, {.hang = true});
  Set(2, {200, "198.51.100.20"});
  const Clock::time_point start = Clock::now();
  base::Result<std::string> ip = Probe(Options(1s));
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, "198.51.100.20");
  std::optional<Clock::time_point> second = ArrivalOf("/p2");
  ASSERT_TRUE(second);
  // The second row is due after 1s; 900ms leaves some slack for the clocks. The third would be due
  // at about 2s, and the second row's answer ends the race before that.
  EXPECT_GE(*second - start, 900ms);
  EXPECT_EQ(ArrivalOf("/p3"), std::nullopt);
}

TEST_F(ProbeRig, FailedRowsStartTheNextAtOnceAndATraceAnswerCounts) {
  for (int i = 1; i <= 3; ++i) Set(i, {500, "no"});
  Set(4, {200, "fl=1\nip=198.51.100.9\r\nts=1"});
  const Clock::time_point start = Clock::now();
  // With a 5s stagger, finishing in under 4s is possible only if each failure starts the next row
  // at once.
  base::Result<std::string> ip = Probe(Options(5s));
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, "198.51.100.9");
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"/p1", "/p2", "/p3", "/p4"}));
  // One warn line per failed service, in the documented shape.
  std::vector<eventlog::Event> events = ProbeEvents();
  // Three events for four queries: the row that answers is not logged.
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].level, "warn");
    EXPECT_TRUE(events[i].message.starts_with("service=svc" + std::to_string(i + 1) +
                                              " stage=response dial_ms="))
        << events[i].message;
    EXPECT_NE(events[i].message.find(" tls_ms="), std::string::npos);
    EXPECT_NE(events[i].message.find(" ttfb_ms="), std::string::npos);
    EXPECT_NE(events[i].message.find(" duration_ms="), std::string::npos);
    EXPECT_TRUE(
        events[i].message.ends_with("error=查询出口 IP 失败：检测服务返回 HTTP "
                                    "500。请检查所选代理，稍后重新检测；外网保持关闭。 "
                                    "cause=<nil>"))
        << events[i].message;
  }
  ExpectNoPassword(ip);
}

TEST_F(ProbeRig, AnswersThatAreNoPublicIPv4FailEveryRow) {
  // Row 4 reads its body as a trace, so a bare address without "ip=" gives nothing there. Row 5 is
  // a plain service, so its two "ip=" lines are parsed as one malformed address.
  const char* bad[] = {
      "10.1.2.3", "2001:db8::1", "::ffff:203.0.113.7", "10.1.2.3", "ip=1.2.3.4\nip=1.2.3.5",
      "127.0.0.1"};
  for (int i = 1; i <= 6; ++i) Set(i, {200, bad[i - 1]});
  base::Result<std::string> ip = Probe(Options(50ms));
  ASSERT_FALSE(ip);
  const std::string bad_text = "出口检测结果不是有效公网 IPv4 地址";
  // The failures appear in table order, joined by "；", under the text for causes that do not all
  // agree.
  EXPECT_EQ(ip.error().message(), "通过所选代理查询出口 IP 失败：主检测服务：" + bad_text +
                                      "；二号 备用服务：" + bad_text + "；三号 备用服务：" +
                                      bad_text + "；IP 直连检测服务：" + bad_text +
                                      "；五号 备用服务：" + bad_text + "；六号 备用服务：" +
                                      bad_text + "。未能确认出口时，外网保持关闭。");
  // None of these failures is a time-out, so trying again is not suggested.
  EXPECT_FALSE(ExitProbeTransient(ip.error()));
  ExpectNoPassword(ip);
}

TEST_F(ProbeRig, BodiesUpTo4096BytesAreRead) {
  std::string exact = "203.0.113.9";
  // The address takes 11 characters and 4085 spaces fill the body up to the limit; trimming
  // removes them again.
  exact.resize(4096, ' ');
  Set(1, {200, exact});
  base::Result<std::string> ip = Probe(Options(50ms));
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, "203.0.113.9");

  Set(1, {200, exact + " "});
  // Asks the one service directly, because a full probe would go on to the other rows and bury
  // this message in the combined list.
  ExitQuery big = queryExitIPServiceTimed(base::Context::Background(), *QueryClient(),
                                          {"svc1", "主检测服务", Endpoint(1), false});
  ASSERT_TRUE(big.err);
  EXPECT_EQ(big.err.message(),
            "查询出口 IP 失败：检测服务没有返回有效的 IP "
            "记录。请更换可用节点或稍后重新检测；外网保持关闭。");
}

TEST_F(ProbeRig, AllTimingOutWithAReachableCheckBlamesBlockedServices) {
  // The handshakes succeed and only the responses are missing, so the failures are time-outs
  // outside TLS and the title stays the sampling one.
  SetAll({.hang = true});
  Check({204, ""});
  ExitProbeOptions o = Options(50ms);
  // Rows start 50ms apart, so the last begins at about 250ms and gives up near 950ms; the
  // connectivity check runs after that.
  o.query_timeout = 700ms;
  base::Result<std::string> ip = Probe(o);
  ASSERT_FALSE(ip);
  const std::string& m = ip.error().message();
  EXPECT_TRUE(m.starts_with("实时出口采样超时失败：主检测服务：")) << m;
  EXPECT_TRUE(m.ends_with(
      "。所选代理可以访问连通性检查地址，但出口 IP "
      "检测服务均无响应，可能被节点出口按域名屏蔽；请更换节点，或请代理服务商放行 "
      "s1.test、s2.test、s3.test、198.51.100.4、s5.test 或 s6.test 中的任一地址；外网保持关闭。"))
      << m;
  EXPECT_TRUE(base::Is(ip.error(), ErrExitProbeServicesBlocked()));
  // Both markers must be found: the blocked-services one is added to the time-out cause and does
  // not replace it.
  EXPECT_TRUE(base::Is(ip.error(), ErrExitProbeTimedOut()));
  EXPECT_TRUE(ExitProbeTransient(ip.error()));
  // The check's own line is logged too.
  bool reachability = false;
  for (const eventlog::Event& e : ProbeEvents())
    if (e.message.starts_with("service=reachability ") && e.message.ends_with(" status=204"))
      reachability = true;
  EXPECT_TRUE(reachability);
  ExpectNoPassword(ip);
}

TEST_F(ProbeRig, ACheckThatTimesOutTooSaysTheNodeMayBeUnreachable) {
  SetAll({.hang = true});
  Check({.hang = true});
  ExitProbeOptions o = Options(20ms);
  // The limit also applies to the connectivity check, which hangs as well and so ends in its own
  // time-out.
  o.query_timeout = 500ms;
  base::Result<std::string> ip = Probe(o);
  ASSERT_FALSE(ip);
  EXPECT_TRUE(ip.error().message().starts_with("实时出口采样超时失败：")) << ip.error().message();
  EXPECT_NE(
      ip.error().message().find("。通过所选代理访问连通性检查地址同样超时，节点可能无法连通；"),
      std::string::npos);
  // A check that got no answer is no evidence that the services are blocked, so that marker must
  // be absent while the failure stays transient.
  EXPECT_FALSE(base::Is(ip.error(), ErrExitProbeServicesBlocked()));
  EXPECT_TRUE(ExitProbeTransient(ip.error()));
}

// A plain HTTP server on the port every service is reached at.
class PlainHTTPServer {
 public:
  PlainHTTPServer() : listener_(std::move(*web::Listener::Listen("127.0.0.1:0"))) {
    // Reads once from each connection, which takes in the start of the client's handshake, and
    // answers it in clear text. The loop ends when Accept fails.
    thread_ = std::thread([this] {
      for (;;) {
        auto s = listener_->Accept();
        if (!s) return;
        char buf[4096];
        (void)(*s)->Read(buf, sizeof buf);
        (void)(*s)->Write(
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        (*s)->ShutdownWrite();
      }
    });
  }
  ~PlainHTTPServer() {
    // Closing the listener makes the blocked Accept fail; joining first would wait for ever.
    listener_->Close();
    thread_.join();
  }
  int port() const { return listener_->port(); }

 private:
  std::unique_ptr<web::Listener> listener_;
  std::thread thread_;
};

TEST_F(ProbeRig, PlainHTTPOnTheTLSPortEverywhere) {
  PlainHTTPServer plain;
  ExitProbeOptions o = Options(20ms);
  for (ExitService& s : o.services) {
    // Keeps each host and changes only the port. The proxy maps every name to loopback, so all six
    // rows arrive at the plain server.
    url::URL u = *url::Parse(s.endpoint);
    s.endpoint = "https://" + u.host + ":" + std::to_string(plain.port()) + "/";
  }
  base::Result<std::string> ip = Probe(o);
  ASSERT_FALSE(ip);
  EXPECT_TRUE(ip.error().message().starts_with("通过所选代理建立 TLS 连接失败：主检测服务："))
      << ip.error().message();
  EXPECT_TRUE(
      ip.error().message().ends_with("。节点没有按代理协议转发请求，而是直接返回了网页响应，常见于"
                                     "节点的密码、协议、端口或传输设置与服"
                                     "务端不一致，或代理核心与该节点不兼容；请核对节点配置后重新导"
                                     "入并应用，或切换代理节点；外网保持关"
                                     "闭。"));
  EXPECT_TRUE(base::Is(ip.error(), ErrTLSHandshakeFailed()));
  // The answer came promptly and was of the wrong kind, so the failure must not look like one that
  // may pass.
  EXPECT_FALSE(ExitProbeTransient(ip.error()));
}

TEST_F(ProbeRig, ACallerCancelEndsTheProbe) {
  SetAll({.hang = true});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels at 300ms, while the 100ms stagger has several rows hanging.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  const Clock::time_point start = Clock::now();
  base::Result<std::string> ip = Probe(Options(100ms), ctx);
  // Joined before the assertion, since a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  canceller.join();
  ASSERT_FALSE(ip);
  // Each query could hang for 2s, so a shorter run shows that the cancellation reached them.
  EXPECT_LT(Clock::now() - start, 2s);
  // The text names no service: once the caller has given up, the collected failures are not
  // reported.
  EXPECT_EQ(ip.error().message(), "通过所选代理查询出口 IP失败：操作已取消。外网保持关闭。");
  EXPECT_TRUE(base::Is(ip.error(), base::ErrCanceled()));

  // A caller's deadline is told apart from a cancel, and is not transient.
  auto [limited, release] = base::WithTimeout(base::Context::Background(), 300ms);
  ip = Probe(Options(100ms), limited);
  release();
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().message(), "通过所选代理查询出口 IP失败：等待响应超时。外网保持关闭。");
  EXPECT_TRUE(base::Is(ip.error(), base::ErrDeadlineExceeded()));
  // The deadline error alone is not enough; ExitProbeTransient looks for the probe's own time-out
  // marker, which a caller's deadline never adds.
  EXPECT_FALSE(ExitProbeTransient(ip.error()));
}

TEST_F(ProbeRig, ARedirectIsATransportFailure) {
  SetAll({302, ""});
  base::Result<std::string> ip = Probe(Options(20ms));
  ASSERT_FALSE(ip);
  EXPECT_FALSE(ExitProbeTransient(ip.error()));
  ExitQuery q = queryExitIPServiceTimed(base::Context::Background(), *QueryClient(),
                                        {"svc1", "主检测服务", Endpoint(1), false});
  // The combined text for mixed causes carries no redirect marker, so the marker is checked on a
  // single query.
  EXPECT_TRUE(base::Is(q.err, ErrProbeRedirectRefused())) << q.err.message();
  // The redirect was received over a finished TLS session, so the blame falls on the response
  // stage and not on the proxy.
  EXPECT_EQ(q.timing.stage, "response");
}

TEST_F(ProbeRig, AProxyThatRefusesFailsAsAProxyError) {
  ExitProbeOptions o = Options(1s);
  // A closed port: every query fails at once on the proxy connect.
  int closed_port = 0;
  {
    // The listener takes a free port and gives it up at the end of this block, which leaves a port
    // that refuses connections.
    auto l = web::Listener::Listen("127.0.0.1:0");
    closed_port = (*l)->port();
  }
  const Clock::time_point start = Clock::now();
  base::Result<std::string> ip =
      ProbeExitIP(base::Context::Background(),
                  ProxyConfig("socks5://tolv:" + std::string(kPassword) +
                              "@127.0.0.1:" + std::to_string(closed_port)),
                  o);
  ASSERT_FALSE(ip);
  // The stagger is 1s and there are six rows, so ending within 900ms shows that each refusal
  // started the next row at once.
  EXPECT_LT(Clock::now() - start, 900ms);
  EXPECT_TRUE(
      ip.error().message().starts_with("代理连接失败失败：主检测服务：连接指定 SOCKS5 代理失败："))
      << ip.error().message();
  EXPECT_TRUE(base::Is(ip.error(), ErrProxyConnectFailed()));
  for (const eventlog::Event& e : ProbeEvents())
    EXPECT_TRUE(e.message.find("stage=proxy_connect") != std::string::npos) << e.message;
  ExpectNoPassword(ip);
}

TEST_F(ProbeRig, ACoreDialFailureExplainsInterruptedTLS) {
  // Every service cuts the TLS handshake short (a peer that closes at once)
  // while the core logged why.
  ExitProbeOptions o = Options(20ms);
  auto l = web::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::unique_ptr<web::Listener> listener = std::move(*l);
  std::thread accept([&listener, this] {
    for (;;) {
      auto s = listener->Accept();
      if (!s) return;
      // The core logs its failure while the probe runs.
      (void)store.Record("warn", "proxy", "tolv-dial-failure=handshake/closed hop=exit");
      char buf[512];
      (void)(*s)->Read(buf, sizeof buf);
      // Closing after the client's first bytes, with no reply, makes the handshake end early and
      // not time out.
      s->reset();
    }
  });
  for (ExitService& s : o.services) {
    url::URL u = *url::Parse(s.endpoint);
    s.endpoint = "https://" + u.host + ":" + std::to_string(listener->port()) + "/";
  }
  base::Result<std::string> ip = Probe(o);
  // Closing ends the accept loop and lets the thread be joined; both come before the assertions so
  // that a failing one cannot leave the thread running.
  listener->Close();
  accept.join();
  ASSERT_FALSE(ip);
  // ProbeExitIP marks the selected route, so the hop is kept.
  EXPECT_TRUE(ip.error().message().starts_with(
      "与代理节点握手失败：代理链中的最终出口节点在握手完成前关闭了连接，隧道未建立；主检测服务："))
      << ip.error().message();
  EXPECT_EQ(usererror::Code(ip.error()), "node.handshake.closed");
  // The core reported a closed handshake and not a time-out, so the explained failure is
  // permanent.
  EXPECT_FALSE(ExitProbeTransient(ip.error()));
}

TEST(ExitProbe, TraceIP) {
  // The cases cover a CRLF ending, spaces around the value, two identical "ip=" lines, which still
  // give nothing, and "xip=", which shows that the key must begin the line.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"fl=1\nip=203.0.113.9\r\nts=1", "203.0.113.9"},
      {"ip= 203.0.113.9 \n", "203.0.113.9"},
      {"ip=1.2.3.4\nip=1.2.3.4", ""},
      {"fl=1\nts=2", ""},
      {"", ""},
      {"xip=1.2.3.4", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(traceIP(c.text), c.want) << c.text;
}

TEST(ExitProbe, TransientMarkers) {
  // The markers must be recognised through a wrapper and inside a join, since probe failures carry
  // them in both ways.
  EXPECT_TRUE(ExitProbeTransient(base::Wrap(ErrExitProbeTimedOut(), "x")));
  EXPECT_TRUE(
      ExitProbeTransient(base::Join({ErrNodeDialAndAllTimedOut(), base::ErrDeadlineExceeded()})));
  EXPECT_FALSE(ExitProbeTransient(ErrTLSHandshakeFailed()));
  // An empty error stands for no failure and must not count as transient.
  EXPECT_FALSE(ExitProbeTransient({}));
  EXPECT_EQ(ErrExitProbeServicesBlocked().message(),
            "exit probe services blocked by the proxy exit");
}

TEST(ExitProbe, AnInvalidConfigurationIsRefusedBeforeAnyDial) {
  netconfig::Config c = ProxyConfig("ftp://127.0.0.1:1");
  base::Result<std::string> ip = ProbeExitIP(base::Context::Background(), c);
  ASSERT_FALSE(ip);
  // The text equals that of Validate, so the configuration error reaches the caller without a
  // probe title or a list of services around it.
  EXPECT_EQ(ip.error().message(), netconfig::Validate(c).message());
}

}  // namespace
}  // namespace tolv::network::egress
