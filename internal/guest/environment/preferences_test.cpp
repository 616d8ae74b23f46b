#include "internal/guest/environment/preferences.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

using PreferencesTest = platform::testing::TempDirTest;

TEST_F(PreferencesTest, ReadingAtStart) {
  Preferences defaults = DefaultPreferences();
  EXPECT_EQ(defaults.keyboard, "native");
  EXPECT_TRUE(defaults.auto_timezone);
  EXPECT_TRUE(defaults.auto_language);
  EXPECT_TRUE(defaults.project_file_cache);
  EXPECT_FALSE(defaults.reuse_claude_login);
  EXPECT_EQ(defaults.host_plugins_off, "");

  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no workbench.json
    Preferences want;
    bool problem;
  };
  Preferences missing = defaults;
  missing.host_plugins_off = "commands";
  Preferences existing = defaults;
  existing.auto_language = false;
  Preferences read = existing;
  read.keyboard = "mac";
  read.auto_timezone = false;
  read.host_tools = true;
  read.debian_mirror = "nju";
  Preferences with_language = existing;
  with_language.auto_language = true;
  with_language.clock_12_hour = true;
  Preferences partial = existing;
  partial.workspace = "/p";
  partial.clock_12_hour = true;

  const std::vector<Case> cases = {
      {"missing file", std::nullopt, missing, false},
      {"empty object", "{}", existing, false},
      {"keys over the defaults, unknown keys ignored",
       R"({"keyboard":"mac","auto_timezone":false,"host_tools":true,"debian_mirror":"nju","later_key":1})",
       read, false},
      {"auto_language given", R"({"auto_language":true,"clock_12_hour":true})", with_language,
       false},
      {"not JSON", "{\"keyboard\":\"mac\",", existing, true},
      {"a value of the wrong type skips that key only",
       R"({"workspace":"/p","keyboard":5,"clock_12_hour":true})", partial, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("workbench.json");
    ::unlink(path.c_str());
    if (c.file) {
      ASSERT_FALSE(platform::WritePrivateFile(path, *c.file));
    }
    base::Error problem;
    EXPECT_EQ(*json::Encode(ReadPreferences(dir_, &problem)), *json::Encode(c.want));
    EXPECT_EQ(static_cast<bool>(problem), c.problem) << problem.message();
  }

  // A workbench.json that is there but cannot be read keeps every default:
  // auto_language stays on and host_plugins_off stays empty.
  const std::string path = Path("workbench.json");
  struct Unreadable {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Unreadable> unreadable = {
      {"readable by others",
       [&] { platform::testing::WriteFile(path, R"({"keyboard":"mac"})", 0644); }},
      {"a folder", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
      {"a link to a private file",
       [&] {
         ASSERT_FALSE(platform::WritePrivateFile(Path("real.json"), R"({"keyboard":"mac"})"));
         ASSERT_EQ(::symlink(Path("real.json").c_str(), path.c_str()), 0);
       }},
  };
  for (const Unreadable& u : unreadable) {
    SCOPED_TRACE(u.name);
    ASSERT_FALSE(platform::RemoveAll(path));
    u.make();
    base::Error problem;
    EXPECT_EQ(*json::Encode(ReadPreferences(dir_, &problem)), *json::Encode(defaults));
    EXPECT_TRUE(problem);
  }
}

TEST(PreferencesRecord, KeyOrderAndOmitRules) {
  Preferences p;
  EXPECT_EQ(
      *json::Encode(p),
      R"({"reuse_claude_login":false,"transfer_allow_unclean":false,"balanced_display":false,)"
      R"("project_file_cache":false,"workspace":"","browser_home_url":"",)"
      R"("claude_terminal_command":"","keyboard":"","clock_12_hour":false,)"
      R"("auto_timezone":false,"auto_language":false})");
  p.host_tools = true;
  p.host_plugins_off = "commands";
  p.mobile_relay = "https://relay.example:8443";
  p.debian_mirror = "auto";
  p.install_tls12_compat = true;
  p.tls_client_hello_split = true;
  p.location_ipinfo_fallback = true;
  const std::string text = *json::Encode(p);
  EXPECT_NE(
      text.find(R"("project_file_cache":false,"host_tools":true,"host_plugins_off":"commands",)"
                R"("mobile_relay":"https://relay.example:8443","workspace":"")"),
      std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(R"("auto_language":false,"debian_mirror":"auto",)"
                             R"("install_tls12_compat":true,"tls_client_hello_split":true,)"
                             R"("location_ipinfo_fallback":true})"))
      << text;
  Preferences back;
  ASSERT_FALSE(json::DecodeStrict(text, back));
  EXPECT_EQ(back, p);
}

TEST(SettingsRecord, PreferencesFirstThenConfiguration) {
  Settings s;
  s.keyboard = "native";
  s.dns_url = "https://dns.example/dns-query";
  s.timezone = "Asia/Shanghai";
  s.locale = "zh_CN.UTF-8";
  s.browser_language = "zh-CN";
  s.exit_policy.mode = "dynamic";
  s.exit_policy.scope = "country";
  s.exit_policy.country_code = "JP";
  const std::string text = *json::Encode(s);
  EXPECT_TRUE(text.starts_with(R"({"reuse_claude_login":false,)")) << text;
  EXPECT_TRUE(text.ends_with(
      R"("auto_language":false,"dns_url":"https://dns.example/dns-query","dns_fallback_urls":[],)"
      R"("dns_public_fallback":false,"dns_bootstrap_urls":[],"timezone":"Asia/Shanghai",)"
      R"("locale":"zh_CN.UTF-8","browser_language":"zh-CN",)"
      R"("exit_policy":{"mode":"dynamic","scope":"country","country_code":"JP"}})"))
      << text;
}

TEST(SettingsProposal, ReadStrictlyOverWhatTheRouteFilledIn) {
  // The route fills some keys from the current values, then reads the body
  // over them: keys the body leaves out keep those values.
  SettingsProposal p;
  p.balanced_display = true;
  p.dns_fallback_urls = {"https://a.example/dns"};
  ASSERT_FALSE(json::DecodeStrict(
      R"({"keyboard":"mac","dns_url":"https://d.example","save_static_draft":true,)"
      R"("exit_policy":{"mode":"static","scope":"ip","ip":"203.0.113.9"}})",
      p));
  EXPECT_EQ(p.keyboard, "mac");
  EXPECT_TRUE(p.balanced_display);
  EXPECT_EQ(p.dns_fallback_urls, std::vector<std::string>{"https://a.example/dns"});
  EXPECT_EQ(p.dns_url, "https://d.example");
  EXPECT_TRUE(p.save_static_draft);
  EXPECT_EQ(p.exit_policy.ip, "203.0.113.9");

  // A key that neither record declares is refused.
  SettingsProposal q;
  base::Error err = json::DecodeStrict(R"({"keyboard":"mac","proxy_url":"x"})", q);
  ASSERT_TRUE(err);
  const auto* decode = base::As<json::DecodeError>(err);
  ASSERT_NE(decode, nullptr);
  EXPECT_EQ(decode->type(), json::DecodeError::Type::UnknownField);
  EXPECT_EQ(decode->field(), "proxy_url");
  // The settings reply itself has no save_static_draft key.
  Settings s;
  EXPECT_TRUE(json::DecodeStrict(R"({"save_static_draft":true})", s));
}

TEST(FillKeyboard, OnlyAnEmptyKeyboardBecomesNative) {
  Preferences p;
  FillKeyboard(p);
  EXPECT_EQ(p.keyboard, "native");
  p.keyboard = "mac";
  FillKeyboard(p);
  EXPECT_EQ(p.keyboard, "mac");
}

}  // namespace
}  // namespace tolv::guest::environment
