/*
 * Runs the proxy jobs against a store in a temporary directory: the automatic refresh tick, the
 * lookup of local configurations, the redirect rule on its own, and whole downloads from a
 * loopback https server. The tick tests save a store and a configuration, call
 * RefreshProxySubscriptions with a fixed time and read the job kinds the fake service recorded.
 * The download tests call ChangeProxy directly and check both the returned error and the store
 * loaded again from disk. LocalDiscover() and Ops() are shared by the whole process, so a test
 * that replaces one has to put the old value back.
 */
#include "internal/network/proxy/change_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/subscription.h"
#include "internal/network/proxy/test_util.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/url/url.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/test_certs.h"
#include "tests/fixtures/netfakes/netfakes.h"

namespace tolv::network::proxy {
namespace {

// Fixture of the tick tests. now_ is read once, so the ages written to the store are exact
// differences from the time handed to the tick, however long the test takes.
class AutomaticRefreshTest : public platform::testing::TempDirTest {
 protected:
  using Clock = std::chrono::system_clock;
  void SetUp() override {
    TempDirTest::SetUp();
    WriteConfig(false);
  }
  // Rewrites config.json; the tests expect a tick to submit nothing while managed_host is true.
  void WriteConfig(bool managed) {
    guest::environment::Config c = netconfig::DefaultConfig();
    c.managed_host = managed;
    ASSERT_FALSE(records::WritePrivate(dir_ + "/config.json", c));
  }
  // A due subscription (interval 1 h, updated 2 h ago) last attempted at
  // `attempted`.
  void Store(Clock::time_point attempted) {
    // The type needs its namespace here because the method of the same name hides it inside the
    // class.
    proxy::Store s = DefaultStore();
    Source src;
    src.id = "sub";
    src.name = "订阅";
    src.url = "https://sub.example.test/x";
    src.interval_hours = 1;
    // With an interval of 1 h and an update 2 h ago the subscription is an hour overdue, which
    // leaves the time of the last attempt as the part that varies between tests.
    src.updated_at = base::FormatRFC3339Nano(now_ - std::chrono::hours(2));
    src.attempted_at = base::FormatRFC3339Nano(attempted);
    s.sources = {src};
    ASSERT_FALSE(Save(s, dir_));
  }
  Clock::time_point now_ = Clock::now();
};

// Each step lifts or sets one condition. An attempt 10 minutes old is too recent; at 16 minutes a
// running job holds the refresh back, then a managed host does; with both gone the same store
// yields one job.
TEST_F(AutomaticRefreshTest, DueAfterFifteenMinutesAndOnlyWhenFree) {
  test_util::FakeService service(dir_);
  ProxyChanges changes(service);
  StoreReader reader;
  Store(now_ - std::chrono::minutes(10));
  changes.RefreshProxySubscriptions(reader, now_);
  EXPECT_TRUE(service.jobs.empty());

  Store(now_ - std::chrono::minutes(16));
  service.job_running = true;
  changes.RefreshProxySubscriptions(reader, now_);
  EXPECT_TRUE(service.jobs.empty());

  service.job_running = false;
  WriteConfig(true);
  changes.RefreshProxySubscriptions(reader, now_);
  EXPECT_TRUE(service.jobs.empty());

  WriteConfig(false);
  changes.RefreshProxySubscriptions(reader, now_);
  EXPECT_EQ(service.jobs, std::vector<std::string>{"proxy-update"});
}

// The monitor ticks read the store through the service's cached reader: it
// is parsed again only when it changed.
TEST_F(AutomaticRefreshTest, TicksParseTheStoreOnlyWhenItChanged) {
  test_util::FakeService service(dir_);
  ProxyChanges changes(service);
  StoreReader reader;
  Store(now_ - std::chrono::minutes(10));
  // Five ticks share one reader and an unchanged file, hence one parse. The attempt is 10 minutes
  // old, so none of them submits a job.
  for (int i = 0; i < 5; ++i) changes.RefreshProxySubscriptions(reader, now_);
  EXPECT_EQ(reader.parses(), 1u);
  EXPECT_TRUE(service.jobs.empty());
  // The second save changes the file, so the first of the next three ticks parses it again and the
  // count goes from 1 to 2.
  Store(now_ - std::chrono::minutes(16));
  for (int i = 0; i < 3; ++i) changes.RefreshProxySubscriptions(reader, now_);
  EXPECT_EQ(reader.parses(), 2u);
  // Nothing moves attempted_at forward between these ticks, as the parse count shows, so the
  // subscription stays due and each of the three submits again.
  EXPECT_EQ(service.jobs.size(), 3u);
}

// Covers the outcomes of a lookup: a match becomes an input, a match that carries an error returns
// that error's text, and an unknown id gives the same text as having no discovery at all.
TEST(LocalProxyConfigTest, LooksTheIdUpThroughDiscovery) {
  // LocalDiscover() returns a reference to the shared hook; this copy is written back at the end
  // of the test.
  DiscoverFunc saved = LocalDiscover();
  // Without discovery nothing is found.
  LocalDiscover() = nullptr;
  EXPECT_EQ(LocalProxyConfig("key", "abc").error().message(),
            "这份配置已经更新或不在原位置，请点击“重新检测”后再导入");
  LocalDiscover() = [](const std::string& key) -> base::Result<std::vector<LocalConfig>> {
    // Checks that the key reaches discovery unchanged.
    EXPECT_EQ(key, "key");
    LocalConfig ok;
    ok.id = "abc";
    ok.source_id = "local-000000000000000000000001";
    ok.client = "Clash Verge";
    ok.name = "默认";
    ok.url = "https://sub.example.test/1";
    ok.data = "proxies: []";
    LocalConfig refused;
    refused.id = "enc";
    refused.error = "配置已加密，无法导入";
    return std::vector<LocalConfig>{ok, refused};
  };
  base::Result<Input> in = LocalProxyConfig("key", "abc");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->id, "local-000000000000000000000001");
  // The input's name joins the client and the configuration's own name with a middle dot.
  EXPECT_EQ(in->name, "Clash Verge · 默认");
  EXPECT_EQ(in->url, "https://sub.example.test/1");
  EXPECT_EQ(in->content, "proxies: []");
  EXPECT_EQ(LocalProxyConfig("key", "enc").error().message(), "配置已加密，无法导入");
  EXPECT_EQ(LocalProxyConfig("key", "changed").error().message(),
            "这份配置已经更新或不在原位置，请点击“重新检测”后再导入");
  LocalDiscover() = saved;
}

}  // namespace
}  // namespace tolv::network::proxy

namespace tolv::network::proxy {
namespace {

// Builds a request that has just a URL, the part of a request these cases vary. The text must
// parse, as the result is dereferenced at once.
web::ClientRequest To(const std::string& u) {
  web::ClientRequest r;
  r.url = *url::Parse(u);
  return r;
}

// The rule gets the next request and the ones already made. One earlier request means this is the
// first redirect, two the second, and three the third, which is refused.
TEST(SubscriptionRedirectRule, TwoHttpsHopsAtMost) {
  web::RedirectPolicy rule = SubscriptionRedirects();
  const web::ClientRequest first = To("https://sub.example.test/a");
  // The first and second redirect to https pass.
  EXPECT_FALSE(rule(To("https://cdn.example.test/b"), {first}));
  EXPECT_FALSE(rule(To("https://cdn.example.test/c"), {first, To("https://cdn.example.test/b")}));
  // A third, one to plain http, or one with user information is refused.
  const std::vector<web::ClientRequest> two = {first, To("https://cdn.example.test/b"),
                                               To("https://cdn.example.test/c")};
  // The first row fails on its count alone, being https with three earlier requests. The other two
  // are first redirects, so the scheme or the user information is what gets them refused.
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
}  // namespace tolv::network::proxy

namespace tolv::network::proxy {
namespace {

// Subscriptions downloaded by the change jobs from an https server on
// loopback, through the subscription client and its redirect rule; every
// connection goes to the server whatever host the URL names.
class SubscriptionDownloadTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_FALSE(records::WritePrivate(dir_ + "/config.json", netconfig::DefaultConfig()));
    // Copied before validate is replaced, so that TearDown can restore the real operations.
    saved_ = Ops();
    // Accepts every store, which leaves the outcome of a job here to the download and the reading
    // of its nodes.
    Ops().validate = [](const base::Context&, const std::string&, const Store&) {
      return base::Error{};
    };
    site_ = std::make_unique<netfakes::FakeSite>(
        web::TLSServerConfig{site_cert_.cert_pem, site_cert_.key_pem}, "127.0.0.1",
        [this](web::ResponseWriter& w, web::Request& r) {
          const std::string base = "https://sub.example.test:" + std::to_string(site_->port());
          if (r.path == "/s" && !redirecting_) return (void)w.Write(kNodes);
          // While redirecting_ is set, /s leads to /r2, /r3 and /s2, which is three redirects and
          // one too many. Starting at /r2 leaves two, which is allowed.
          if (r.path == "/s" || r.path == "/r1") return web::Redirect(w, r, base + "/r2", 302);
          if (r.path == "/r2") return web::Redirect(w, r, base + "/r3", 302);
          if (r.path == "/r3") return web::Redirect(w, r, base + "/s2", 302);
          if (r.path == "/to-http")
            return web::Redirect(w, r, "http://sub.example.test:1/s", 302);
          if (r.path == "/s2") return (void)w.Write(kNodes);
          w.WriteHeader(404);
        });
    service_ = std::make_unique<test_util::FakeService>(dir_);
    owned_changes_ = std::make_unique<ProxyChanges>(*service_);
    changes = owned_changes_.get();
    changes->SetClientFactory([this](Service&, bool) -> base::Result<std::shared_ptr<web::Client>> {
      web::TransportOptions o;
      // The test CA signed the site's certificate for the name in the URL, so verification passes
      // although the connection goes to 127.0.0.1.
      o.tls = {.root_cas_pem = ca_.cert_pem};
      const int port = site_->port();
      o.dialer = std::make_shared<web::DialerFunc>(
          [port](const base::Context& ctx, std::string_view, std::string_view) {
            return web::DialTCP(ctx, "127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
          });
      return SubscriptionClientOver(std::make_shared<web::Transport>(o));
    });
  }
  // The server goes first because its handler reads members of this fixture; the shared operations
  // are restored after no request can arrive any more.
  void TearDown() override {
    site_.reset();
    Ops() = saved_;
    TempDirTest::TearDown();
  }
  std::string URL(const std::string& path) {
    return "https://sub.example.test:" + std::to_string(site_->port()) + path;
  }
  // Imports a path as a new source: the input has no id, so a test that needs it reads it from the
  // store afterwards.
  base::Error Import(const std::string& path) {
    Input in;
    in.name = "订阅";
    in.url = URL(path);
    in.interval_hours = 24;
    return changes->ChangeProxy("import", std::nullopt, in, "job-1");
  }

  static constexpr const char* kNodes =
      "proxies:\n"
      "  - {name: a, type: socks5, server: 192.0.2.10, port: 1080}\n"
      "  - {name: b, type: socks5, server: 192.0.2.11, port: 1081}\n";
  // Must stay above site_cert_: members are initialised in the order of declaration, and the
  // site's certificate is signed with this CA.
  web::testing::ThrowAwayCert ca_ = *web::testing::MakeCA("test CA");
  web::testing::ThrowAwayCert site_cert_ =
      *web::testing::MakeServerCert(ca_, "sub.example.test", "DNS:sub.example.test");
  std::unique_ptr<netfakes::FakeSite> site_;
  // Atomic because the test sets it while the server's handler may read it on another thread.
  std::atomic<bool> redirecting_{false};
  CoreOps saved_;
  std::unique_ptr<test_util::FakeService> service_;
  std::unique_ptr<ProxyChanges> owned_changes_;
  ProxyChanges* changes = nullptr;
};

// Whether an error of that text is in the cause chain.
bool Below(const base::Error& e, const std::string& text) {
  if (!e) return false;
  if (e.message() == text) return true;
  // causes() gives the direct causes of one error, so the search recurses and covers a tree of
  // causes as well as a plain chain.
  for (const base::Error& c : e.node()->causes())
    if (Below(c, text)) return true;
  return false;
}

TEST_F(SubscriptionDownloadTest, ImportThenRefreshThroughRedirects) {
  ASSERT_FALSE(Import("/s"));
  base::Result<Store> s = Load(dir_);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->sources.size(), 1u);
  EXPECT_EQ(s->sources[0].url, URL("/s"));
  EXPECT_EQ(s->sources[0].nodes.size(), 2u);
  EXPECT_EQ(s->sources[0].error, "");
  // Kept because the store is searched by this id after another import has run.
  const std::string id = s->sources[0].id;

  // Two redirects are followed (/r1, /r2, /r3 is a third).
  ASSERT_FALSE(Import("/r2")) << "two redirects to https";

  // Now the subscription answers with three redirects: the refresh fails
  // and the source keeps its nodes with the failure and its time.
  redirecting_ = true;
  // The id is enough for a refresh; the URL comes from the stored source.
  Input in;
  in.id = id;
  base::Error e = changes->ChangeProxy("refresh", std::nullopt, in, "job-2");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "订阅下载失败，请检查下载路径和服务地址");
  EXPECT_TRUE(Below(e, "订阅重定向被拒绝")) << "the redirect refusal stays below the text";
  s = Load(dir_);
  ASSERT_TRUE(s);
  // Points into the store held by s, so s must not be loaded again while src is in use.
  const Source* src = nullptr;
  for (const Source& x : s->sources)
    if (x.id == id) src = &x;
  ASSERT_NE(src, nullptr);
  // The store keeps the outer text shown to the user; the redirect refusal is found in the
  // returned error's causes.
  EXPECT_EQ(src->error, "订阅下载失败，请检查下载路径和服务地址");
  EXPECT_FALSE(src->attempted_at.empty());
  EXPECT_EQ(src->nodes.size(), 2u);
  // A redirect to plain http is refused too.
  EXPECT_EQ(Import("/to-http").message(), "订阅下载失败，请检查下载路径和服务地址");
}

}  // namespace
}  // namespace tolv::network::proxy
