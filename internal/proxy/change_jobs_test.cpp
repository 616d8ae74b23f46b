/*
 * Checks three parts of the proxy package without network or real jobs. The refresh tests write a
 * config and a subscription store to a temporary folder, then call RefreshProxySubscriptions with
 * a fixed time and look at the job names a fake service recorded. The local import test swaps the
 * global discovery function for a scripted one, and the redirect test calls the policy directly
 * with hand-built request chains.
 */
#include "internal/proxy/change_jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/netconfig/netconfig.h"
#include "internal/platform/test_util.h"
#include "internal/proxy/subscription.h"
#include "internal/proxy/test_util.h"
#include "internal/records/private.h"
#include "internal/url/url.h"

namespace tolv::proxy {
namespace {

class AutomaticRefreshTest : public platform::testing::TempDirTest {
 protected:
  using Clock = std::chrono::system_clock;
  void SetUp() override {
    // The base set-up runs before WriteConfig because config.json goes under dir_.
    TempDirTest::SetUp();
    WriteConfig(false);
  }
  void WriteConfig(bool managed) {
    environment::Config c = netconfig::DefaultConfig();
    c.managed_host = managed;
    ASSERT_FALSE(records::WritePrivate(dir_ + "/config.json", c));
  }
  // A due subscription (interval 1 h, updated 2 h ago) last attempted at
  // `attempted`.
  void Store(Clock::time_point attempted) {
    proxy::Store s = DefaultStore();
    Source src;
    src.id = "sub";
    src.name = "订阅";
    src.url = "https://sub.example.test/x";
    src.interval_hours = 1;
    src.updated_at = base::FormatRFC3339Nano(now_ - std::chrono::hours(2));
    src.attempted_at = base::FormatRFC3339Nano(attempted);
    s.sources = {src};
    ASSERT_FALSE(Save(s, dir_));
  }
  // Read once per test, so the stored times and the time given to the refresh differ by exact
  // offsets, however long the test takes.
  Clock::time_point now_ = Clock::now();
};

TEST_F(AutomaticRefreshTest, DueAfterFifteenMinutesAndOnlyWhenFree) {
  test_util::FakeService service(dir_);
  ProxyChanges changes(service);
  // The interval ran out an hour ago, but the last attempt is only 10 minutes old, so no job may
  // start.
  Store(now_ - std::chrono::minutes(10));
  changes.RefreshProxySubscriptions(now_);
  EXPECT_TRUE(service.jobs.empty());

  // From here the attempt is old enough, and each of the next two steps leaves just one obstacle:
  // first a running job, then a managed host.
  Store(now_ - std::chrono::minutes(16));
  service.job_running = true;
  changes.RefreshProxySubscriptions(now_);
  EXPECT_TRUE(service.jobs.empty());

  service.job_running = false;
  WriteConfig(true);
  changes.RefreshProxySubscriptions(now_);
  EXPECT_TRUE(service.jobs.empty());

  WriteConfig(false);
  changes.RefreshProxySubscriptions(now_);
  // The fake keeps the job's kind and does not run its function, so one entry proves that only
  // this last call submitted something.
  EXPECT_EQ(service.jobs, std::vector<std::string>{"proxy-update"});
}

TEST(LocalProxyConfigTest, LooksTheIdUpThroughDiscovery) {
  // LocalDiscover gives access to one shared function, so the test keeps the old value and puts it
  // back at the end.
  DiscoverFunc saved = LocalDiscover();
  // Without discovery nothing is found.
  LocalDiscover() = nullptr;
  EXPECT_EQ(LocalProxyConfig("key", "abc").error().message(),
            "这份配置已经更新或不在原位置，请点击“重新检测”后再导入");
  LocalDiscover() = [](const std::string& key) -> base::Result<std::vector<LocalConfig>> {
    EXPECT_EQ(key, "key");
    LocalConfig ok;
    ok.id = "abc";
    ok.source_id = "local-000000000000000000000001";
    ok.client = "Clash Verge";
    ok.name = "默认";
    ok.url = "https://sub.example.test/1";
    ok.data = "proxies: []";
    // An entry that was found but carries an error must give that error, not the message for an
    // unknown id.
    LocalConfig refused;
    refused.id = "enc";
    refused.error = "配置已加密，无法导入";
    return std::vector<LocalConfig>{ok, refused};
  };
  base::Result<Input> in = LocalProxyConfig("key", "abc");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->id, "local-000000000000000000000001");
  EXPECT_EQ(in->name, "Clash Verge · 默认");
  EXPECT_EQ(in->url, "https://sub.example.test/1");
  EXPECT_EQ(in->content, "proxies: []");
  EXPECT_EQ(LocalProxyConfig("key", "enc").error().message(), "配置已加密，无法导入");
  // An id absent from the list gives the same message as having no discovery at all.
  EXPECT_EQ(LocalProxyConfig("key", "changed").error().message(),
            "这份配置已经更新或不在原位置，请点击“重新检测”后再导入");
  LocalDiscover() = saved;
}

}  // namespace
}  // namespace tolv::proxy

namespace tolv::proxy {
namespace {

web::ClientRequest To(const std::string& u) {
  web::ClientRequest r;
  r.url = *url::Parse(u);
  return r;
}

TEST(SubscriptionRedirectRule, TwoHttpsHopsAtMost) {
  web::RedirectPolicy rule = SubscriptionRedirects();
  // The second argument of the rule holds the requests already made, oldest first, so one entry
  // means the first redirect is being judged.
  const web::ClientRequest first = To("https://sub.example.test/a");
  // The first and second redirect to https pass.
  EXPECT_FALSE(rule(To("https://cdn.example.test/b"), {first}));
  EXPECT_FALSE(rule(To("https://cdn.example.test/c"), {first, To("https://cdn.example.test/b")}));
  // A third, one to plain http, or one with user information is refused.
  const std::vector<web::ClientRequest> two = {first, To("https://cdn.example.test/b"),
                                               To("https://cdn.example.test/c")};
  // Each row breaks one rule only: the first has three earlier requests but a good address, the
  // other two have a bad address on a first redirect.
  for (auto [next, via] : std::vector<std::pair<std::string, std::vector<web::ClientRequest>>>{
           {"https://cdn.example.test/d", two},
           {"http://cdn.example.test/b", {first}},
           {"https://u:p@cdn.example.test/b", {first}}}) {
    base::Error e = rule(To(next), via);
    ASSERT_TRUE(e) << next;
    EXPECT_EQ(e.message(), "订阅重定向被拒绝") << next;
  }
}

}  // namespace
}  // namespace tolv::proxy
