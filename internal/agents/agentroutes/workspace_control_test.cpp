#include "internal/agents/agentroutes/workspace_control.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/server.h"

namespace tolv::agents::agentroutes {
namespace {

using njson = nlohmann::json;

class WorkspaceControlTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    WorkspaceControlEnv env;
    env.config_dir = dir_;
    env.default_home_page = "https://start.example/";
    env.preferences = [this] {
      std::lock_guard lock(mu_);
      return prefs_;
    };
    env.update_preferences = [this](const std::function<void(guest::environment::Preferences&)>& change)
        -> base::Result<guest::environment::Preferences> {
      std::lock_guard lock(mu_);
      guest::environment::Preferences copy = prefs_;
      change(copy);
      if (base::Error err = records::WritePrivate(dir_ + "/workbench.json", copy)) {
        return base::Fail(err);
      }
      prefs_ = copy;
      return copy;
    };
    env.set_plugin_on = [this](const std::string& folder, bool on) -> base::Error {
      std::lock_guard lock(mu_);
      calls_.push_back(folder + (on ? ":on" : ":off"));
      if (!std::filesystem::is_directory(dir_ + "/plugins/" + folder)) {
        return base::Error::New("没有找到这个插件");
      }
      return {};
    };
    env.schedule_reload = [this] { ++reloads_; };
    auto b = WorkspaceControlBridge::Start(std::move(env));
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
  }
  void TearDown() override {
    bridge_.reset();
    TempDirTest::TearDown();
  }

  struct Got {
    int status = 0;
    std::string body;
    njson value() const { return njson::parse(body, nullptr, false); }
    std::string text() const { return body.substr(0, body.find('\n')); }
  };

  Got Send(std::string method, std::string path, std::string body = "",
           std::string auth = "") {
    if (auth.empty()) auth = "Bearer " + bridge_->Token();
    auto req = body.empty() ? web::NewRequest(base::Context::Background(), method, bridge_->URL() + path)
                            : web::NewRequest(base::Context::Background(), method,
                                              bridge_->URL() + path, body);
    EXPECT_TRUE(req);
    if (auth != "none") req->header.Set("Authorization", auth);
    auto resp = client_.Do(std::move(*req));
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    Got g;
    if (!resp) return g;
    g.status = resp->status;
    char buf[65536];
    while (true) {
      auto n = resp->body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      g.body.append(buf, *n);
    }
    return g;
  }

  std::string ReadFile(const std::string& name) {
    std::ifstream in(Path(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::mutex mu_;
  guest::environment::Preferences prefs_;
  std::vector<std::string> calls_;
  std::atomic<int> reloads_{0};
  web::Client client_;
  std::unique_ptr<WorkspaceControlBridge> bridge_;
};

TEST_F(WorkspaceControlTest, BearerCheckComesFirst) {
  EXPECT_EQ(bridge_->URL().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(bridge_->Token().size(), 64u);
  for (const std::string& auth : {std::string("none"), "bearer " + bridge_->Token(),
                                  std::string("Bearer ") + std::string(64, '0')}) {
    Got g = Send("GET", "/status", "", auth);
    EXPECT_EQ(g.status, 401) << auth;
    EXPECT_EQ(g.text(), "unauthorized");
  }
  EXPECT_EQ(Send("GET", "/nope", "", "none").status, 401);
  EXPECT_EQ(Send("GET", "/nope").status, 404);
}

TEST_F(WorkspaceControlTest, StatusShowsDefaults) {
  Got g = Send("GET", "/status");
  ASSERT_EQ(g.status, 200) << g.body;
  njson v = g.value();
  EXPECT_EQ(v["appearance"], njson::parse(R"({"mode":"system","ui_font_size":14,"code_font_size":13,
      "pointer_cursors":false,"font_smoothing":true,"reduced_motion":"system",
      "light_accent":"#339cff","dark_accent":"#339cff","light_surface":"#ffffff",
      "dark_surface":"#181818","light_ink":"#1a1c1f","dark_ink":"#ffffff"})"));
  EXPECT_EQ(v["preferences"]["claude_terminal_command"], "claude");
  EXPECT_EQ(v["preferences"]["browser_home_url"], "https://start.example/");
  EXPECT_EQ(v["preferences"].size(), 7u);
  EXPECT_EQ(v["project_folders"], njson::array());
  EXPECT_EQ(v["extensions"], njson::array());
  EXPECT_EQ(v["pending_draft_count"], 0);
}

TEST_F(WorkspaceControlTest, AppearanceUpdates) {
  Got empty = Send("POST", "/appearance", "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.value()["updated"], true);
  EXPECT_EQ(empty.value()["appearance"]["mode"], "system");
  struct stat st {};
  ASSERT_EQ(::stat(Path("appearance.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Got dark = Send("POST", "/appearance", R"({"mode":"dark","dark_accent":"#ff0000"})");
  ASSERT_EQ(dark.status, 200);
  EXPECT_EQ(dark.value()["appearance"]["mode"], "dark");
  EXPECT_EQ(dark.value()["appearance"]["dark_accent"], "#ff0000");
  const std::string saved = ReadFile("appearance.json");

  Got range = Send("POST", "/appearance", R"({"ui_font_size":40})");
  EXPECT_EQ(range.status, 400);
  EXPECT_EQ(range.text(), "界面字号范围为 12–24，代码字号范围为 10–24");
  EXPECT_EQ(ReadFile("appearance.json"), saved);

  Got trailing = Send("POST", "/appearance", "{} {}");
  EXPECT_EQ(trailing.status, 400);
  EXPECT_EQ(trailing.text(), "invalid appearance update: unexpected trailing JSON content");
  Got unknown = Send("POST", "/appearance", R"({"accent":"x"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.text().rfind("invalid appearance update: ", 0), 0u);

  // Exactly the limit is read; one byte more is too large.
  std::string exact = "{" + std::string(65536 - 2, ' ') + "}";
  EXPECT_EQ(Send("POST", "/appearance", exact).status, 200);
  std::string over = "{" + std::string(65536 - 1, ' ') + "}";
  Got big = Send("POST", "/appearance", over);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.text(), "invalid appearance update: request body too large");
}

TEST_F(WorkspaceControlTest, PreferencesUpdates) {
  for (const std::string& bad :
       {std::string("ftp://start.example/"), std::string("https://user:pass@start.example/"),
        "https://start.example/" + std::string(2048, 'a'), std::string("nothing")}) {
    Got g = Send("POST", "/preferences", njson{{"browser_home_url", bad}}.dump());
    EXPECT_EQ(g.status, 400) << bad;
    EXPECT_EQ(g.text(), "browser_home_url must be a valid http or https URL") << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(Path("workbench.json")));
  Got long_cmd = Send("POST", "/preferences",
                      njson{{"claude_terminal_command", std::string(201, 'c')}}.dump());
  EXPECT_EQ(long_cmd.status, 400);
  EXPECT_EQ(long_cmd.text(),
            "claude_terminal_command must be a single-line command up to 200 characters");
  EXPECT_EQ(Send("POST", "/preferences", R"({"claude_terminal_command":"a\nb"})").status, 400);
  EXPECT_EQ(Send("POST", "/preferences", R"({"claude_terminal_command":"   "})").status, 400);
  Got ok = Send("POST", "/preferences",
                njson{{"claude_terminal_command", "  " + std::string(200, 'c') + " "},
                     {"clock_12_hour", true},
                     {"browser_home_url", " https://home.example/x "}}
                    .dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.value()["preferences"]["claude_terminal_command"], std::string(200, 'c'));
  EXPECT_EQ(ok.value()["preferences"]["browser_home_url"], "https://home.example/x");
  EXPECT_EQ(ok.value()["preferences"]["clock_12_hour"], true);
  EXPECT_NE(ReadFile("workbench.json").find(std::string(200, 'c')), std::string::npos);
}

TEST_F(WorkspaceControlTest, Extensions) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  for (const Case& c : {
           Case{R"({"action":"disable","name":"commands"})", 403,
                "built-in core tools cannot be changed by this action"},
           Case{R"({"action":"remove","name":"x"})", 400, "action must be enable, disable, or reload"},
           Case{R"({"action":"enable","name":"Bad_Name"})", 400, "invalid extension name"},
           Case{R"({"action":"enable","name":""})", 400, "invalid extension name"},
           Case{R"({"action":"enable","name":"missing"})", 400, "没有找到这个插件"},
       }) {
    Got g = Send("POST", "/extensions", c.body);
    EXPECT_EQ(g.status, c.status) << c.body;
    EXPECT_EQ(g.text(), c.text) << c.body;
  }
  EXPECT_EQ(reloads_.load(), 0);
  std::filesystem::create_directories(Path("plugins/use-tolv"));
  Got off = Send("POST", "/extensions", R"({"action":"disable","name":"workspace-control"})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.text(),
            R"({"ok":true,"action":"disable","name":"workspace-control","reloading":true})");
  Got on = Send("POST", "/extensions", R"({"action":"enable","name":"use-tolv"})");
  EXPECT_EQ(on.value()["name"], "workspace-control");
  Got reload = Send("POST", "/extensions", R"({"action":"reload"})");
  EXPECT_EQ(reload.text(), R"({"ok":true,"action":"reload","reloading":true})");
  EXPECT_EQ(reloads_.load(), 3);
  std::lock_guard lock(mu_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"missing:on", "use-tolv:off", "use-tolv:on"}));
}

TEST_F(WorkspaceControlTest, CloseStopsServing) {
  const std::string url = bridge_->URL();
  bridge_->Close();
  bridge_->Close();
  auto req = web::NewRequest(base::Context::Background(), "GET", url + "/status");
  ASSERT_TRUE(req);
  EXPECT_FALSE(client_.Do(std::move(*req)));
}

TEST(WorkspaceControlEnv, OnlyTheHostPluginGetsTheVariables) {
  auto b = WorkspaceControlBridge::Start({});
  ASSERT_TRUE(b);
  auto vars = WorkspaceControlPluginEnv(b->get(), "use-tolv", "host");
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(vars[0], "WORKSPACE_CONTROL_URL=" + (*b)->URL());
  EXPECT_EQ(vars[1], "WORKSPACE_CONTROL_TOKEN=" + (*b)->Token());
  EXPECT_TRUE(WorkspaceControlPluginEnv(b->get(), "use-tolv", "guest").empty());
  EXPECT_TRUE(WorkspaceControlPluginEnv(b->get(), "other", "host").empty());
  EXPECT_TRUE(WorkspaceControlPluginEnv(nullptr, "use-tolv", "host").empty());
}

TEST(ReloadScheduler, SkipsWhileAnOperationRunsAndRestartsOtherwise) {
  std::mutex op;
  std::atomic<int> closed{0}, started{0};
  ReloadScheduler::Env env;
  env.op = &op;
  env.closing = [] { return false; };
  env.ready = [] { return true; };
  env.host_tools_on = [] { return true; };
  env.close_host_tools = [&] { ++closed; };
  env.ensure_host_tools = [&] { ++started; };
  env.delay = std::chrono::milliseconds(20);
  {
    // While an operation runs, a reload does nothing: the scheduler's close
    // waits for it, with the operation still held.
    ReloadScheduler skipped(env);
    std::unique_lock busy(op);
    skipped.Schedule();
    skipped.Close();
    busy.unlock();
    EXPECT_EQ(started.load(), 0);
  }
  // Free: each reload closes the host tools and starts them again. Each is
  // waited for (the close joins it) before the next is asked, as two reloads
  // that overlapped would find each other's operation running.
  for (int n = 1; n <= 2; ++n) {
    ReloadScheduler s(env);
    s.Schedule();
    s.Close();
    EXPECT_EQ(started.load(), n);
  }
  EXPECT_EQ(closed.load(), 2);
  EXPECT_EQ(started.load(), 2);
}

}  // namespace
}  // namespace tolv::agents::agentroutes
