/*
 * Exercises the settings rules against a temporary directory that holds both the home and the
 * configuration folder. Most proposal checks start from Valid(), change one field and go through
 * Propose, whose validator accepts any configuration, so that a refusal comes from a preference
 * rule. The tests of the validator itself call ProposedSettings directly. The last test runs two
 * threads against one PreferencesWriter and then forces a failed write.
 */
#include "internal/guest/environment/settings.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/guest/environment/storage_test_util.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

using platform::testing::ScopedEnv;

// An Error without a message converts to false, which the callers read as success.
base::Error Accept(const Config&) { return {}; }

// The smallest proposal that passes with Accept: the keyboard has to be named because an empty one
// is refused, while the other preferences may stay at their defaults.
SettingsProposal Valid() {
  SettingsProposal p;
  p.keyboard = "native";
  p.dns_url = "https://1.1.1.1/dns-query";
  return p;
}

class SettingsTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Points HOME into the temporary directory, so path rules that consult the home folder do not
    // depend on the machine's real one. The optional allows it to be set here, after dir_ exists,
    // and it is undone when the fixture is destroyed.
    home_.emplace("HOME", dir_ + "/home");
    testing::MakeDirs(dir_ + "/home");
    config_ = dir_ + "/config";
    testing::MakeDirs(config_);
  }
  base::Result<SavedProfile> Propose(const SettingsProposal& p) {
    return ProposedSettings(config_, p, current_, Accept);
  }
  std::optional<ScopedEnv> home_;
  std::string config_;
  Config current_;
};

TEST_F(SettingsTest, TheViewJoinsPreferencesAndConfiguration) {
  SavedProfile profile;
  profile.preferences.mobile_relay = std::string(kFormerBuiltinRelay);
  profile.preferences.claude_terminal_command = "  claude --verbose ";
  profile.config.dns_url = "https://9.9.9.9/dns-query";
  profile.config.timezone = "Asia/Tokyo";
  profile.config.dns = NewDNSOptions({"https://a/", "https://b/"}, {}, true);
  // The padded lower-case code comes back as "JP" and the unset mode as "dynamic", which shows
  // that the view normalises the policy and does not copy it raw.
  profile.config.exit_policy.country_code = " jp ";
  Settings s = SettingsView(profile);
  EXPECT_EQ(s.mobile_relay, "");
  EXPECT_EQ(s.browser_home_url, kDefaultHomePage);
  EXPECT_EQ(s.claude_terminal_command, "claude --verbose");
  EXPECT_EQ(s.dns_fallback_urls, (std::vector<std::string>{"https://a/", "https://b/"}));
  EXPECT_TRUE(s.dns_bootstrap_urls.empty());
  EXPECT_TRUE(s.dns_public_fallback);
  EXPECT_EQ(s.timezone, "Asia/Tokyo");
  EXPECT_EQ(s.exit_policy.country_code, "JP");
  EXPECT_EQ(s.exit_policy.mode, "dynamic");
  auto text = json::Encode(s);
  ASSERT_TRUE(text);
  // An empty list has to be encoded as [] so that the reader of the reply still gets an array.
  EXPECT_NE(text->find(R"("dns_bootstrap_urls":[])"), std::string::npos) << *text;
}

TEST_F(SettingsTest, WithoutTheNetworkRulesEveryProposalIsRefusedAsNotBuilt) {
  // Leaves out the validator, so the default argument applies and refuses even a proposal that is
  // otherwise valid.
  auto r = ProposedSettings(config_, Valid(), current_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), webjson::NotBuiltText("环境状态与设置"));
}

TEST_F(SettingsTest, TheNewConfigurationIsBuiltFresh) {
  current_.proxy_url = "socks5://u:p@127.0.0.1:1";
  current_.proxy_revision = "r1";
  // Set in the current configuration to prove that it is not copied: the validator must see false
  // below.
  current_.managed_host = true;
  current_.exit_policy.mode = "static";
  current_.exit_policy.ip = "8.8.8.8";
  SettingsProposal p = Valid();
  // The two entries are equal once trimmed, so the validator is expected to see a single URL.
  p.dns_fallback_urls = {" https://x/ ", "https://x/"};
  p.tls_client_hello_split = true;
  Config seen;
  auto r = ProposedSettings(config_, p, current_, [&](const Config& c) {
    seen = c;
    return base::Error();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen.proxy_url, current_.proxy_url);
  EXPECT_EQ(seen.proxy_revision, "r1");
  EXPECT_FALSE(seen.managed_host);
  EXPECT_EQ(seen.exit_policy.ip, "8.8.8.8") << "an empty policy keeps the current one";
  EXPECT_EQ(seen.dns.FallbackURLs(), std::vector<std::string>{"https://x/"});
  EXPECT_TRUE(seen.tls_client_hello_split);
  // The validator's own message must reach the caller unchanged.
  auto refused = ProposedSettings(config_, p, current_, [](const Config&) {
    return base::Error::New("DNS URL must be an HTTPS DNS-over-HTTPS endpoint");
  });
  EXPECT_EQ(refused.error().message(), "DNS URL must be an HTTPS DNS-over-HTTPS endpoint");
}

TEST_F(SettingsTest, PreferenceRules) {
  SettingsProposal p = Valid();
  p.keyboard = "";
  EXPECT_EQ(Propose(p).error().message(), "请选择 Mac 或原生 Linux 按键习惯");
  p = Valid();
  // The empty string is accepted along with the four names; the check below shows that the
  // comparison is case-sensitive.
  for (std::string mirror : {"", "auto", "nju", "ustc", "official"}) {
    p.debian_mirror = mirror;
    EXPECT_TRUE(Propose(p)) << mirror;
  }
  p.debian_mirror = "OFFICIAL";
  EXPECT_EQ(Propose(p).error().message(),
            "Debian 软件源只能选择官方源优先、指定国内镜像优先或固定官方源");

  p = Valid();
  p.mobile_relay = " https://relay.example:8443/ ";
  ASSERT_TRUE(Propose(p));
  EXPECT_EQ(Propose(p)->preferences.mobile_relay, "https://relay.example:8443");
  // A relay of this computer may speak plain http on a loopback address.
  p.mobile_relay = "http://127.0.0.1:8080";
  EXPECT_EQ(Propose(p)->preferences.mobile_relay, "http://127.0.0.1:8080");
  // Each entry breaks the origin rule in its own way: a path, a user name, plain http to a host
  // that is not loopback, a query, no host, and a foreign scheme.
  for (std::string bad : {"https://relay.example/room", "https://u@relay.example", "http://relay.example",
                          "https://relay.example?x=1", "https://", "ftp://relay.example"}) {
    p.mobile_relay = bad;
    EXPECT_EQ(Propose(p).error().message(), "中继地址须为 HTTPS 地址，只包含主机和可选端口") << bad;
  }

  p = Valid();
  // Checks both sides of the limit: 4096 bytes pass and 4097 are refused.
  p.claude_terminal_command = std::string(4096, 'c');
  EXPECT_TRUE(Propose(p));
  p.claude_terminal_command = std::string(4097, 'c');
  EXPECT_EQ(Propose(p).error().message(), "Claude 终端命令必须为一行，且不超过 4096 字节");
  p.claude_terminal_command = "claude\n--x";
  EXPECT_FALSE(Propose(p));
  p.claude_terminal_command = "   ";
  EXPECT_EQ(Propose(p)->preferences.claude_terminal_command, "claude");

  p = Valid();
  EXPECT_EQ(Propose(p)->preferences.browser_home_url, kDefaultHomePage);
  // The upper-case scheme passes the check and is stored as typed; just the surrounding spaces go.
  p.browser_home_url = " HTTP://example.com/start ";
  EXPECT_EQ(Propose(p)->preferences.browser_home_url, "HTTP://example.com/start");
  for (std::string bad : {"https://u:p@example.com/", "ftp://example.com/", "example.com", "https://"}) {
    p.browser_home_url = bad;
    EXPECT_EQ(Propose(p).error().message(),
              "浏览器默认网站必须是完整的 HTTP 或 HTTPS 网址，且不能包含用户名或密码")
        << bad;
  }

  p = Valid();
  p.workspace = dir_ + "/missing";
  EXPECT_EQ(Propose(p).error().message(), "项目目录不存在或无法访问");
  testing::MakeDirs(dir_ + "/proj");
  // The trailing slash tests that the stored path is the cleaned one, not the submitted text.
  p.workspace = dir_ + "/proj/";
  EXPECT_EQ(Propose(p)->preferences.workspace, dir_ + "/proj");
}

TEST_F(SettingsTest, SmallRules) {
  // EXPECT_FALSE on an Error means that the directory was accepted.
  EXPECT_FALSE(MountableEnvironmentDir(dir_ + "/config-downloads"));
  base::Error spaced = MountableEnvironmentDir("/home/My Name/.tolv-downloads");
  EXPECT_EQ(spaced.message(),
            "Tolv 的内部传输目录 /home/My Name/.tolv-downloads 路径含有空格，Vuvu 无法把它共享进环境。"
            "该目录位于 Tolv 配置目录旁，配置目录的路径含空格（例如用户目录名含空格）时就会出现。请把 "
            "Tolv 配置目录移到不含空格的路径后再启动，步骤见故障排查文档“用户目录含空格时环境无法启动”。");
  // A quote is refused for a reason other than white space, so the message takes the form with the
  // reason in brackets.
  base::Error quoted = MountableEnvironmentDir("/home/a\"b");
  EXPECT_NE(quoted.message().find("Vuvu 无法把它共享进环境（"), std::string::npos) << quoted.message();
  Preferences prefs;
  EXPECT_EQ(ClaudeTerminalCommand(prefs), "claude");
  EXPECT_EQ(GuestPath("/home/me/p"), "/home/me/p");
  // Switches the path rules to Windows until the end of the test, so the Unix-style check has to
  // come before it.
  paths::ScopedRules windows(true);
  EXPECT_EQ(GuestPath("C:\\Users\\me\\p"), "/c/Users/me/p");
  EXPECT_EQ(GuestPath("\\\\server\\share"), "//server/share");
}

TEST_F(SettingsTest, OverlappingWritersOfDifferentKeysBothSurvive) {
  testing::FakeHost host;
  host.profile = config_;
  // Both threads must share this object, because the lock belongs to the instance. With separate
  // writers a stale copy could erase the other thread's key.
  PreferencesWriter writer;
  std::thread a([&] {
    // ASSERT_FALSE returns from the lambda alone, so a failure ends this thread's loop and the
    // joins below still run.
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(writer.Update(host, [](Preferences& p) { p.host_tools = true; }));
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(writer.Update(host, [](Preferences& p) { p.debian_mirror = "nju"; }));
    }
  });
  a.join();
  b.join();
  EXPECT_TRUE(host.prefs().host_tools);
  EXPECT_EQ(host.prefs().debian_mirror, "nju");
  const std::string file = platform::testing::ReadFile(config_ + "/workbench.json");
  EXPECT_NE(file.find("\"host_tools\": true"), std::string::npos);
  EXPECT_NE(file.find("\"debian_mirror\": \"nju\""), std::string::npos);
  // A failed write stores nothing back.
  host.profile = dir_ + "/no/such/dir/file";
  // Makes "no" a regular file, so the profile path runs through something that is not a directory
  // and the write has to fail.
  platform::testing::WriteFile(dir_ + "/no", "file", 0600);
  EXPECT_TRUE(writer.Update(host, [](Preferences& p) { p.keyboard = "mac"; }));
  // The keyboard is still empty, so the changed copy was dropped and not stored.
  EXPECT_EQ(host.prefs().keyboard, "");
}

}  // namespace
}  // namespace tolv::guest::environment
