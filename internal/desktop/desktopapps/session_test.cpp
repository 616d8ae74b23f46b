// Opening a plugin desktop application through the route: the operation's
// reply, the support script and the session script over a recording ssh
// (the key only on standard input), the failure kept in the state; and the
// session script itself run by bash, with its checks and its static ones.
#include "internal/desktop/desktopapps/session.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/desktop/desktopapps/route.h"
#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/desktop/claudedesktop/test_util.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/test_request.h"
#include "tests/support/paths.h"

namespace tolv::desktop::desktopapps {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

class DesktopAppSessionTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    fs::create_directories(Path("plugins"));
    fs::copy(TOLV_DESKTOP_APPS_FIXTURE, Path("plugins/viewer-kit"), fs::copy_options::recursive);
    // Run n keeps its arguments and input; the session run reports a
    // missing record.
    WriteFile(Path("ssh"),
              "#!/bin/bash\n"
              "n=$(( $(cat \"$FAKE_DIR/count\" 2>/dev/null || echo 0) + 1 ))\n"
              "echo \"$n\" >\"$FAKE_DIR/count\"\n"
              "printf '%s' \"${*: -1}\" >\"$FAKE_DIR/command-$n\"\n"
              "cat >\"$FAKE_DIR/stdin-$n\"\n"
              "case ${*: -1} in 'exec /bin/bash -c'*) echo '应用尚未安装' >&2; exit 1 ;; esac\n",
              0755);
    RouteCore& c = route_;
    c.container_configured = [] { return false; };
    c.vm_running = [](const base::Context&) { return true; };
    c.plugin_base = [this] { return dir_; };
    c.version = "0.3.0";
    c.guest = [](const base::Context&, const std::string&) -> base::Result<std::string> {
      return base::Fail(std::string("no state"));
    };
    OpsCore ops;
    ops.begin_activity = []() -> base::Result<OpsCore::Activity> {
      return OpsCore::Activity{base::Context::Background(), [] {}};
    };
    ops.log = [](std::string_view, std::string_view, std::string_view) {};
    c.ops = std::make_shared<Ops>(ops);
    c.session.ssh_target = [] { return base::Result<std::string>(std::string("guest")); };
    c.session.ssh_command = [this](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      proc::Command cmd{Path("ssh"), args};
      cmd.env = {"FAKE_DIR=" + dir_, "PATH=/usr/bin:/bin"};
      return cmd;
    };
    c.session.support_script = [] { return std::string("echo support\n"); };
    c.session.desktop_key = [] { return crypto::SecureBytes::FromString(kKey); };
  }
  web::ResponseRecorder Call(std::string method, const std::string& action, std::string body = "") {
    web::testing::RequestWithBody req(std::move(method), std::move(body));
    req.r.SetPathValue("plugin", "viewer-kit");
    req.r.SetPathValue("app", "viewer");
    req.r.SetPathValue("action", action);
    web::ResponseRecorder w;
    Apps(route_).Route(w, req.r);
    return w;
  }
  RouteCore route_;
};

TEST_F(DesktopAppSessionTest, AnOpenRunsTheSupportThenTheSessionWithTheKey) {
  const std::string id = DesktopAppInstance("viewer-kit", "viewer");
  web::ResponseRecorder w = Call("POST", "start", "{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto reply = json::Parse(w.body());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"].get<std::string>().size(), 12u);
  EXPECT_EQ(w.body(), R"({"id":")" + (*reply)["id"].get<std::string>() +
                          R"(","kind":"desktop-app-start","target":"viewer-kit/viewer","running":true,)"
                          R"("message":"正在打开 Viewer…","local":true})" "\n");
  for (int i = 0; i < 500 && route_.ops->Snap(id).busy; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(route_.ops->Snap(id).busy);
  EXPECT_NE(route_.ops->Snap(id).error.find("请先安装 Viewer"), std::string::npos)
      << route_.ops->Snap(id).error;
  EXPECT_EQ(ReadFile(Path("command-1")), SupportCommand(id, false));
  EXPECT_EQ(ReadFile(Path("stdin-1")), "echo support\n");
  EXPECT_EQ(ReadFile(Path("command-2")), SessionCommand(id, "start"));
  EXPECT_TRUE(ReadFile(Path("command-2")).ends_with("' -- " + id + " start"));
  EXPECT_EQ(ReadFile(Path("stdin-2")), kKey);
  EXPECT_EQ(ReadFile(Path("command-2")).find(std::string(kKey)), std::string::npos);
}

TEST(DesktopAppSupportCommand, NamesTheUnitUserAndHome) {
  EXPECT_EQ(SupportCommand("0123456789abcdef01234567", false),
            "sudo systemd-run --quiet --pipe --wait --collect --unit=desktop-app-support-0123456789abcdef01234567 "
            "--property=User=tolv --property=RuntimeMaxSec=30 --property=KillMode=control-group "
            "--setenv=HOME=/home/tolv --working-directory=/home/tolv /bin/bash -se");
  EXPECT_EQ(SupportCommand("0123456789abcdef01234567", true),
            "sudo systemd-run --quiet --pipe --wait --collect --unit=desktop-app-support-0123456789abcdef01234567 "
            "--property=User=tolv-ctl --property=RuntimeMaxSec=30 --property=KillMode=control-group "
            "--setenv=HOME=/home/tolv-ctl --working-directory=/ /bin/bash -se");
}

class SessionScriptTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    fs::create_directories(Path("bin"));
    fs::create_directories(Path("home"));
    WriteFile(Path("bin/systemctl"), "#!/bin/sh\necho \"systemctl $*\" >>\"$FAKE_LOG\"\nexit 3\n", 0755);
    WriteFile(Path("bin/sudo"), "#!/bin/sh\necho \"sudo $*\" >>\"$FAKE_LOG\"\n", 0755);
  }
  int Status(const std::string& id, const std::string& action) {
    proc::Command c{"bash",
                    {"-c", "bash -c \"$0\" -- \"$@\" </dev/null 2>&1; echo \"status=$?\"",
                     claudedesktop::WithSessionLibrary(SessionScript()), id, action}};
    c.env = {"PATH=" + Path("bin") + ":/usr/bin:/bin", "HOME=" + Path("home"), "FAKE_LOG=" + Path("log")};
    auto out = proc::Run(base::Context::Background(), std::move(c));
    if (!out) return -1;
    const size_t mark = out->out.rfind("status=");
    output_ = out->out.substr(0, mark);
    return std::atoi(out->out.c_str() + mark + 7);
  }
  std::string output_;
};

TEST_F(SessionScriptTest, ChecksEndTheScriptWithTheirStatus) {
  const std::string id = "0123456789abcdef01234567";
  EXPECT_EQ(Status("../x", "start"), 1);
  EXPECT_FALSE(fs::exists(Path("home/.local/share/desktop-apps")));
  EXPECT_EQ(Status(id, "restart"), 2);
  EXPECT_EQ(Status(id, "stop"), 0);  // not running: nothing to stop
  EXPECT_EQ(ReadFile(Path("log")).find("sudo"), std::string::npos);
  EXPECT_TRUE(fs::exists(Path("home/.local/share/desktop-apps/" + id + "/launch.lock")));
  // No record here: the host maps this line to its own text.
  EXPECT_EQ(Status(id, "start"), 1);
  EXPECT_NE(output_.find("应用尚未安装"), std::string::npos) << output_;
}

TEST_F(SessionScriptTest, TheScriptAndItsSessionPassTheirChecks) {
  const std::string dir = TOLV_DESKTOPAPPS_GUEST_FILES;
  EXPECT_EQ(SessionScript(), ReadFile(dir + "/session.sh"));
  const std::string script = claudedesktop::WithSessionLibrary(SessionScript());
  EXPECT_EQ(script.find("@DESKTOP_SESSION_LIB@"), std::string::npos);
  const std::string session = claudedesktop::testing::HereDocument(script, "TOLV_APP_SESSION");
  ASSERT_FALSE(session.empty());
  WriteFile(Path("session.sh"), session, 0644);
  WriteFile(Path("script.sh"), script, 0644);
  for (const std::string& path : {Path("script.sh"), Path("session.sh")}) {
    claudedesktop::testing::ExpectShellChecks(path);
  }
  auto py = proc::Run(base::Context::Background(),
                      proc::Command{"python3", {"-c", "import sys; compile(open(sys.argv[1]).read(), sys.argv[1], 'exec')",
                                                dir + "/state_query.py"}});
  EXPECT_TRUE(py) << (py ? "" : py.error().message());
}

}  // namespace
}  // namespace tolv::desktop::desktopapps
