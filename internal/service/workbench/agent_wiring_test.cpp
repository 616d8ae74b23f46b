#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agents/agentroutes/service_control.h"
#include "internal/guest/environment/agent_settings.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/routes_test_util.h"

namespace tolv::service::workbench {
namespace {

using testing::RouteTest;

// A runtime with settings: the view is the preferences with a fixed
// environment configuration; proposals and applied settings are recorded.
class SettingsRuntime : public guest::environment::Runtime {
 public:
  std::mutex mu;
  std::vector<guest::environment::SettingsProposal> proposed;
  std::vector<guest::environment::SettingsProposal> applied;
  std::string refuse;  // a proposal error text

  bool HasSettings() override { return true; }
  base::Result<guest::environment::Settings> SettingsView(
      const guest::environment::Preferences& prefs) override {
    guest::environment::Settings s;
    static_cast<guest::environment::Preferences&>(s) = prefs;
    s.dns_url = "https://dns.example/dns-query";
    s.dns_fallback_urls = {"https://a.example/q", "https://b.example/q"};
    s.timezone = "Asia/Tokyo";
    s.exit_policy.mode = "static";
    s.exit_policy.scope = "country";
    s.exit_policy.ip = "203.0.113.1";
    s.exit_policy.country_code = "JP";
    return s;
  }
  base::Result<guest::environment::Preferences> ProposedSettings(
      const std::string&, const guest::environment::SettingsProposal& p) override {
    std::lock_guard lock(mu);
    proposed.push_back(p);
    if (!refuse.empty()) return base::Fail(base::Error::New(refuse));
    return static_cast<const guest::environment::Preferences&>(p);
  }
  base::Error ApplyWithOptions(const base::Context&, const guest::environment::SettingsProposal& p,
                               bool) override {
    std::lock_guard lock(mu);
    applied.push_back(p);
    return {};
  }
};

class AgentRoutesTest : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    server_ = NewServer(false, false);
  }

  std::shared_ptr<SettingsRuntime> WithSettings() {
    auto rt = std::make_shared<SettingsRuntime>();
    auto n = std::make_shared<Neighbours>();
    n->runtime = rt;
    server_->neighbours = n;
    return rt;
  }

  std::string Line(const web::ResponseRecorder& w) {
    return w.body().substr(0, w.body().find('\n'));
  }

  jobs::Job WaitIdle() {
    for (int i = 0; i < 1000 && server_->Jobs().Busy(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return server_->Jobs().Snapshot();
  }

  std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(AgentRoutesTest, RoutesAreListedAndStubsGone) {
  ASSERT_FALSE(server_->BuildRoutes());
  auto patterns = server_->RoutePatterns();
  std::vector<std::string> expected = {
      "GET /api/agent/routes",          "GET /api/agent/jobs/{id}",
      "POST /api/agent/settings",       "GET /api/agent/native",
      "POST /api/agent/native",         "POST /api/agent/native/window",
      "GET /api/agent/native/{id}",     "POST /api/agent/native/{id}/complete"};
  ASSERT_GE(patterns.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(patterns.begin(), patterns.begin() + expected.size()),
            expected);
  for (const PendingRoute& p : PendingRoutes()) {
    EXPECT_NE(p.pattern.rfind("GET /api/agent/", 0), 0u) << p.pattern;
    EXPECT_NE(p.pattern.rfind("POST /api/agent/", 0), 0u) << p.pattern;
  }
}

TEST_F(AgentRoutesTest, JobReadAnswersGoneForUnknownIds) {
  auto w = Send("GET", "/api/agent/jobs/0123456789ab");
  EXPECT_EQ(w.status(), 410);
  EXPECT_EQ(Line(w), "Original job no longer available");
}

TEST_F(AgentRoutesTest, SettingsPatchRulesThatHoldInEveryBuild) {
  struct Case {
    std::string body;
    int status;
    std::string text;
    std::string recovery;
  };
  for (const Case& c : {
           Case{R"({"patch":{}})", 400, "patch must contain at least one setting", ""},
           Case{R"({})", 400, "patch must contain at least one setting", ""},
           Case{R"({"patch":{"browser_home_url":"https://a.example/","timezone":"UTC"}})", 400,
                "Change browser_home_url through browser.preferences.set separately from "
                "environment settings",
                "browser.preferences.set"},
           Case{R"({"patch":{"browser_home_url":5}})", 400, "Invalid browser_home_url", ""},
           Case{R"({"patch":{"timezone":"UTC"}})", 501, NotBuiltText("环境状态与设置"), ""},
       }) {
    auto w = Send("POST", "/api/agent/settings", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(Line(w), c.text) << c.body;
    EXPECT_EQ(w.sent_header().Get("X-Tolv-Recovery"), c.recovery) << c.body;
  }
  auto unknown = Send("POST", "/api/agent/settings", R"({"patch":{"x":1},"other":true})");
  EXPECT_EQ(unknown.status(), 400);
}

TEST_F(AgentRoutesTest, HomePageAloneIsSavedAtOnce) {
  const std::string prefs = dir_ + "/workbench.json";
  auto w = Send("POST", "/api/agent/settings",
                R"({"patch":{"browser_home_url":"  https://start.example/home  "}})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Line(w), R"({"browser_home_url":"https://start.example/home"})");
  EXPECT_NE(ReadFile(prefs).find("https://start.example/home"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(prefs).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    std::lock_guard lock(server_->mu);
    EXPECT_EQ(server_->preferences.browser_home_url, "https://start.example/home");
  }
  const std::string before = ReadFile(prefs);
  for (const char* bad : {"ftp://start.example/", "https://user:pass@start.example/",
                          "not a url", "https:///nohost"}) {
    auto refused = Send("POST", "/api/agent/settings",
                        std::string(R"({"patch":{"browser_home_url":")") + bad + "\"}}");
    EXPECT_EQ(refused.status(), 400) << bad;
    EXPECT_EQ(Line(refused), "新标签页地址必须是完整的 HTTP 或 HTTPS 网址，且不能包含用户名或密码")
        << bad;
  }
  EXPECT_EQ(ReadFile(prefs), before);
}

TEST_F(AgentRoutesTest, HomePageSaveTriesTheOperationLock) {
  std::unique_lock busy(server_->op);
  auto w = Send("POST", "/api/agent/settings",
                R"({"patch":{"browser_home_url":"https://start.example/"}})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(Line(w), "环境正在执行其他操作，请稍后保存");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/workbench.json"));
}

TEST_F(AgentRoutesTest, DryRunMergesAndWritesNothing) {
  auto rt = WithSettings();
  auto w = Send("POST", "/api/agent/settings",
                R"({"patch":{"exit_policy":{"ip":"198.51.100.7"},"dns_fallback_urls":["https://c.example/q"],"clock_12_hour":true},"dry_run":true})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto v = json::Parse(w.body());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["exit_policy"]["ip"], "198.51.100.7");
  EXPECT_EQ((*v)["exit_policy"]["country_code"], "JP");
  EXPECT_EQ((*v)["exit_policy"]["mode"], "static");
  EXPECT_EQ((*v)["dns_fallback_urls"].size(), 1u);
  EXPECT_EQ((*v)["dns_fallback_urls"][0], "https://c.example/q");
  EXPECT_EQ((*v)["clock_12_hour"], true);
  EXPECT_EQ((*v)["timezone"], "Asia/Tokyo");
  EXPECT_TRUE(rt->applied.empty());
  EXPECT_FALSE(server_->Jobs().Busy());
  EXPECT_TRUE(server_->Jobs().Snapshot().id.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/workbench.json"));
  // A home page in a dry run takes the general path.
  auto home = Send("POST", "/api/agent/settings",
                   R"({"patch":{"browser_home_url":"https://start.example/"},"dry_run":true})");
  ASSERT_EQ(home.status(), 200) << home.body();
  EXPECT_EQ((*json::Parse(home.body()))["browser_home_url"], "https://start.example/");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/workbench.json"));
}

TEST_F(AgentRoutesTest, BadPatchesAreRefused) {
  auto rt = WithSettings();
  struct Case {
    std::string patch;
    std::string text;
  };
  for (const Case& c : {Case{R"({"timezone":null})", "settings cannot be null"},
                        Case{R"({"exit_policy":{"ip":null}})", "settings cannot be null"},
                        Case{R"({"no_such_setting":1})", "unknown setting or invalid value"},
                        Case{R"({"clock_12_hour":"yes"})", "unknown setting or invalid value"},
                        Case{R"({"exit_policy":{"extra":"x"}})", "unknown setting or invalid value"}}) {
    auto w = Send("POST", "/api/agent/settings", R"({"patch":)" + c.patch + "}");
    EXPECT_EQ(w.status(), 400) << c.patch;
    EXPECT_EQ(Line(w), c.text) << c.patch;
  }
  rt->refuse = "键盘布局无效";
  auto w = Send("POST", "/api/agent/settings", R"({"patch":{"keyboard":"qwerty"}})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(Line(w), "键盘布局无效");
  EXPECT_TRUE(rt->applied.empty());
}

TEST_F(AgentRoutesTest, PatchStartsASettingsJobForTheAgent) {
  auto rt = WithSettings();
  auto w = Send("POST", "/api/agent/settings",
                R"({"patch":{"exit_policy":{"ip":"198.51.100.7"}},"save_static_draft":true})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto v = json::Parse(w.body());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["kind"], "settings");
  EXPECT_EQ((*v)["initiator"], "agent");
  jobs::Job done = WaitIdle();
  EXPECT_FALSE(done.running);
  EXPECT_EQ(done.error, "");
  std::lock_guard lock(rt->mu);
  ASSERT_EQ(rt->applied.size(), 1u);
  EXPECT_EQ(rt->applied[0].exit_policy.ip, "198.51.100.7");
  EXPECT_EQ(rt->applied[0].exit_policy.country_code, "JP");
  EXPECT_TRUE(rt->applied[0].save_static_draft);
  // The job can be read back by id.
  auto read = Send("GET", "/api/agent/jobs/" + done.id);
  EXPECT_EQ(read.status(), 200);
  EXPECT_EQ((*json::Parse(read.body()))["id"], done.id);
}

TEST(MergeAgentSettings, NestedMergeAndReplacement) {
  auto current = json::Parse(R"({"a":{"x":1,"y":2},"list":[1,2],"s":"old","n":null})");
  auto patch = json::Parse(R"({"a":{"y":3},"list":[9],"s":"new","n":{"k":true},"fresh":{"z":0}})");
  ASSERT_TRUE(current && patch);
  ASSERT_FALSE(guest::environment::MergeAgentSettings(*current, *patch));
  auto want = json::Parse(
      R"({"a":{"x":1,"y":3},"list":[9],"s":"new","n":{"k":true},"fresh":{"z":0}})");
  EXPECT_EQ(json::Write(*current).value(), json::Write(*want).value());
  auto deep_null = json::Parse(R"({"a":{"b":{"c":null}}})");
  base::Error err = guest::environment::MergeAgentSettings(*current, *deep_null);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "settings cannot be null");
}

TEST_F(AgentRoutesTest, NativeSubmissionNeedsTheTrustedView) {
  auto w = Send("POST", "/api/agent/native", R"({"request":{"action":"pick"},"connection_id":"local"})");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(Line(w), "Native submission requires the local launcher");
  auto unknown = Send("GET", "/api/agent/native/0123456789abcdef01234567");
  EXPECT_EQ(unknown.status(), 410);
  auto claim = Send("GET", "/api/agent/native?consumer=window");
  EXPECT_EQ(claim.status(), 403);
  EXPECT_EQ(Line(claim), "Native window proof required");
}

TEST_F(AgentRoutesTest, WindowRegistrationRedeemsALaunchTicket) {
  ASSERT_FALSE(server_->BuildRoutes());
  std::string ticket = server_->tickets.Issue(TicketScope::Plain);
  auto first = Send("POST", "/api/agent/native/window", R"({"ticket":")" + ticket + "\"}");
  ASSERT_EQ(first.status(), 200) << first.body();
  auto v = json::Parse(first.body());
  ASSERT_TRUE(v);
  std::string proof = (*v)["window_proof"];
  EXPECT_EQ(proof.size(), 64u);
  auto again = Send("POST", "/api/agent/native/window", R"({"ticket":")" + ticket + "\"}");
  EXPECT_EQ(again.status(), 403);
  EXPECT_EQ(Line(again), "A fresh native launch ticket is required");
}

TEST_F(AgentRoutesTest, WorkspaceControlUsesTheServicePreferences) {
  std::filesystem::create_directories(dir_ + "/plugins/use-tolv");
  int reloads = 0;
  // The service's preferences and their writer come with its route table.
  (void)server_->Routes();
  auto bridge = agents::agentroutes::StartWorkspaceControlBridge(server_->registry, server_->profile,
                                                                 [&reloads] { ++reloads; });
  ASSERT_TRUE(bridge) << bridge.error().message();
  web::ResponseRecorder w;
  web::Request r;
  r.method = "POST";
  r.path = "/extensions";
  web::StringBody body(R"({"action":"disable","name":"workspace-control"})");
  r.body = &body;
  r.content_length = 48;
  r.header.Set("Authorization", "Bearer " + (*bridge)->Token());
  (*bridge)->Handler()(w, r);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(reloads, 1);
  {
    std::lock_guard lock(server_->mu);
    EXPECT_EQ(server_->preferences.host_plugins_off, "use-tolv");
  }
  EXPECT_NE(ReadFile(dir_ + "/workbench.json").find("use-tolv"), std::string::npos);

  web::ResponseRecorder pw;
  web::Request pr;
  pr.method = "POST";
  pr.path = "/preferences";
  web::StringBody pbody(R"({"claude_terminal_command":" claude --x "})");
  pr.body = &pbody;
  pr.content_length = 42;
  pr.header.Set("Authorization", "Bearer " + (*bridge)->Token());
  (*bridge)->Handler()(pw, pr);
  ASSERT_EQ(pw.status(), 200) << pw.body();
  std::lock_guard lock(server_->mu);
  EXPECT_EQ(server_->preferences.claude_terminal_command, "claude --x");
  EXPECT_EQ(server_->preferences.host_plugins_off, "use-tolv");
}

}  // namespace
}  // namespace tolv::service::workbench
