// The plugin desktop application route against the fixture guest plugin:
// the instance id rule, the refusals in their order, the state query (the
// real program, with a systemctl that answers as a failed unit), the
// credentials, and the install, update and remove jobs.
#include "internal/desktop/desktopapps/route.h"

#include <chrono>
#include <mutex>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/desktop/desktopapps/install.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/test_request.h"
#include "tests/support/paths.h"

namespace tolv::desktop::desktopapps {
namespace {

namespace fs = std::filesystem;

// Runs the route against a copied fixture plugin and a guest that is one function: it records each
// script and answers with reply_. Tests steer it through the fields, which the hooks read at the
// time of the call.
class DesktopAppRouteTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function. The macro makes this one
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    fs::create_directories(Path("plugins"));
    // plugin_base returns the temporary folder, and a target's folder is that base with /plugins/
    // and the plugin id, so the copy has to go exactly here.
    fs::copy(TOLV_DESKTOP_APPS_FIXTURE, Path("plugins/viewer-kit"), fs::copy_options::recursive);
    core_.container_configured = [this] { return container_; };
    core_.vm_running = [this](const base::Context&) { return running_; };
    core_.plugin_base = [this] { return dir_; };
    core_.version = "0.3.0";
    core_.switched_off = [] { return std::string(); };
    core_.guest = [this](const base::Context&, const std::string& script) -> base::Result<std::string> {
      // Recorded before the answer, so failed calls count too and an empty scripts_ proves that
      // the guest was never asked.
      scripts_.push_back(script);
      if (!reply_) return base::Fail(reply_.error());
      return *reply_;
    };
    // Returns the line as it is, so scripts_ shows the text the route built.
    core_.wrap_as_work_user = [](const std::string& line) { return line; };
  }
  // Sets the path values by hand, as no router runs here. The default body is empty, which suits
  // GET; a POST has to pass "{}".
  web::ResponseRecorder Call(std::string method, const std::string& app, const std::string& action,
                             std::string body = "", std::string type = "application/json") {
    web::testing::RequestWithBody req(std::move(method), std::move(body), std::move(type));
    req.r.SetPathValue("plugin", plugin_);
    req.r.SetPathValue("app", app);
    req.r.SetPathValue("action", action);
    web::ResponseRecorder w;
    // A new Apps for each request, so changes a test makes to core_ count from the next call.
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
  // Python computes the digest independently of the code under test. The doubled backslash reaches
  // Python as \0, which its bytes literal turns into a zero byte.
  auto want = proc::Run(base::Context::Background(),
                        proc::Command{"python3", {"-c", "import hashlib; print(hashlib.sha256(b'desktop-app\\0viewer-kit\\0viewer').hexdigest()[:24])"}});
  ASSERT_TRUE(want);
  EXPECT_EQ(DesktopAppInstance("viewer-kit", "viewer"), base::TrimSpace(want->out));
  // Both pairs join to "viewer-kitviewer", so this fails if the separators are dropped.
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
  // Some cases break two rules to show which check comes first: an unknown app in a container gets
  // 404, not 501. The rest break one rule each, and a null text leaves the body unchecked.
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
  // None of the refusals above may have reached the guest.
  EXPECT_TRUE(scripts_.empty());
  // A switched-off plugin, and one that does not exist, are not found.
  core_.switched_off = [] { return std::string("viewer-kit"); };
  EXPECT_EQ(Call("GET", "viewer", "status").status(), 404);
  // Switched on again, so that the next 404 can only be due to the plugin's name.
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
  // Runs the command in a local bash, just as the guest would get it, which tests the
  // here-document along with the program.
  proc::Command c{"bash", {"-c", StateQueryCommand(id)}};
  // The temporary folder comes first in PATH, so the fake systemctl is found before a real one.
  c.env = {"PATH=" + dir_ + ":/usr/bin:/bin"};
  auto out = proc::Run(base::Context::Background(), std::move(c));
  ASSERT_TRUE(out) << out.error().message();
  // The program's real output becomes the guest's reply, so the route has to decode what the
  // program prints.
  reply_ = out->out;
  web::ResponseRecorder w = Call("GET", "viewer", "status");
  EXPECT_EQ(w.status(), 200);
  // Empty fields such as version are left out. There is no Ops in this core, so busy, action,
  // message and error do not appear either.
  EXPECT_EQ(w.body(), R"({"id":")" + id + R"(","installed":false,"running":false,"failed":true,)"
                      R"("failure_reason":"oom-kill"})" "\n");
  ASSERT_EQ(scripts_.size(), 1u);
  EXPECT_NE(scripts_[0].find("python3 - " + id + " <<'TOLV_DESKTOP_APP_STATE'"), std::string::npos);

  // A well-formed answer that carries another instance's id must give 502 and not be shown as this
  // app's state.
  reply_ = std::string(R"({"id":"000000000000000000000000","installed":true,"version":"2","previous_version":"1",)"
                       R"("running":true,"failed":false})");
  w = Call("GET", "viewer", "status");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "读取应用状态失败，请确认环境仍在运行\n");
  // The right id with an unknown member "extra": the reply is accepted, and the member is gone
  // from what the route sends on.
  reply_ = std::string(R"({"id":")" + id + R"(","installed":true,"version":"2","previous_version":"1",)"
                       R"("running":true,"failed":false,"extra":1})");
  w = Call("GET", "viewer", "status");
  EXPECT_EQ(w.body(), R"({"id":")" + id + R"(","installed":true,"version":"2","previous_version":"1",)"
                      R"("running":true,"failed":false})" "\n");
  // A bad id never reaches a guest path.
  proc::Command bad{"bash", {"-c", StateQueryCommand("../../x")}};
  // StateQueryCommand passes the id on unchecked, so the failure has to come from the program
  // itself.
  EXPECT_FALSE(proc::Run(base::Context::Background(), std::move(bad)));
}

TEST_F(DesktopAppRouteTest, CredentialsComeFromTheInstanceAndAreNeverCached) {
  const std::string id = DesktopAppInstance("viewer-kit", "viewer");
  // The first eight characters come back as the password. With the final 0, native_input is false.
  reply_ = std::string("0a1b2c3d0");
  web::ResponseRecorder w = Call("GET", "viewer", "vnc-credentials");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"password":"0a1b2c3d","native_input":false,"display_scale":1,"dynamic_scale":false})" "\n");
  EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
  ASSERT_EQ(scripts_.size(), 1u);
  // $HOME must still be unexpanded in the script, since the path belongs to the guest and not to
  // this service.
  EXPECT_NE(scripts_[0].find("$HOME/.local/share/desktop-apps/" + id + "/input/.cache/tolv-input/input.sock"),
            std::string::npos);
  reply_ = base::Fail(std::string("exit status 1"));
  w = Call("GET", "viewer", "vnc-credentials");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "应用尚未打开\n");
  // The header must be there on the refusal too, which holds because the route sets it before it
  // asks the guest.
  EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
}


// The install, update and remove actions start a job whose work runs
// here at once, with recording seams.
class DesktopAppChangeTest : public DesktopAppRouteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopAppRouteTest::SetUp());
    // Runs the job's body before it returns, so all results are in place when Call returns and the
    // tests need no waiting.
    change_.launch_request = [this](web::ResponseWriter& w, web::Request&, std::string_view kind,
                                    const std::string& target, std::function<base::Error()> body) {
      kinds_.push_back(std::string(kind) + " " + target);
      base::Error err = body();
      job_error_ = err ? err.message() : "";
      // The reply is 202 however the body ended, so a failed job shows in job_error_ and not in
      // the status.
      web::Error(w, "job", 202);
    };
    change_.set_message = [this](std::string_view m) { messages_.push_back(std::string(m)); };
    change_.operation_context = [] { return base::Context::Background(); };
    change_.job_output = [this]() -> Writer { return [this](std::string_view d) { log_ += d; }; };
    change_.mu = &mu_;
    change_.closing_locked = [this] { return closing_; };
    change_.install_tls12_compat_locked = [this] { return tls12_; };
    // Returns the function that ends the keep-alive. alive_ has to be 1 while the install script
    // runs and 0 after the job.
    change_.keep_network_alive_during_install = [this](const base::Context&) {
      ++alive_;
      return std::function<void()>([this] { --alive_; });
    };
    change_.run_desktop_script = [this](const std::string& script, std::chrono::seconds limit) {
      // The limit in seconds is added after "@", so one comparison covers both the script and its
      // time limit.
      desktop_scripts_.push_back(script + "@" + std::to_string(limit.count()));
      return base::Error{};
    };
    change_.prepare = [this](const desktopAppTarget& t) -> base::Result<PreparedInstall> {
      // Set before the possible failure, so an empty prepared_for_ means that preparation was
      // never reached.
      prepared_for_ = t.id;
      if (!prepare_error_.empty()) return base::Fail(prepare_error_);
      return PreparedInstall{"echo install\n", {"downloads.example.test"}, "", unreviewed_};
    };
    change_.run_install_maintenance_script = [this](const base::Context&, const std::string& script, Writer out,
                                                    const PreparedInstall& p) {
      // Fails if the install script runs outside the keep-alive or if two keep-alives overlap.
      EXPECT_EQ(alive_, 1);
      if (out) out("ran\n");
      install_scripts_.push_back(script);
      hosts_ = p.hosts;
      return base::Error{};
    };
    change_.tls12_prelude = "export CURL_HOME=/tmp/tls12";
    // Refers to the fixture's change_ at the time of the call, so a test may still set ops or
    // download_retry_pause after SetUp.
    core_.change = [this](web::ResponseWriter& w, web::Request& r, const std::string& action,
                          const desktopAppTarget& t) { LaunchDesktopAppChange(change_, w, r, action, t); };
  }
  ChangeCore change_;
  std::mutex mu_;
  bool closing_ = false;
  bool tls12_ = false;
  int alive_ = 0;
  std::string prepare_error_;
  std::string unreviewed_;
  std::string prepared_for_;
  std::string job_error_;
  std::string log_;
  std::vector<std::string> kinds_, messages_, desktop_scripts_, install_scripts_, hosts_;
};

TEST_F(DesktopAppChangeTest, TheRemovalRunsItsScriptThroughTheDesktopOperation) {
  const std::string id = DesktopAppInstance("viewer-kit", "viewer");
  web::ResponseRecorder w = Call("POST", "viewer", "remove", "{}");
  EXPECT_EQ(w.status(), 202) << w.body();
  EXPECT_EQ(kinds_, std::vector<std::string>{"desktop-app-remove viewer-kit/viewer"});
  EXPECT_EQ(messages_, std::vector<std::string>{"正在卸载 Viewer…"});
  ASSERT_EQ(desktop_scripts_.size(), 1u);
  // The removal has a limit of 300 seconds.
  EXPECT_EQ(desktop_scripts_[0], DesktopAppRemovalScript(id) + "@300");
  EXPECT_TRUE(desktop_scripts_[0].starts_with("set -euo pipefail\napp_id='" + id + "'\n"));
  // A removal must not take the install path, which would also bring in the keep-alive and the
  // download hosts.
  EXPECT_TRUE(install_scripts_.empty());
  EXPECT_EQ(job_error_, "");
}

TEST_F(DesktopAppChangeTest, InstallAndUpdateRunThePreparedScriptBehindTheKeepAlive) {
  const std::string id = DesktopAppInstance("viewer-kit", "viewer");
  struct Case {
    const char* action;
    bool tls12;
    std::string unreviewed;
    std::string message;
    std::string script;
    std::string log;
  };
  // Expected at the start of an update and absent from an install. The "|| true" lets the script
  // go on under "set -e" when the stop command fails.
  const std::string stop = "set -e\nsudo systemctl stop 'desktop-" + id + ".service' >/dev/null 2>&1 || true\n";
  // Together the rows fix the order of the parts: stop lines, TLS 1.2 prelude, prepared script.
  // The row with an unreviewed plugin also expects a notice in the log ahead of the script's own
  // output.
  const Case cases[] = {
      {"install", false, "", "正在下载并安装 Viewer，可在操作详情查看进度…", "echo install\n", "ran\n"},
      {"install", true, "", "正在下载并安装 Viewer，可在操作详情查看进度…",
       "export CURL_HOME=/tmp/tls12\necho install\n", "ran\n"},
      {"update", false, "viewer-kit", "正在把 Viewer 更新到官方最新版本，可在操作详情查看进度…",
       stop + "echo install\n",
       "提示：插件 viewer-kit 的当前版本或内容未经此版 Tolv 审核，额外官方下载源未开放；若下载被拦截，请在插件市场更新插件或升级 "
       "Tolv。\nran\n"},
      {"update", true, "", "正在把 Viewer 更新到官方最新版本，可在操作详情查看进度…",
       stop + "export CURL_HOME=/tmp/tls12\necho install\n", "ran\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.tls12 ? " with TLS 1.2" : ""));
    tls12_ = c.tls12;
    unreviewed_ = c.unreviewed;
    // The recorders only append, so they are emptied before each case to keep the exact
    // comparisons below valid.
    kinds_.clear();
    messages_.clear();
    install_scripts_.clear();
    log_.clear();
    web::ResponseRecorder w = Call("POST", "viewer", c.action, "{}");
    EXPECT_EQ(w.status(), 202) << w.body();
    EXPECT_EQ(kinds_, std::vector<std::string>{"desktop-app-" + std::string(c.action) + " viewer-kit/viewer"});
    EXPECT_EQ(messages_, std::vector<std::string>{c.message});
    EXPECT_EQ(install_scripts_, std::vector<std::string>{c.script});
    EXPECT_EQ(log_, c.log);
    EXPECT_EQ(prepared_for_, id);
    EXPECT_EQ(hosts_, std::vector<std::string>{"downloads.example.test"});
    // The keep-alive must have ended together with the job.
    EXPECT_EQ(alive_, 0);
    EXPECT_EQ(job_error_, "");
  }
  EXPECT_TRUE(desktop_scripts_.empty());
}

// A pause between download attempts given to the jobs is set for the
// install script before anything else it runs; one below zero is none.
TEST_F(DesktopAppChangeTest, AGivenPauseBetweenDownloadAttemptsComesFirstInTheScript) {
  const std::string id = DesktopAppInstance("viewer-kit", "viewer");
  const std::string stop =
      "set -e\nsudo systemctl stop 'desktop-" + id + ".service' >/dev/null 2>&1 || true\n";
  // Turned on so that the script shows the pause standing before the prelude as well.
  tls12_ = true;
  change_.download_retry_pause = std::chrono::seconds(5);
  Call("POST", "viewer", "install", "{}");
  EXPECT_EQ(job_error_, "");
  // A pause of -3 must come out as 0 in the script.
  change_.download_retry_pause = std::chrono::seconds(-3);
  Call("POST", "viewer", "update", "{}");
  EXPECT_EQ(job_error_, "");
  // In an update the stop lines still stand ahead of the pause.
  EXPECT_EQ(install_scripts_,
            (std::vector<std::string>{
                "desktop_app_retry_pause=5\nexport CURL_HOME=/tmp/tls12\necho install\n",
                stop + "desktop_app_retry_pause=0\nexport CURL_HOME=/tmp/tls12\necho install\n"}));
}

TEST_F(DesktopAppChangeTest, AClosingServiceOrAFailedPreparationRunsNothing) {
  closing_ = true;
  Call("POST", "viewer", "install", "{}");
  EXPECT_EQ(job_error_, "工作台正在退出，请稍后重试安装");
  // The closing check must come before the preparation, so prepare was not called.
  EXPECT_EQ(prepared_for_, "");
  closing_ = false;
  prepare_error_ = "插件未提供已审核的桌面应用";
  Call("POST", "viewer", "update", "{}");
  EXPECT_EQ(job_error_, "插件未提供已审核的桌面应用");
  // A failed preparation must not leave a keep-alive running.
  EXPECT_EQ(alive_, 0);
  EXPECT_TRUE(install_scripts_.empty());
  // A refused request starts no job.
  running_ = false;
  // The route answers 409 for the stopped VM before it calls change, so no job is recorded.
  EXPECT_EQ(Call("POST", "viewer", "install", "{}").status(), 409);
  // The VM is still stopped, yet the answer is 400, because the body is read before the VM is
  // checked.
  EXPECT_EQ(Call("POST", "viewer", "remove", R"({"x":1})").status(), 400);
  // These are the install and the update from above: both were launched and then failed inside
  // their body. The last two calls added nothing.
  EXPECT_EQ(kinds_.size(), 2u);
}

TEST_F(DesktopAppChangeTest, ARunningOpenIsCancelledAndAwaitedFirst) {
  // Its own core with just the activity and log hooks, separate from the route's core. The manager
  // goes to the change jobs, and core_.ops stays empty.
  OpsCore ops;
  ops.begin_activity = []() -> base::Result<OpsCore::Activity> {
    return OpsCore::Activity{base::Context::Background(), [] {}};
  };
  ops.log = [](std::string_view, std::string_view, std::string_view) {};
  change_.ops = std::make_shared<Ops>(ops);
  const desktopAppTarget t{"viewer-kit", dir_ + "/plugins/viewer-kit", {}, DesktopAppInstance("viewer-kit", "viewer")};
  // The operation is started with a title and an app id. The checks below need just the instance
  // id, which both targets share.
  desktopAppTarget titled = t;
  titled.app.title = "Viewer";
  titled.app.id = "viewer";
  // Atomic because the run sets it while the test goes on. The run holds a reference to it, so it
  // has to end before this test returns.
  std::atomic<bool> ended{false};
  change_.ops->Start("start",
                     [&ended](const base::Context& ctx) {
                       // Waits up to 30 seconds unless it is cancelled, far longer than the test
                       // should need.
                       ctx.wait_for(std::chrono::seconds(30));
                       ended = true;
                       return base::Error::New("cancelled");
                     },
                     titled);
  // Makes sure the open is really under way; otherwise the checks after the removal would prove
  // nothing.
  ASSERT_TRUE(change_.ops->Snap(t.id).busy);
  Call("POST", "viewer", "remove", "{}");
  // ended is set as the run finishes, so it shows that the removal waited for the run and did not
  // just signal it.
  EXPECT_TRUE(ended);
  EXPECT_FALSE(change_.ops->Snap(t.id).busy);
  // The run returned an error, but a cancelled operation must leave none behind.
  EXPECT_EQ(change_.ops->Snap(t.id).error, "");
  // The removal went on after the wait and ran its script once.
  EXPECT_EQ(desktop_scripts_.size(), 1u);
}

}  // namespace
}  // namespace tolv::desktop::desktopapps
