#include "internal/network/safety/exit_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/network/safety/test_util.h"

namespace tolv::network::safety {
namespace {

using test_util::FakeHost;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class LocationCacheTest : public ::testing::Test {
 protected:
  LocationCacheTest() : cache_([this] { return now_; }) {
    host_.located = Located("JP", now_);
  }
  static guest::environment::Location Located(const std::string& cc, Clock::time_point at) {
    guest::environment::Location l;
    l.country_code = cc;
    l.checked_at = base::FormatRFC3339Nano(at);
    return l;
  }
  base::Result<guest::environment::Location> Get(const std::string& ip) {
    return cache_.LocationForIP(host_, base::Context::Background(), ip, guest::environment::Config{});
  }
  Clock::time_point now_ = Clock::now();
  FakeHost host_;
  LocationCache cache_;
};

TEST_F(LocationCacheTest, FreshForAnHourAndOnlyWithACountry) {
  ASSERT_TRUE(Get("192.0.2.10"));
  EXPECT_EQ(host_.lookups.size(), 1u);
  now_ += 59min;
  ASSERT_TRUE(Get("192.0.2.10"));
  EXPECT_EQ(host_.lookups.size(), 1u) << "59 minutes old: reused";
  now_ += 1min;
  ASSERT_TRUE(Get("192.0.2.10"));
  EXPECT_EQ(host_.lookups.size(), 2u) << "60 minutes old: looked up again";
  // An entry without a country code is looked up again.
  host_.located = Located("", now_);
  ASSERT_TRUE(Get("192.0.2.11"));
  ASSERT_TRUE(Get("192.0.2.11"));
  EXPECT_EQ(host_.lookups.size(), 4u);
  // A failed lookup is returned and not cached.
  host_.located = base::Fail("geolocation down");
  base::Result<guest::environment::Location> failed = Get("192.0.2.12");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "geolocation down");
  EXPECT_EQ(cache_.size(), 2u);
  // The preference asks for the extended service list.
  host_.ipinfo_fallback = true;
  host_.located = Located("JP", now_);
  ASSERT_TRUE(Get("192.0.2.13"));
  EXPECT_EQ(host_.lookups.back(), "192.0.2.13 extended");
}

TEST_F(LocationCacheTest, TheCurrentLocationServesForItsAddress) {
  guest::environment::Location current = Located("US", now_);
  current.ip = "198.51.100.7";
  current.city = "Ashburn";
  host_.current = current;
  base::Result<guest::environment::Location> l = Get("198.51.100.7");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->city, "Ashburn");
  EXPECT_TRUE(host_.lookups.empty());
  ASSERT_TRUE(Get("198.51.100.8"));
  EXPECT_EQ(host_.lookups.size(), 1u);
}

TEST_F(LocationCacheTest, AFullTableDropsOldEntriesFirstThenAnyOne) {
  for (int i = 0; i < 64; ++i) {
    host_.located = Located("JP", i < 10 ? now_ - 2h : now_);
    cache_.Store("192.0.2." + std::to_string(i), *host_.located);
  }
  ASSERT_EQ(cache_.size(), 64u);
  host_.located = Located("JP", now_);
  ASSERT_TRUE(Get("198.51.100.1"));
  EXPECT_EQ(cache_.size(), 55u) << "the ten old entries went";
  for (int i = 0; i < 9; ++i) cache_.Store("203.0.113." + std::to_string(i), *host_.located);
  ASSERT_EQ(cache_.size(), 64u);
  ASSERT_TRUE(Get("198.51.100.2"));
  EXPECT_EQ(cache_.size(), 64u) << "none old: one arbitrary entry went";
  cache_.Forget("198.51.100.2");
  EXPECT_EQ(cache_.size(), 63u);
}

TEST(ExitPolicyCheckTest, MainlandFirstThenTheLocation) {
  FakeHost host;
  LocationCache cache;
  guest::environment::Config c;
  c.exit_policy.mode = "dynamic";
  c.exit_policy.scope = "any";
  // A mainland exit fails without any geolocation request.
  exitpolicy::Judgement j = CheckExitPolicy(host, cache, base::Context::Background(), "1.0.1.1", c);
  EXPECT_EQ(j.state, "failed");
  EXPECT_EQ(j.message, "检测出口命中中国大陆 IP 网段，Tolv 禁止使用大陆出口，外网保持关闭");
  EXPECT_TRUE(host.lookups.empty());
  // A located exit is judged with its location and becomes the current one.
  host.located->country_code = "JP";
  host.located->checked_at = base::FormatRFC3339Nano(Clock::now());
  j = CheckExitPolicy(host, cache, base::Context::Background(), "192.0.2.10", c);
  EXPECT_EQ(j.state, "passed") << j.message;
  EXPECT_EQ(host.recorded, std::vector<std::string>{"192.0.2.10"});
  // A failed lookup is unknown even for a static policy whose address
  // matches.
  c.exit_policy = {"static", "any", "192.0.2.20", "", "", ""};
  host.located = base::Fail("all services failed");
  j = CheckExitPolicy(host, cache, base::Context::Background(), "192.0.2.20", c);
  EXPECT_EQ(j.state, "unknown");
  EXPECT_EQ(j.message, kLocationUnavailable);
  EXPECT_EQ(host.recorded.size(), 1u);
}

TEST(RouteWarmupTest, SkippedOnlyRightAfterTheSameRunWasOpen) {
  gate::GateStatus current;
  current.mode = "checking";
  current.run_id = "run-1";
  current.configuration = "fp-1";
  current.epoch = 8;
  gate::GateStatus open = current;
  open.mode = "open";
  open.epoch = 7;
  struct Case {
    std::string name;
    std::optional<gate::GateStatus> previous;
    bool warmed;
  };
  std::vector<Case> cases = {{"open just before", open, false}, {"no previous", std::nullopt, true}};
  gate::GateStatus p = open;
  p.mode = "closed";
  cases.push_back({"closed before", p, true});
  p = open;
  p.epoch = 6;
  cases.push_back({"an epoch between", p, true});
  p = open;
  p.configuration = "fp-0";
  cases.push_back({"another configuration", p, true});
  p = open;
  p.run_id = "run-0";
  cases.push_back({"another run", p, true});
  for (const Case& k : cases) {
    FakeHost host;
    std::vector<uint64_t> checked;
    ObservationCheck check = [&](const base::Context&, const gate::GateStatus& s) {
      checked.push_back(s.epoch);
      return base::Error{};
    };
    EXPECT_FALSE(WarmColdRoute(host, base::Context::Background(), check, k.previous, current));
    if (!k.warmed) {
      EXPECT_TRUE(host.delays.empty()) << k.name;
      EXPECT_TRUE(checked.empty()) << k.name;
      continue;
    }
    EXPECT_EQ(host.delays,
              std::vector<std::string>{"TOLV https://www.gstatic.com/generate_204 20000"})
        << k.name;
    EXPECT_EQ(host.messages, std::vector<std::string>{"正在检查代理出口和环境隔离…"});
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_TRUE(host.events[0].starts_with("info safety-probe stage=route-warmup elapsed_ms="));
    EXPECT_TRUE(host.events[0].ends_with(" error=<nil>")) << host.events[0];
    EXPECT_EQ(checked, std::vector<uint64_t>{8}) << k.name;
  }
  // A failed delay test is only logged; the gate's own check decides.
  FakeHost host;
  host.delay = base::Fail("core down");
  ObservationCheck lapsed = [](const base::Context&, const gate::GateStatus&) {
    return gate::ErrGateObservationStale();
  };
  base::Error e = WarmColdRoute(host, base::Context::Background(), lapsed, std::nullopt, current);
  EXPECT_TRUE(base::Is(e, gate::ErrGateObservationStale()));
  EXPECT_TRUE(host.events[0].ends_with(" error=core down")) << host.events[0];
}

TEST(BrowserExitTest, ATimedOutSampleIsAskedOnceMoreWhenItCanPass) {
  guest::environment::Config c;
  c.timezone = "Asia/Tokyo";
  c.browser_language = "en-US";
  auto reply = [](const std::string& timezone, const std::string& network) {
    return R"({"timezone":")" + timezone + R"(","expected_timezone":"Asia/Tokyo",)"
           R"("language":"en-US","platform":"Linux x86_64","network":)" + network + "}";
  };
  const std::string timed_out = R"({"status":503,"ip":"","reason":"tls_timeout"})";
  const std::string good = R"({"status":200,"ip":"192.0.2.10"})";
  struct Case {
    std::string name, first;
    std::chrono::milliseconds left;
    size_t asked;
  };
  const std::vector<Case> cases = {
      {"timed out, 17 s left", reply("Asia/Tokyo", timed_out), 17200ms, 2},
      {"timed out, 16.5 s left", reply("Asia/Tokyo", timed_out), 16500ms, 1},
      {"retryable false",
       reply("Asia/Tokyo", R"({"status":503,"ip":"","reason":"tls_timeout","retryable":false})"),
       30s, 1},
      {"502", reply("Asia/Tokyo", R"({"status":502,"ip":"","reason":"tls_timeout"})"), 30s, 1},
      {"time zone differs", reply("Asia/Shanghai", timed_out), 30s, 1},
  };
  for (const Case& k : cases) {
    FakeHost host;
    host.audit_replies = {std::string(k.first)};
    host.audit_reply = reply("Asia/Tokyo", good);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), k.left);
    BrowserAudit a = BrowserExitObservation(host, ctx, c);
    cancel();
    EXPECT_FALSE(a.err) << k.name << ": " << a.err.message();
    EXPECT_EQ(host.audits.size(), k.asked) << k.name;
    EXPECT_EQ(host.audits[0], R"({"network":true,"timezone":"Asia/Tokyo"})");
    if (k.asked == 2) {
      EXPECT_EQ(a.observation.network.ip, "192.0.2.10") << k.name;
    }
  }
}

TEST(IncompleteSamplesTest, EachSampleWithItsLabel) {
  const NetworkObservation ok{200, "192.0.2.10", "", "", std::nullopt};
  EXPECT_EQ(IncompleteExitSamples("192.0.2.10", {}, {}, {}, ok, ok), "");
  EXPECT_EQ(IncompleteExitSamples("192.0.2.10", {}, {}, {}, ok,
                                  {503, "", "", "proxy_connect", std::nullopt}),
            "出口采样不完整，无法确认配置范围（浏览器：检测通道返回 HTTP 503（内部检测代理连接失败），"
            "未取得出口地址）");
  EXPECT_EQ(IncompleteExitSamples("", {}, {}, {}, {0, "", "", "", std::nullopt},
                                  {418, "", "", "", std::nullopt}),
            "出口采样不完整，无法确认配置范围（宿主：检测通道没有返回出口地址；虚拟机终端：没有收到检测"
            "通道的响应；浏览器：检测通道返回 HTTP 418，未取得出口地址）");
  const std::string failed = IncompleteExitSamples(
      "192.0.2.10", {}, base::Error::New("客机检测未返回完整结果：检测已取消"), {}, ok, ok);
  EXPECT_EQ(failed,
            "出口采样不完整，无法确认配置范围（虚拟机终端：读取采样失败：未能取得可识别的错误原因。"
            "请重新检测。）");
  // A failure with a path in it reaches the text redacted.
  const std::string redacted = IncompleteExitSamples(
      "", base::Error::New("open /home/someone/.config/secret: permission denied"), {}, {}, ok, ok);
  EXPECT_TRUE(redacted.starts_with("出口采样不完整，无法确认配置范围（宿主：读取采样失败：")) << redacted;
  EXPECT_EQ(redacted.find("/home/someone"), std::string::npos) << redacted;
}

}  // namespace
}  // namespace tolv::network::safety
