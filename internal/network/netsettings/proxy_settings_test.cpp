#include "internal/network/netsettings/proxy_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/network/proxy/applied.h"
#include "internal/network/proxy/ops.h"
#include "internal/foundation/records/private.h"

namespace tolv::network::netsettings {
namespace {

constexpr char kNodeID[] = "aaaaaaaaaaaaaaaaaaaaaaaa";

// The proxy operations of the test, put back when it ends.
class OpsSwap {
 public:
  OpsSwap() : saved_(proxy::Ops()) {}
  ~OpsSwap() { proxy::Ops() = saved_; }

 private:
  proxy::CoreOps saved_;
};

class ProxySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy::Store s;
    s.auth = std::string(48, 'a');
    s.revision = "rev-1";
    s.port = 17890;
    s.auto_port = false;
    proxy::Source src;
    src.id = "src";
    src.name = "src";
    src.nodes.push_back(proxy::Node{
        kNodeID, "exit", "socks5",
        json::Value::parse(
            R"({"name":"aaaaaaaaaaaaaaaaaaaaaaaa","type":"socks5","server":"203.0.113.1","port":1080})")});
    s.sources.push_back(src);
    s.selected = kNodeID;
    // As an apply leaves it: the configuration's guest DNS list.
    s.guest_dns = {std::string(netconfig::kDefaultDoHURL)};
    ASSERT_FALSE(proxy::Save(s, dir_.path()));
    store_ = s;
    config_ = Config(proxy::Endpoint(s), "rev-1");
    ASSERT_FALSE(records::WritePrivate(ConfigPath(), config_));
  }

  static guest::environment::Config Config(std::string url, std::string revision) {
    guest::environment::Config c;
    c.proxy_url = std::move(url);
    c.proxy_revision = std::move(revision);
    c.dns_url = std::string(netconfig::kDefaultDoHURL);
    c.timezone = "UTC";
    c.locale = "en_US.UTF-8";
    c.browser_language = "en-US";
    c.exit_policy.mode = "dynamic";
    c.exit_policy.scope = "any";
    return c;
  }
  std::string ConfigPath() const { return dir_.Path("config.json"); }
  proxy::Store Stored() { return *proxy::Load(dir_.path()); }

  platform::testing::TempDir dir_{"proxy-settings"};
  proxy::Store store_;
  guest::environment::Config config_;
  OpsSwap swap_;
};

TEST_F(ProxySettingsTest, TheExitPolicyIsRecordedForTheSelectedNode) {
  guest::environment::Config next = config_;
  next.exit_policy = {"static", "any", "198.51.100.7", "JP", "", ""};
  ASSERT_FALSE(SaveExitPolicyConfig(dir_.path(), ConfigPath(), next));
  base::Result<netconfig::Config> saved = netconfig::Load(ConfigPath());
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->exit_policy, next.exit_policy);
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const proxy::Store store = Stored();
  ASSERT_EQ(store.exit_policies.count(kNodeID), 1u);
  guest::environment::ExitPolicy recorded;
  ASSERT_FALSE(json::DecodeLenient(store.exit_policies.at(kNodeID).text, recorded));
  EXPECT_EQ(recorded, next.exit_policy);

  // Against a store that is not the applied one nothing is written.
  guest::environment::Config other = next;
  other.proxy_revision = "rev-2";
  other.timezone = "Asia/Tokyo";
  EXPECT_EQ(SaveExitPolicyConfig(dir_.path(), ConfigPath(), other).message(),
            proxy::kNotAppliedText);
  EXPECT_EQ(netconfig::Load(ConfigPath())->timezone, "UTC");
}

TEST_F(ProxySettingsTest, AFailedStoreSaveWritesTheConfigurationBack) {
  const std::string config_before = platform::testing::ReadFile(ConfigPath());
  const std::string store_before = platform::testing::ReadFile(proxy::StorePath(dir_.path()));
  guest::environment::Config next = config_;
  next.exit_policy = {"static", "any", "198.51.100.7", "JP", "", ""};
  int saves = 0;
  base::Error err = SaveExitPolicyConfig(
      dir_.path(), ConfigPath(), next, [&](const proxy::Store& s, const std::string& dir) {
        ++saves;
        // config.json already holds the new policy when the store is saved.
        EXPECT_EQ(netconfig::Load(ConfigPath())->exit_policy, next.exit_policy);
        EXPECT_EQ(dir, dir_.path());
        EXPECT_EQ(s.exit_policies.count(kNodeID), 1u);
        return base::Error::New("disk full");
      });
  EXPECT_EQ(err.message(), "disk full");
  EXPECT_EQ(saves, 1);
  base::Result<netconfig::Config> back = netconfig::Load(ConfigPath());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->exit_policy, config_.exit_policy);
  EXPECT_EQ(back->proxy_revision, config_.proxy_revision);
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(platform::testing::ReadFile(proxy::StorePath(dir_.path())), store_before);
  EXPECT_EQ(Stored().exit_policies.count(kNodeID), 0u);
  // The same bytes as before, not only the same values.
  EXPECT_EQ(platform::testing::ReadFile(ConfigPath()), config_before);
}

TEST_F(ProxySettingsTest, EndpointListsCompareInOrder) {
  const std::vector<std::string> builtin = proxy::NodeResolvers(proxy::Store{});
  ASSERT_GE(builtin.size(), 2u);
  std::vector<std::string> reversed(builtin.rbegin(), builtin.rend());
  guest::environment::Config same = config_;
  guest::environment::Config other_order = config_;
  other_order.dns = guest::environment::NewDNSOptions({}, reversed, false);
  guest::environment::Config explicit_builtin = config_;
  explicit_builtin.dns = guest::environment::NewDNSOptions({}, builtin, false);

  proxy::Store unselected = store_;
  unselected.selected.clear();
  proxy::Store own_list = store_;
  own_list.bootstrap_dns = {"https://9.9.9.9/dns-query"};

  EXPECT_FALSE(NeedsBootstrapPreflight(config_, same, store_));
  EXPECT_TRUE(NeedsBootstrapPreflight(config_, other_order, store_));
  EXPECT_FALSE(NeedsBootstrapPreflight(config_, explicit_builtin, store_));
  EXPECT_TRUE(NeedsBootstrapPreflight(config_, same, own_list));
  EXPECT_FALSE(NeedsBootstrapPreflight(config_, same, unselected));

  EXPECT_FALSE(ProxyDNSOutdated(store_, config_));
  EXPECT_TRUE(ProxyDNSOutdated(store_, other_order));
  EXPECT_TRUE(ProxyDNSOutdated(own_list, config_));
  const proxy::Store updated = WithConfigDNS(store_, other_order);
  EXPECT_EQ(updated.bootstrap_dns, reversed);
  EXPECT_FALSE(ProxyDNSOutdated(updated, other_order));
}

TEST_F(ProxySettingsTest, TheCandidateCoreRunsTheProposalsListsAndStopsOnce) {
  guest::environment::Config proposed = config_;
  proposed.dns = guest::environment::NewDNSOptions({}, {"https://9.9.9.9/dns-query"}, false);
  proxy::Store started;
  int stops = 0;
  proxy::Ops().start_preflight = [&](const base::Context&, const std::string&,
                                     const proxy::Store& s) -> base::Result<proxy::PreflightProxy> {
    started = s;
    return proxy::PreflightProxy("socks5://tolv:x@127.0.0.1:40000", [&] { ++stops; });
  };
  auto core = StartCandidateCore(base::Context::Background(), dir_.path(), proposed);
  ASSERT_TRUE(core) << core.error().message();
  EXPECT_EQ(core->endpoint, "socks5://tolv:x@127.0.0.1:40000");
  EXPECT_EQ(started.bootstrap_dns, std::vector<std::string>{"https://9.9.9.9/dns-query"});
  EXPECT_EQ(started.guest_dns, netconfig::DNSEndpoints(proposed));
  core->stop();
  core->stop();
  EXPECT_EQ(stops, 1);
  // The store on disk keeps its own lists.
  EXPECT_TRUE(Stored().bootstrap_dns.empty());

  proxy::Ops().start_preflight = [](const base::Context&, const std::string&,
                                    const proxy::Store&) -> base::Result<proxy::PreflightProxy> {
    return base::Fail(std::string("preflight refused"));
  };
  EXPECT_EQ(StartCandidateCore(base::Context::Background(), dir_.path(), proposed).error().message(),
            "preflight refused");
}

TEST_F(ProxySettingsTest, TheRunningCoreIsAppliedAgainOnlyForStaleDNS) {
  std::vector<std::string> calls;
  bool running = true;
  proxy::Ops().running = [&](const base::Context&, const std::string&, const proxy::Store&) {
    return running;
  };
  proxy::Ops().validate = [&](const base::Context&, const std::string&, const proxy::Store&) {
    calls.push_back("validate");
    return base::Error{};
  };
  proxy::Ops().stop = [&](const std::string&) {
    calls.push_back("stop");
    return base::Error{};
  };
  proxy::Ops().start = [&](const base::Context&, const std::string&, const proxy::Store& s) {
    calls.push_back("start " + s.bootstrap_dns.front());
    return base::Error{};
  };
  std::vector<std::string> messages;
  auto message = [&](std::string_view m) { messages.emplace_back(m); };
  guest::environment::Config stale = config_;
  stale.dns = guest::environment::NewDNSOptions({}, {"https://9.9.9.9/dns-query"}, false);
  guest::environment::Config other_revision = stale;
  other_revision.proxy_revision = "rev-2";

  struct Case {
    const char* name;
    const guest::environment::Config& config;
    bool running;
    bool applied;
  };
  const Case cases[] = {
      {"current DNS", config_, true, false},
      {"another revision", other_revision, true, false},
      {"core not running", stale, false, false},
      {"stale DNS of a running core", stale, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    messages.clear();
    running = c.running;
    EXPECT_FALSE(ReapplyProxyDNS(base::Context::Background(), dir_.path(), c.config, message));
    if (c.applied) {
      EXPECT_EQ(messages, std::vector<std::string>{"正在应用内置代理节点…"});
      EXPECT_EQ(calls, (std::vector<std::string>{"validate", "stop",
                                                 "start https://9.9.9.9/dns-query"}));
      EXPECT_EQ(Stored().bootstrap_dns, std::vector<std::string>{"https://9.9.9.9/dns-query"});
    } else {
      EXPECT_TRUE(messages.empty());
      EXPECT_TRUE(calls.empty());
    }
  }

  // A failing start is the re-apply's failure.
  proxy::Ops().start = [](const base::Context&, const std::string&, const proxy::Store&) {
    return base::Error::New("core did not start");
  };
  guest::environment::Config again = config_;
  again.dns = guest::environment::NewDNSOptions({}, {"https://8.8.8.8/dns-query"}, false);
  EXPECT_EQ(ReapplyProxyDNS(base::Context::Background(), dir_.path(), again, message).message(),
            "core did not start");
}

}  // namespace
}  // namespace tolv::network::netsettings
