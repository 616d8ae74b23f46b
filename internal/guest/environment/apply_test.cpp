// Applying settings against a configuration directory: which files are
// written and how, when the environment is stopped and started, the exit
// verification with its suggestions and static-IP drafts, and the
// roll-backs of the configuration, DNS options and login-browser marker.
#include "internal/guest/environment/apply.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/guest/environment/settings.h"
#include "internal/guest/environment/storage_test_util.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

using platform::testing::ReadFile;
using testing::Put;

// The service with the network seams an apply asks, recording its calls.
class ApplyHost : public testing::FakeHost {
 public:
  std::vector<std::string> calls;
  bool managed_proxy = true;  // RequireManagedProxy passes
  bool ready = false;
  bool fail_dns_save = false;
  bool bootstrap_preflight = false;
  bool candidate_fails = false;
  Host::ExitVerdict verdict{"passed", ""};
  Host::ExitVerdict address_verdict{"unknown", ""};
  std::function<void()> on_connect;

  std::optional<base::Result<Config>> LoadConfig() override {
    Config c;
    if (base::Error err = json::DecodeLenient(ReadFile(config), c)) return base::Fail(err);
    DNSOptionsFile dns;
    struct stat st {};
    if (::stat((profile + "/dns.json").c_str(), &st) == 0) {
      if (base::Error err = json::DecodeLenient(ReadFile(profile + "/dns.json"), dns))
        return base::Fail(err);
    }
    c.dns = NewDNSOptions(dns.fallback_urls, dns.bootstrap_urls, dns.public_fallback);
    return c;
  }
  base::Error ValidateConfig(const Config&) override { return {}; }
  base::Error RequireManagedProxy(const NetworkConfig& c) override {
    if (c.managed_host || managed_proxy) return {};
    return base::Error::New("not applied");
  }
  // As the proxy store does: without a store there is no selected node to
  // record the policy for.
  bool proxy_store = true;
  base::Error SaveExitPolicyConfig(const Config& c) override {
    calls.push_back("saveExitPolicyConfig");
    if (!proxy_store) return base::Error::New("尚未选择代理节点，请在网络与代理中添加来源并选择节点");
    return Host::SaveExitPolicyConfig(c);
  }
  base::Error SaveDNSOptions(const DNSOptions& options) override {
    calls.push_back("saveDNSOptions");
    if (fail_dns_save && options.Set()) return base::Error::New("dns save failed");
    return Host::SaveDNSOptions(options);
  }
  bool NeedsBootstrapPreflight(const Config&, const Config&) override { return bootstrap_preflight; }
  base::Result<CandidateCore> StartCandidateCore(const base::Context&, const Config&) override {
    calls.push_back("startPreflight");
    if (candidate_fails) return base::Fail("candidate core failed");
    return CandidateCore{"socks5://127.0.0.1:39999", [this] { calls.push_back("stopPreflight"); }};
  }
  ExitVerdict BindAndEvaluateExit(ExitPolicy&, const std::string&) override { return verdict; }
  ExitVerdict CheckExitAddress(const std::string&) override { return address_verdict; }
  base::Error ConnectProject(const base::Context&, const std::string& folder) override {
    calls.push_back("connectProject " + folder);
    if (on_connect) on_connect();
    return {};
  }
  base::Error CloseProxyGate(std::string_view reason) override {
    calls.push_back("closeProxyGate " + std::string(reason));
    return {};
  }
  bool Ready() override { return ready; }
  GuestCredentials Credentials() override { return {"token-1", "", 0, false}; }
};

// The environment: whether it runs, and its stop, start and guest scripts.
class ApplyRuntime : public Runtime {
 public:
  bool running = false;
  std::vector<std::string>* calls = nullptr;
  base::Error start_error;
  bool VMRunning(const base::Context&) override { return running; }
  base::Error StopEnvironment(const base::Context&) override {
    calls->push_back("stop");
    running = false;
    return {};
  }
  base::Error StartEnvironmentDisk(const base::Context&, const StartOptions& o) override {
    calls->push_back(o.allow_offline ? "start suggestions" : "start");
    if (start_error) return start_error;
    running = true;
    return {};
  }
  base::Result<std::string> Guest(const base::Context&, const std::string& script) override {
    calls->push_back("guest");
    scripts.push_back(script);
    if (guest_fails) return base::Fail("exit status 1");
    return std::string();
  }
  std::vector<std::string> scripts;
  bool guest_fails = false;
};

constexpr char kConfig[] = R"({
  "proxy_url": "socks5://tolv:secret@127.0.0.1:17000",
  "proxy_revision": "r1",
  "dns_url": "https://1.1.1.1/dns-query",
  "timezone": "UTC",
  "locale": "en_US.UTF-8",
  "browser_language": "en-US",
  "exit_policy": {"mode": "dynamic", "scope": "any"}
}
)";

class ApplyTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    host_.profile = dir_;
    host_.config = dir_ + "/config.json";
    Put(host_.config, kConfig);
    Preferences p = DefaultPreferences();
    p.keyboard = "native";
    host_.prefs() = p;
    rt_.calls = &host_.calls;
  }

  // The current state as a saved profile (what an unchanged proposal is).
  SavedProfile Current() {
    auto c = host_.LoadConfig();
    return {**c, host_.PreferencesCopy()};
  }

  ApplySeams Seams() {
    ApplySeams s;
    s.prober = [this](const base::Context&, const SavedProfile& p) {
      host_.calls.push_back("probe " + p.config.proxy_url);
      return std::pair<std::string, base::Error>(location_, probe_error_);
    };
    s.set_browser_home = [this](const base::Context&, const std::string& token,
                                const std::string& url) {
      host_.calls.push_back("setBrowserHome " + token + " " + url);
      return base::Error{};
    };
    return s;
  }

  base::Error Apply(const SavedProfile& p, bool verify = true, bool draft = false) {
    return ApplyWithOptions(host_, rt_, base::Context::Background(), verify, draft, p, Seams());
  }

  bool Exists(const std::string& name) {
    struct stat st {};
    return ::stat((dir_ + "/" + name).c_str(), &st) == 0;
  }
  unsigned Mode(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat((dir_ + "/" + name).c_str(), &st), 0) << name;
    return st.st_mode & 0777;
  }
  bool Called(std::string_view prefix) {
    for (const std::string& c : host_.calls)
      if (c.starts_with(prefix)) return true;
    return false;
  }

  ApplyHost host_;
  ApplyRuntime rt_;
  std::string location_ =
      R"({"ip":"192.0.2.10","country":"Japan","country_code":"JP","region":"Tokyo","city":"Tokyo","timezone":"Asia/Tokyo"})";
  base::Error probe_error_;
};

TEST_F(ApplyTest, AnUnchangedProposalRewritesTheFilesAndTouchesNothingElse) {
  rt_.running = true;
  SavedProfile p = Current();
  p.preferences.workspace = dir_;
  ASSERT_FALSE(Apply(p));
  EXPECT_FALSE(Called("probe"));
  EXPECT_FALSE(Called("stop"));
  EXPECT_FALSE(Called("start"));
  EXPECT_FALSE(Exists("previous-profile.json"));
  EXPECT_TRUE(Called("saveExitPolicyConfig"));
  EXPECT_TRUE(Called("connectProject " + dir_));
  EXPECT_EQ(Mode("config.json"), 0600u);
  EXPECT_EQ(Mode("workbench.json"), 0600u);
  EXPECT_NE(ReadFile(dir_ + "/config.json").find("\"proxy_url\": \"socks5://tolv:secret@"),
            std::string::npos);
}

// A managed host has no proxy store: its configuration is written to
// config.json itself, never through the store's exit-policy records.
TEST_F(ApplyTest, AManagedHostKeepsItsMarkWithoutARestart) {
  Put(host_.config, R"({"managed_host": true, "proxy_url": "", "dns_url": "", "timezone": "UTC",
      "locale": "en_US.UTF-8", "browser_language": "en-US", "exit_policy": {"mode": "dynamic"}})");
  host_.proxy_store = false;
  rt_.running = true;
  struct stat before {};
  ASSERT_EQ(::stat(host_.config.c_str(), &before), 0);
  SavedProfile p = Current();
  p.config.managed_host = false;  // a proposal never carries the mark
  base::Error err = Apply(p);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(Called("saveExitPolicyConfig"));
  EXPECT_FALSE(Exists("previous-profile.json"));
  EXPECT_FALSE(Called("stop"));
  struct stat after {};
  ASSERT_EQ(::stat(host_.config.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "config.json is written again";
  EXPECT_EQ(Mode("config.json"), 0600u);
  EXPECT_NE(ReadFile(host_.config).find("\"managed_host\": true"), std::string::npos);
}

TEST_F(ApplyTest, PreferenceOnlyChangesNeedNoRestart) {
  rt_.running = true;
  SavedProfile p = Current();
  p.preferences.keyboard = "mac";
  p.preferences.debian_mirror = "nju";
  p.preferences.install_tls12_compat = true;
  ASSERT_FALSE(Apply(p));
  EXPECT_FALSE(Called("stop"));
  EXPECT_FALSE(Called("probe"));
  EXPECT_EQ(host_.PreferencesCopy().debian_mirror, "nju");
  EXPECT_NE(ReadFile(dir_ + "/workbench.json").find("\"keyboard\": \"mac\""), std::string::npos);
}

TEST_F(ApplyTest, AnIdentityChangeKeepsABaselineAndRestartsAndRestoreBringsItBack) {
  rt_.running = true;
  SavedProfile p = Current();
  p.preferences.auto_language = false;
  ASSERT_FALSE(Apply(p, false));
  EXPECT_EQ(Mode("previous-profile.json"), 0600u);
  const std::string baseline = ReadFile(dir_ + "/previous-profile.json");
  EXPECT_TRUE(baseline.starts_with("{\n  \"config\": {\n")) << baseline;
  EXPECT_NE(baseline.find("\"auto_language\": true"), std::string::npos);
  EXPECT_FALSE(Exists("previous-dns.json"));  // no options: no file
  std::vector<std::string> order;
  for (const std::string& c : host_.calls)
    if (c == "stop" || c.starts_with("start")) order.push_back(c);
  EXPECT_EQ(order, (std::vector<std::string>{"stop", "start"}));
  EXPECT_FALSE(host_.PreferencesCopy().auto_language);

  host_.calls.clear();
  ASSERT_FALSE(RestoreEnvironment(host_, rt_, base::Context::Background(), Seams()));
  EXPECT_TRUE(host_.PreferencesCopy().auto_language);
  EXPECT_FALSE(Called("probe"));
  EXPECT_EQ(host_.calls.back(), "start");
}

TEST_F(ApplyTest, RestoreWithoutABaselineSaysSo) {
  EXPECT_EQ(RestoreEnvironment(host_, rt_, base::Context::Background(), Seams()).message(),
            "没有可恢复的配置");
  Put(dir_ + "/previous-profile.json", "{\"config\": {}, \"preferences\": {}}\n");
  Put(dir_ + "/previous-dns.json", "not json");
  EXPECT_EQ(RestoreEnvironment(host_, rt_, base::Context::Background(), Seams()).message(),
            "没有可恢复的配置");
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(ApplyTest, AJapaneseExitSetsTimeZoneAndLanguage) {
  SavedProfile p = Current();
  p.preferences.auto_timezone = true;
  p.preferences.auto_language = true;
  host_.prefs().auto_timezone = false;  // the change makes the identity differ
  ASSERT_FALSE(Apply(p));
  EXPECT_TRUE(Called("probe socks5://tolv:secret@127.0.0.1:17000"));
  const std::string saved = ReadFile(host_.config);
  EXPECT_NE(saved.find("\"timezone\": \"Asia/Tokyo\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"locale\": \"ja_JP.UTF-8\""), std::string::npos);
  EXPECT_NE(saved.find("\"browser_language\": \"ja-JP\""), std::string::npos);
  // The environment was not alive: it is not started.
  EXPECT_FALSE(Called("start"));
}

TEST_F(ApplyTest, AFailedExitChecksRefuseBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::string location;
    std::string probe_error;
    Host::ExitVerdict verdict;
    bool auto_flags;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"reachable but failed", location_, "", {"failed", "出口位于受限地区"}, false,
            "出口位于受限地区"},
           {"country unknown, manual", R"({"ip":"192.0.2.10"})", "lookup failed",
            {"unknown", "?"}, false, "时区和语言已选择手动设置"},
           {"country unknown, automatic", R"({"ip":"192.0.2.10"})", "lookup failed",
            {"unknown", "?"}, true, "lookup failed"},
           {"unreachable, dynamic", "", "proxy down", {"passed", ""}, false, "proxy down"},
       }) {
    const std::string before = ReadFile(host_.config);
    location_ = c.location;
    probe_error_ = c.probe_error.empty() ? base::Error{} : base::Error::New(c.probe_error);
    host_.verdict = c.verdict;
    SavedProfile p = Current();
    p.config.dns_url = "https://9.9.9.9/dns-query";
    p.preferences.auto_timezone = c.auto_flags;
    p.preferences.auto_language = c.auto_flags;
    host_.prefs().auto_timezone = c.auto_flags;
    host_.prefs().auto_language = c.auto_flags;
    const base::Error err = Apply(p);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.message().starts_with(c.want)) << c.name << ": " << err.message();
    EXPECT_EQ(ReadFile(host_.config), before) << c.name;
    EXPECT_FALSE(Exists("workbench.json")) << c.name;
    EXPECT_FALSE(Exists("previous-profile.json")) << c.name;
  }
}

TEST_F(ApplyTest, AnUnreachableStaticExitOffersOrKeepsADraft) {
  probe_error_ = base::Error::New("proxy down");
  location_.clear();
  SavedProfile p = Current();
  p.config.exit_policy = {"static", "any", "198.51.100.7", "", "", ""};

  base::Error err = Apply(p, true, false);
  const auto* recovery = base::As<jobs::RecoveryError>(err);
  ASSERT_NE(recovery, nullptr) << err.message();
  EXPECT_EQ(recovery->recovery(), "static-ip-draft-available");
  EXPECT_EQ(err.message(), "静态 IP 基准未保存，原规则保持不变：proxy down");
  EXPECT_FALSE(Exists("workbench.json"));

  host_.address_verdict = {"failed", "该地址位于中国大陆"};
  EXPECT_EQ(Apply(p, true, true).message(), "静态 IP 基准未保存：该地址位于中国大陆");
  host_.address_verdict = {"unknown", ""};

  rt_.running = true;
  p.config.timezone = "Europe/Brussels";
  err = Apply(p, true, true);
  ASSERT_NE(base::As<jobs::StaticDraftPendingError>(err), nullptr) << err.message();
  EXPECT_TRUE(err.message().starts_with("已保存待验证的静态 IP 基准（198.51.100.7），外网保持关闭。"))
      << err.message();
  const std::string saved = ReadFile(host_.config);
  EXPECT_NE(saved.find("\"timezone\": \"UTC\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"ip\": \"198.51.100.7\""), std::string::npos);
  EXPECT_TRUE(Called("closeProxyGate 已保存待验证的静态 IP 基准"));
  EXPECT_TRUE(Called("start"));  // it was alive
}

TEST_F(ApplyTest, ANewBootstrapListProbesThroughACandidateCoreGoneOnEveryPath) {
  host_.bootstrap_preflight = true;
  SavedProfile p = Current();
  p.config.dns = NewDNSOptions({}, {"https://9.9.9.9/dns-query"}, false);
  ASSERT_FALSE(Apply(p));
  EXPECT_TRUE(Called("probe socks5://127.0.0.1:39999"));
  EXPECT_TRUE(Called("stopPreflight"));
  EXPECT_NE(ReadFile(dir_ + "/dns.json").find("9.9.9.9"), std::string::npos);

  host_.calls.clear();
  probe_error_ = base::Error::New("proxy down");
  location_.clear();
  p.config.dns = NewDNSOptions({}, {"https://1.0.0.1/dns-query"}, false);
  EXPECT_EQ(Apply(p).message(), "proxy down");
  EXPECT_TRUE(Called("stopPreflight"));

  host_.calls.clear();
  host_.candidate_fails = true;
  EXPECT_EQ(Apply(p).message(), "candidate core failed");
  EXPECT_FALSE(Called("probe"));
}

TEST_F(ApplyTest, FailingSaversRollTheConfigurationBack) {
  Put(dir_ + "/dns.json", "{\n  \"public_fallback\": true\n}\n");
  const std::string dns_before = ReadFile(dir_ + "/dns.json");
  SavedProfile p = Current();
  p.config.dns_url = "https://9.9.9.9/dns-query";
  p.config.dns = NewDNSOptions({"https://8.8.8.8/dns-query"}, {}, true);

  host_.fail_dns_save = true;
  EXPECT_EQ(Apply(p, false).message(), "dns save failed");
  EXPECT_EQ(ReadFile(host_.config).find("9.9.9.9"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ + "/dns.json"), dns_before);
  host_.fail_dns_save = false;

  // workbench.json cannot be replaced: a folder stands in its place.
  ASSERT_EQ(::mkdir((dir_ + "/workbench.json").c_str(), 0700), 0);
  Put(dir_ + "/workbench.json/keep", "x");
  EXPECT_TRUE(Apply(p, false));
  EXPECT_EQ(ReadFile(host_.config).find("9.9.9.9"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ + "/dns.json").find("public_fallback"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ + "/dns.json").find("8.8.8.8"), std::string::npos);
}

TEST_F(ApplyTest, TheLoginMarkerFollowsThePreferenceAndIsSetBackOnFailure) {
  rt_.running = true;
  SavedProfile p = Current();
  p.preferences.reuse_claude_login = true;
  ASSERT_FALSE(Apply(p));
  ASSERT_EQ(rt_.scripts.size(), 1u);
  EXPECT_NE(rt_.scripts[0].find("install -m 0644 /dev/null /etc/workbench/login-browser-mode"),
            std::string::npos);

  // Off again, but the preferences cannot be written: the marker comes back.
  rt_.scripts.clear();
  SavedProfile off = Current();
  off.preferences.reuse_claude_login = false;
  ::unlink((dir_ + "/workbench.json").c_str());
  ASSERT_EQ(::mkdir((dir_ + "/workbench.json").c_str(), 0700), 0);
  Put(dir_ + "/workbench.json/keep", "x");
  EXPECT_TRUE(Apply(off));
  ASSERT_EQ(rt_.scripts.size(), 2u);
  EXPECT_NE(rt_.scripts[0].find("rm -f /etc/workbench/login-browser-mode"), std::string::npos);
  EXPECT_NE(rt_.scripts[1].find("install -m 0644"), std::string::npos);

  rt_.guest_fails = true;
  EXPECT_EQ(Apply(off).message(), "未能将登录浏览器设置同步到环境，请重新连接后重试");
}

TEST_F(ApplyTest, ANewHomePageIsPushedToAReadyBrowser) {
  host_.ready = true;
  SavedProfile p = Current();
  p.preferences.browser_home_url = std::string(kDefaultHomePage);  // the same as empty
  ASSERT_FALSE(Apply(p));
  EXPECT_FALSE(Called("setBrowserHome"));
  p.preferences.browser_home_url = "https://example.org/";
  ASSERT_FALSE(Apply(p));
  EXPECT_TRUE(Called("setBrowserHome token-1 https://example.org/"));
}

TEST_F(ApplyTest, AFailedRestartAfterSavingSaysTheSettingsAreSaved) {
  rt_.running = true;
  rt_.start_error = base::Error(std::make_shared<jobs::NetworkCheckError>(base::Error::New("gate")));
  SavedProfile p = Current();
  p.preferences.auto_language = false;
  EXPECT_EQ(Apply(p, false).message(), "设置已保存，环境已启动。外网仍关闭，修复以下问题后可重新检测：gate");
  rt_.running = true;
  rt_.start_error = base::Error::New("boom");
  p.preferences.auto_language = true;
  EXPECT_EQ(Apply(p, false).message(), "设置已保存，环境尚未恢复就绪。请核对客机状态后重试启动：boom");
}

TEST_F(ApplyTest, AConcurrentSingleKeyWriteSurvivesTheApply) {
  rt_.running = true;
  SavedProfile p = Current();
  p.preferences.workspace = dir_;
  p.preferences.keyboard = "mac";
  // While the apply connects the workspace, another writer turns host
  // tools on.
  host_.on_connect = [this] {
    ASSERT_FALSE(Writer().Update(host_, [](Preferences& now) { now.host_tools = true; }));
  };
  ASSERT_FALSE(Apply(p));
  const Preferences now = host_.PreferencesCopy();
  EXPECT_TRUE(now.host_tools);
  EXPECT_EQ(now.keyboard, "mac");
  EXPECT_NE(ReadFile(dir_ + "/workbench.json").find("\"host_tools\": true"), std::string::npos);
}

TEST(MergeChangedPreferencesTest, OnlyTheProposalsChangesAreTaken) {
  Preferences previous = DefaultPreferences();
  Preferences proposed = previous;
  proposed.keyboard = "mac";
  proposed.auto_language = !previous.auto_language;
  Preferences now = previous;
  now.host_tools = true;
  now.debian_mirror = "ustc";
  const Preferences merged = MergeChangedPreferences(previous, proposed, now);
  EXPECT_EQ(merged.keyboard, "mac");
  EXPECT_EQ(merged.auto_language, proposed.auto_language);
  EXPECT_TRUE(merged.host_tools);
  EXPECT_EQ(merged.debian_mirror, "ustc");
}

}  // namespace
}  // namespace tolv::guest::environment
