// The plugin desktop application route against the fixture guest plugin:
// the instance id rule, the refusals in their order, the state query (the
// real program, with a systemctl that answers as a failed unit) and the
// credentials.
#include "internal/desktopapps/route.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/platform/test_util.h"
#include "internal/proc/proc.h"
#include "internal/web/test_request.h"

namespace tolv::desktopapps {
namespace {

namespace fs = std::filesystem;

class DesktopAppRouteTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    fs::create_directories(Path("plugins"));
    fs::copy(TOLV_DESKTOP_APPS_FIXTURE, Path("plugins/viewer-kit"), fs::copy_options::recursive);
    core_.container_configured = [this] { return container_; };
    core_.vm_running = [this](const base::Context&) { return running_; };
    core_.plugin_base = [this] { return dir_; };
    core_.version = "0.3.0";
    core_.switched_off = [] { return std::string(); };
    core_.guest = [this](const base::Context&, const std::string& script) -> base::Result<std::string> {
      scripts_.push_back(script);
      if (!reply_) return base::Fail(reply_.error());
      return *reply_;
    };
    core_.wrap_as_work_user = [](const std::string& line) { return line; };
  }
  web::ResponseRecorder Call(std::string method, const std::string& app, const std::string& action,
                             std::string body = "", std::string type = "application/json") {
    web::testing::RequestWithBody req(std::move(method), std::move(body), std::move(type));
    req.r.SetPathValue("plugin", plugin_);
    req.r.SetPathValue("app", app);
    req.r.SetPathValue("action", action);
    web::ResponseRecorder w;
    Apps(core_).Route(w, req.r);
    return w;
  }

  RouteCore core_;
  bool container_ = false;
  bool running_ = true;
  std::string plugin_ = "viewer-kit";
  base::Result<std::string> reply_ = std::string();
  std::vector<std::string> scripts_;
};

TEST(DesktopAppInstance, IsTheDigestOfThePluginAndAppIds) {
  auto want = proc::Run(base::Context::Background(),
                        proc::Command{"python3", {"-c", "import hashlib; print(hashlib.sha256(b'desktop-app\\0viewer-kit\\0viewer').hexdigest()[:24])"}});
  ASSERT_TRUE(want);
  EXPECT_EQ(DesktopAppInstance("viewer-kit", "viewer"), base::TrimSpace(want->out));
  EXPECT_NE(DesktopAppInstance("viewer-kit", "viewer"), DesktopAppInstance("viewer-ki", "tviewer"));
}

TEST_F(DesktopAppRouteTest, RefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    const char* method;
    const char* app;
    const char* action;
    const char* body;
    const char* type;
    bool container;
    bool running;
    int status;
    const char* text;
  };
  const char* kNoApp = "插件未启用，或这个版本的 Tolv 还不能运行它的应用\n";
  const Case cases[] = {
      {"GET of an operation", "GET", "viewer", "start", "", "", false, true, 404, "404 page not found\n"},
      {"POST of the state", "POST", "viewer", "status", "{}", "application/json", false, true, 404,
       "404 page not found\n"},
      {"HEAD of an install", "HEAD", "viewer", "install", "", "", false, true, 404, "404 page not found\n"},
      {"unknown app", "GET", "nothing", "status", "", "", false, true, 404, kNoApp},
      {"unknown app in a container", "GET", "nothing", "status", "", "", true, true, 404, kNoApp},
      {"bad size", "POST", "viewer", "resize", R"({"width":100,"height":100})", "application/json", false,
       true, 400, "画面尺寸无效\n"},
      {"a member", "POST", "viewer", "start", R"({"x":1})", "application/json", false, true, 400, nullptr},
      {"no JSON type", "POST", "viewer", "start", "{}", "text/plain", false, true, 415, nullptr},
      {"container", "GET", "viewer", "status", "", "", true, true, 501, "此环境暂不支持插件桌面应用\n"},
      {"stopped", "GET", "viewer", "status", "", "", false, false, 409, "请先启动 Tolv 环境\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    container_ = c.container;
    running_ = c.running;
    web::ResponseRecorder w = Call(c.method, c.app, c.action, c.body, c.type);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.text) {
      EXPECT_EQ(w.body(), c.text);
    }
  }
  EXPECT_TRUE(scripts_.empty());
  // A switched-off plugin, and one that does not exist, are not found.
  core_.switched_off = [] { return std::string("viewer-kit"); };
  EXPECT_EQ(Call("GET", "viewer", "status").status(), 404);
  core_.switched_off = [] { return std::string(); };
  plugin_ = "other";
  EXPECT_EQ(Call("GET", "viewer", "status").body(), kNoApp);
}

TEST_F(DesktopAppRouteTest, TheStateQueryRunsAndItsIdIsChecked) {
  const std::string id = DesktopAppInstance("viewer-kit", "viewer");
  // The real program, with a systemctl that reports a unit killed for
  // memory; no record exists here.
  platform::testing::WriteFile(Path("systemctl"),
                               "#!/bin/sh\ncase $1 in is-active) echo failed ;; show) echo oom-kill ;; esac\n",
                               0755);
  proc::Command c{"bash", {"-c", StateQueryCommand(id)}};
  c.env = {"PATH=" + dir_ + ":/usr/bin:/bin"};
  auto out = proc::Run(base::Context::Background(), std::move(c));
  ASSERT_TRUE(out) << out.error().message();
  reply_ = out->out;
  web::ResponseRecorder w = Call("GET", "viewer", "status");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"id":")" + id + R"(","installed":false,"running":false,"failed":true,)"
                      R"("failure_reason":"oom-kill"})" "\n");
  ASSERT_EQ(scripts_.size(), 1u);
  EXPECT_NE(scripts_[0].find("python3 - " + id + " <<'TOLV_DESKTOP_APP_STATE'"), std::string::npos);

  reply_ = std::string(R"({"id":"000000000000000000000000","installed":true,"version":"2","previous_version":"1",)"
                       R"("running":true,"failed":false})");
  w = Call("GET", "viewer", "status");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "读取应用状态失败，请确认环境仍在运行\n");
  reply_ = std::string(R"({"id":")" + id + R"(","installed":true,"version":"2","previous_version":"1",)"
                       R"("running":true,"failed":false,"extra":1})");
  w = Call("GET", "viewer", "status");
  EXPECT_EQ(w.body(), R"({"id":")" + id + R"(","installed":true,"version":"2","previous_version":"1",)"
                      R"("running":true,"failed":false})" "\n");
  // A bad id never reaches a guest path.
  proc::Command bad{"bash", {"-c", StateQueryCommand("../../x")}};
  EXPECT_FALSE(proc::Run(base::Context::Background(), std::move(bad)));
}

TEST_F(DesktopAppRouteTest, CredentialsComeFromTheInstanceAndAreNeverCached) {
  const std::string id = DesktopAppInstance("viewer-kit", "viewer");
  reply_ = std::string("0a1b2c3d0");
  web::ResponseRecorder w = Call("GET", "viewer", "vnc-credentials");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"password":"0a1b2c3d","native_input":false,"display_scale":1,"dynamic_scale":false})" "\n");
  EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
  ASSERT_EQ(scripts_.size(), 1u);
  EXPECT_NE(scripts_[0].find("$HOME/.local/share/desktop-apps/" + id + "/input/.cache/tolv-input/input.sock"),
            std::string::npos);
  reply_ = base::Fail(std::string("exit status 1"));
  w = Call("GET", "viewer", "vnc-credentials");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "应用尚未打开\n");
  EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace tolv::desktopapps
