#include "internal/network/safety/observations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/foundation/base/exit_error.h"
#include "internal/network/safety/test_util.h"

namespace tolv::network::safety {
namespace {

using test_util::FakeHost;
using namespace std::chrono_literals;

// A finished command's failure with its exit code.
class ExitCode : public base::ExitStatusError {
 public:
  explicit ExitCode(int code) : code_(code) {}
  std::string message() const override { return "exit status " + std::to_string(code_); }
  int exit_code() const override { return code_; }

 private:
  int code_;
};
base::Error Exited(int code) { return base::Error(std::make_shared<ExitCode>(code)); }

TEST(GuestProbeErrorTest, Classification) {
  auto [expired, cancel_expired] =
      base::WithDeadline(base::Context::Background(), base::Clock::now() - 1s);
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const base::Context live = base::Context::Background();
  const base::Error limit = base::Error::New("guest control response exceeded its limit");
  struct Case {
    const base::Context* ctx;
    base::Error err;
    std::string kind;
    int exit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {&live, Exited(255), "transport", 255, "客机检测未返回完整结果：检测通道的 SSH 连接中断，退出码 255"},
      {&live, Exited(2), "exit", 2, "客机检测未返回完整结果：检测程序退出码 2"},
      {&expired, Exited(2), "timeout", 2, "客机检测未返回完整结果：等待检测结果超时"},
      {&live, base::ErrDeadlineExceeded(), "timeout", -1, "客机检测未返回完整结果：等待检测结果超时"},
      {&cancelled, Exited(255), "cancelled", 255, "客机检测未返回完整结果：检测已取消"},
      {&live, limit, "other", -1,
       "客机检测未返回完整结果：guest control response exceeded its limit"},
  };
  for (const Case& c : cases) {
    base::Error e = ClassifyGuestProbeError(*c.ctx, c.err);
    const auto* g = base::As<GuestProbeError>(e);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->kind(), c.kind) << c.text;
    EXPECT_EQ(g->exit(), c.exit) << c.text;
    EXPECT_EQ(e.message(), c.text);
    EXPECT_TRUE(base::Is(e, c.err)) << "unwraps to its cause";
  }
  cancel_expired();
}

TEST(ObserveGuestTest, TheProgramRunsThroughTheGuestControlSession) {
  FakeHost host;
  host.env = {"TZ=UTC", "LANG=C.UTF-8"};
  ProbeInput in;
  in.stage = "environment";
  in.timezone = "Asia/Tokyo";
  in.locale = "C.UTF-8";
  base::Result<GuestObservation> obs = ObserveGuest(host, base::Context::Background(), in);
  ASSERT_TRUE(obs) << obs.error().message();
  EXPECT_EQ(obs->tz, "UTC");
  EXPECT_EQ(obs->lang, "C.UTF-8");
  EXPECT_EQ(obs->locale_expected, "C.UTF-8");
  EXPECT_EQ(obs->locale_loadable, true);
  EXPECT_EQ(obs->utc_offset_expected, 9 * 3600);
  EXPECT_EQ(obs->utc_offset_actual, 0);
  EXPECT_FALSE(obs->link_local_connected) << "a boundary key on another stage";
  ASSERT_EQ(host.sources.size(), 1u);
  EXPECT_EQ(host.sources[0], "safety-probe");
  EXPECT_TRUE(host.scripts[0].starts_with("exec bash -lc '")) << host.scripts[0].substr(0, 40);
}

TEST(ObserveGuestTest, FailuresAndBadOutput) {
  FakeHost host;
  host.replies.push_back(base::Fail(Exited(255)));
  host.replies.push_back(std::string("not json\n"));
  host.replies.push_back(std::string("[1,2]"));
  ProbeInput in;
  in.stage = "boundary";
  base::Result<GuestObservation> failed = ObserveGuest(host, base::Context::Background(), in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "客机检测未返回完整结果：检测通道的 SSH 连接中断，退出码 255");
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_TRUE(host.events[0].starts_with(
      "warn safety-probe stage=boundary failure=transport exit=255 elapsed_ms="))
      << host.events[0];
  for (int i = 0; i < 2; ++i) {
    base::Result<GuestObservation> bad = ObserveGuest(host, base::Context::Background(), in);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), kBadProbeOutput);
  }
  // The service's own runner takes the command instead of the session.
  std::string seen;
  host.own = [&](const base::Context&, const std::string& command) -> base::Result<std::string> {
    seen = command;
    return std::string(R"({"tz":"Asia/Tokyo","shared_file":true,"unknown":1})");
  };
  const size_t scripts = host.scripts.size();
  base::Result<GuestObservation> own = ObserveGuest(host, base::Context::Background(), in);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->tz, "Asia/Tokyo");
  EXPECT_TRUE(own->shared_file);
  EXPECT_EQ(host.scripts.size(), scripts);
  EXPECT_TRUE(seen.starts_with("exec bash -lc ")) << seen.substr(0, 40);
}

TEST(BrowserAuditTest, RequestReplyAndRedactedFailures) {
  FakeHost host;
  host.audit_reply = std::string(
      R"({"timezone":"Asia/Tokyo","expected_timezone":"Asia/Tokyo","language":"en-US",)"
      R"("platform":"Linux x86_64","network":{"status":200,"ip":"192.0.2.10"},"extra":1})");
  BrowserAudit a = ObserveBrowser(host, base::Context::Background(), true, "Asia/Tokyo");
  EXPECT_FALSE(a.err) << a.err.message();
  EXPECT_EQ(host.audits.back(), R"({"network":true,"timezone":"Asia/Tokyo"})");
  EXPECT_EQ(a.observation.platform, "Linux x86_64");
  EXPECT_EQ(a.observation.network.ip, "192.0.2.10");
  (void)ObserveBrowser(host, base::Context::Background(), false, "UTC");
  EXPECT_EQ(host.audits.back(), R"({"network":false,"timezone":"UTC"})");

  host.audit_reply = base::Fail("dial tcp controller.internal.corp.example:9222: connection refused");
  a = ObserveBrowser(host, base::Context::Background(), true, "UTC");
  ASSERT_TRUE(a.err);
  EXPECT_TRUE(a.err.message().starts_with("浏览器检测未返回完整结果：")) << a.err.message();
  EXPECT_EQ(a.err.message().find("controller.internal"), std::string::npos) << a.err.message();
  host.audit_reply = std::string(R"({"timezone":5})");
  a = ObserveBrowser(host, base::Context::Background(), true, "UTC");
  EXPECT_EQ(a.err.message(),
            "浏览器检测未返回完整结果：浏览器返回的检测结果格式无效，请更新或重启环境");
}

TEST(ExitSampleTest, RetryableSamplesAndDetails) {
  struct Case {
    NetworkObservation sample;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {{503, "", "", "", true}, true},
      {{503, "", "", "timeout", false}, false},  // retryable decides when present
      {{503, "", "", "timeout", std::nullopt}, true},
      {{503, "", "", "tls_timeout", std::nullopt}, true},
      {{503, "", "", "proxy_connect", std::nullopt}, false},
      {{503, "192.0.2.10", "", "timeout", true}, false},
      {{502, "", "", "timeout", true}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RetryableExitSample(c.sample), c.retryable) << c.sample.status << c.sample.reason;

  struct Detail {
    int64_t status;
    std::string error, reason, text;
  };
  const std::vector<Detail> details = {
      {503, "", "timeout", "内部检测超时"},
      {503, "", "proxy_bind", "内部检测未能经本机网卡发出连接"},
      {503, "", "tls_timeout", "内部检测 TLS 握手超时"},
      {503, "", "probe_failed", "内部检测未能经代理取得出口"},
      {503, "", "reality_auth", "内部检测代理节点 REALITY 认证失败"},
      {503, "", "proxy_connect", "内部检测代理连接失败"},
      {503, "", "proxy_resolve", "内部检测未能解析代理节点地址"},
      {503, "", "tls_handshake", "内部检测 TLS 握手失败"},
      {503, "", "interface_dial", "内部检测本机网卡无法连接代理节点"},
      {503, "", "proxy_handshake", "内部检测与代理节点握手失败"},
      {502, "", "node.connect.timeout", "连接代理节点超时"},
      {0, "", "node.handshake.timeout", "与代理节点握手超时"},
      {503, "proxy_unavailable", "other", "内部检测未能经代理取得出口"},
      {502, "proxy_unavailable", "other", ""},
      {503, "", "other", ""},
  };
  for (const Detail& d : details)
    EXPECT_EQ(DiagnosticFailureDetail(d.status, d.error, d.reason), d.text) << d.reason;
}

TEST(ExitSampleTest, RetryFitsTheTimeLeft) {
  EXPECT_TRUE(ExitRetryFits(base::Context::Background(), kExitRetryNeed));
  auto [seventeen, c1] = base::WithTimeout(base::Context::Background(), 17s + 200ms);
  EXPECT_TRUE(ExitRetryFits(seventeen, kExitRetryNeed));
  auto [short_ctx, c2] = base::WithTimeout(base::Context::Background(), 16500ms);
  EXPECT_FALSE(ExitRetryFits(short_ctx, kExitRetryNeed));
  auto [ended, c3] = base::WithCancel(base::Context::Background());
  c3();
  EXPECT_FALSE(ExitRetryFits(ended, kExitRetryNeed));
  c1();
  c2();
}

TEST(ExitSampleTest, TheWaitEndsWithItsContext) {
  FakeHost host;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const auto t = std::chrono::steady_clock::now();
  base::Error e = WaitExitRetry(host, ctx, "browser", {503, "", "", "timeout", true});
  EXPECT_TRUE(base::Is(e, base::ErrCanceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - t, 900ms);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0], "warn safety-probe stage=browser retry=1 status=503 detail=内部检测超时");
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0], "出口检测暂时超时，正在重试一次；外网保持关闭…");
}

// The terminal observation against scripted probe replies and gate reads.
class TerminalObservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_.mode = "checking";
    baseline_.run_id = "run-1";
    baseline_.epoch = 4;
    baseline_.check_id = "check-1";
    baseline_.counters.probe_tcp = 10;
    baseline_.counters.probe_dns = 20;
  }
  GateStatusReader Reader() {
    return [this](const base::Context&) -> base::Result<gate::GateStatus> {
      if (reads_.empty()) return base::Fail("no status");
      gate::GateStatus s = reads_.front();
      reads_.erase(reads_.begin());
      return s;
    };
  }
  gate::GateStatus Counted(uint64_t tcp, uint64_t dns) {
    gate::GateStatus s = baseline_;
    s.counters.probe_tcp = tcp;
    s.counters.probe_dns = dns;
    return s;
  }
  FakeHost host_;
  gate::GateStatus baseline_;
  std::vector<gate::GateStatus> reads_;
};

TEST_F(TerminalObservationTest, BothRequestsCounted) {
  host_.replies.push_back(std::string(
      R"({"egress":{"status":200,"ip":"192.0.2.10"},"dns":{"status":200,"ip":""}})"));
  reads_ = {Counted(11, 21)};
  base::Result<TerminalNetworkSample> s =
      TerminalNetworkObservation(host_, base::Context::Background(), Reader(), baseline_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->egress_counted);
  EXPECT_TRUE(s->dns_counted);
  EXPECT_EQ(s->observation.egress.ip, "192.0.2.10");
  ASSERT_EQ(host_.events.size(), 1u);
  EXPECT_TRUE(host_.events[0].starts_with("info safety-probe stage=network error=<nil> "
                                          "status_error=<nil> observation={"))
      << host_.events[0];
  EXPECT_NE(host_.events[0].find("ProbeTCP:11 ProbeDNS:21"), std::string::npos);
}

TEST_F(TerminalObservationTest, UncountedRequestsAndALapsedCheck) {
  host_.replies.push_back(std::string(
      R"({"egress":{"status":200,"ip":"192.0.2.10"},"dns":{"status":200,"ip":""}})"));
  reads_ = {Counted(10, 20)};
  base::Result<TerminalNetworkSample> s =
      TerminalNetworkObservation(host_, base::Context::Background(), Reader(), baseline_);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->egress_counted);
  EXPECT_FALSE(s->dns_counted);
  EXPECT_EQ(DNSFailureEvidence(*s), "收到 DNS 响应，环境网络层缺少本次请求的计数");

  // A new epoch, another check id, a fault or another mode between the
  // probe and the read: the check no longer holds the gate.
  std::vector<gate::GateStatus> lapsed(4, Counted(11, 21));
  lapsed[0].epoch = 5;
  lapsed[1].check_id = "check-2";
  lapsed[2].fault = true;
  lapsed[3].mode = "open";
  for (const gate::GateStatus& l : lapsed) {
    host_.replies.push_back(std::string(R"({"egress":{"status":200,"ip":"192.0.2.10"}})"));
    reads_ = {l};
    s = TerminalNetworkObservation(host_, base::Context::Background(), Reader(), baseline_);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), gate::ErrGateObservationStale()));
    EXPECT_EQ(s.error().message(), "联网检测所属的授权已失效");
  }
  // A read failure ends it with that error.
  host_.replies.push_back(std::string("{}"));
  reads_.clear();
  s = TerminalNetworkObservation(host_, base::Context::Background(), Reader(), baseline_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no status");
}

TEST_F(TerminalObservationTest, ATimedOutExitIsTriedOnceMoreWhenTimeIsLeft) {
  const std::string first =
      R"({"egress":{"status":503,"ip":"","reason":"timeout","retryable":true},"dns":{"status":200,"ip":""}})";
  const std::string second = R"({"egress":{"status":200,"ip":"192.0.2.10"},"dns":{"status":0,"ip":""}})";
  host_.replies = {std::string(first), std::string(second)};
  reads_ = {Counted(11, 21), Counted(12, 21)};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::Result<TerminalNetworkSample> s = TerminalNetworkObservation(host_, ctx, Reader(), baseline_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(host_.scripts.size(), 2u);
  EXPECT_EQ(s->observation.egress.ip, "192.0.2.10") << "the egress part of the second pass";
  EXPECT_TRUE(s->egress_counted) << "counted against the status after the first pass";
  EXPECT_EQ(s->observation.dns.status, 200) << "the DNS part of the first pass";
  EXPECT_TRUE(s->dns_counted);
  EXPECT_EQ(host_.messages, std::vector<std::string>{"出口检测暂时超时，正在重试一次；外网保持关闭…"});
  cancel();

  // With 16.5 s left there is no second pass.
  host_.scripts.clear();
  host_.replies = {std::string(first)};
  reads_ = {Counted(11, 21)};
  auto [tight, cancel_tight] = base::WithTimeout(base::Context::Background(), 16500ms);
  s = TerminalNetworkObservation(host_, tight, Reader(), baseline_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(host_.scripts.size(), 1u);
  EXPECT_EQ(s->observation.egress.status, 503);
  cancel_tight();
}

TEST(DNSFailureEvidenceTest, ByStatusAndCounts) {
  struct Case {
    bool dns_error, egress_counted, dns_counted;
    int64_t status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {true, true, true, 200, "环境终端未返回完整的 DNS 检查记录"},
      {false, false, false, 0, "DNS 检测通道没有返回响应"},
      {false, true, true, 200, "终端已取得出口 IP。公共 DNS 直连拒绝或环境解析器的检查记录不完整"},
      {false, false, false, 200, "收到 DNS 响应，环境网络层缺少本次请求的计数"},
      {false, true, false, 503, "终端已取得出口 IP。固定 DNS 查询未能经所选代理和加密 DNS 服务取得有效响应"},
      {false, true, false, 502, "终端已取得出口 IP。DNS 检测通道返回 HTTP 502"},
      {false, false, false, 404, "DNS 检测通道返回 HTTP 404"},
  };
  for (const Case& c : cases) {
    TerminalNetworkSample s;
    if (c.dns_error) s.dns_error = base::Error::New("probe failed");
    s.egress_counted = c.egress_counted;
    s.dns_counted = c.dns_counted;
    s.observation.dns.status = c.status;
    EXPECT_EQ(DNSFailureEvidence(s), c.text);
  }
}

}  // namespace
}  // namespace tolv::network::safety
