/*
 * Tests the size check, the reply, the script text and the route handler. ResizeRun goes further
 * and runs the built script in a real bash, with a fake xrandr first on the PATH and a renamed
 * copy of sleep as the settings manager. The fake keeps its modes and a log of its calls in the
 * temporary directory. Those files last through a whole test, so the later runs in a test depend
 * on what the earlier ones left behind.
 */
#include "internal/desktop/display/resize.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/desktop/display/displays.h"
#include "internal/desktop/display/test_util.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/test_request.h"
#include "tests/support/paths.h"

namespace tolv::desktop::display {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

web::ResponseRecorder ReadSize(const std::string& body, DisplaySize& size, bool& ok) {
  web::testing::RequestWithBody req("POST", body);
  web::ResponseRecorder w;
  ok = ReadDisplaySize(w, req.r, size);
  return w;
}

TEST(DisplaySize, LimitsAreCheckedInclusively) {
  struct Case {
    std::string body;
    bool ok;
    std::string scale_text;
  };
  // Each refused row breaks a single limit, and its other values are valid, so a failure points at
  // one check. The accepted rows sit on the limits, apart from the last, which shows a density
  // with a fraction.
  const std::vector<Case> cases = {
      {R"({"width":319,"height":240})", false, ""},
      {R"({"width":8193,"height":240})", false, ""},
      {R"({"width":320,"height":239})", false, ""},
      {R"({"width":320,"height":8193})", false, ""},
      {R"({"width":320,"height":240,"scale":0.74})", false, ""},
      {R"({"width":320,"height":240,"scale":4.01})", false, ""},
      {R"({"width":320,"height":240})", true, ""},
      {R"({"width":8192,"height":8192,"scale":0})", true, ""},
      {R"({"width":8192,"height":8192,"scale":0.75})", true, "0.75"},
      {R"({"width":1280,"height":800,"scale":4})", true, "4"},
      {R"({"width":1280,"height":800,"scale":1.5})", true, "1.5"},
  };
  for (const Case& c : cases) {
    DisplaySize size;
    bool ok = false;
    web::ResponseRecorder w = ReadSize(c.body, size, ok);
    EXPECT_EQ(ok, c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(w.status(), 400) << c.body;
      // The newline is added by the error reply; the text constant has none.
      EXPECT_EQ(w.body(), "画面尺寸无效\n") << c.body;
    } else {
      EXPECT_EQ(size.scale_text, c.scale_text) << c.body;
    }
  }
  // An unknown key is readJSON's refusal, not the size text.
  DisplaySize size;
  // Starts as true, so the check below cannot pass on the initial value.
  bool ok = true;
  web::ResponseRecorder w = ReadSize(R"({"width":320,"height":240,"dpi":2})", size, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(w.status(), 400);
  // Both refusals answer 400, so only the body tells them apart.
  EXPECT_NE(w.body(), "画面尺寸无效\n");
}

TEST(DisplaySize, TheReplyCarriesTheScaleOnlyWhenTheScriptReportsIt) {
  struct Case {
    std::string scale_text, output, body;
  };
  // The rows cover a plain match, a padded first line that matches once trimmed, no output, a
  // different density, and a report nobody asked for. Only the first two may put a scale in the
  // reply.
  for (const Case& c : std::vector<Case>{
           {"1.5", "scale 1.5\n", "{\"ok\":true,\"scale\":1.5}\n"},
           {"1.5", "  scale 1.5  \nother\n", "{\"ok\":true,\"scale\":1.5}\n"},
           {"1.5", "", "{\"ok\":true}\n"},
           {"1.5", "scale 2\n", "{\"ok\":true}\n"},
           {"", "scale 1.5\n", "{\"ok\":true}\n"},
       }) {
    web::ResponseRecorder w;
    DisplayResizeReply(w, c.scale_text, c.output, c.scale_text.empty() ? 0 : 1.5);
    EXPECT_EQ(w.body(), c.body) << c.output;
  }
  EXPECT_EQ(DensityText(2), "2");
  EXPECT_EQ(DensityText(0.75), "0.75");
  EXPECT_EQ(DensityText(0), "");
}

TEST(DisplayResizeScript, TheDefaultSessionsScriptMatchesItsGoldenFile) {
  const std::string golden = std::string(TOLV_DISPLAY_TESTDATA) + "/desktop_resize_1280x800.sh";
  const std::string script = DesktopResizeScript(1280, 800, "1.5");
  // With the variable set, the golden file is rewritten first and the comparison below then passes
  // for any script, so only a run without it checks anything.
  if (std::getenv("TOLV_UPDATE_GOLDEN")) WriteFile(golden, script, 0644);
  EXPECT_EQ(script, ReadFile(golden));
}

// The script in bash with a fake xrandr and a process named xsettingsd.
class ResizeRun : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function; the wrapper stops this
    // one too, before it builds paths on a directory that may not exist.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    bin_ = dir_ + "/bin";
    run_ = dir_ + "/run";
    ASSERT_EQ(::mkdir(bin_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(run_.c_str(), 0700), 0);
    // The state file holds one mode name a line. --newmode appends a name, --rmmode drops the line
    // that equals it exactly, and --query lists the names under VNC-0. Other calls, such as
    // --addmode and --delmode, change nothing and show up only in the log.
    WriteFile(bin_ + "/xrandr",
              "#!/bin/bash\n"
              "state=\"$FAKE_DIR/modes\"; touch \"$state\"\n"
              "echo \"$*\" >>\"$FAKE_DIR/xrandr.log\"\n"
              "case \"$1\" in\n"
              "  --query) echo 'Screen 0: minimum 32 x 32'; echo 'VNC-0 connected';"
              " while read -r m; do echo \"   $m  60.00\"; done <\"$state\" ;;\n"
              "  --newmode) echo \"$2\" >>\"$state\" ;;\n"
              "  --rmmode) grep -vxF \"$2\" \"$state\" >\"$state.new\" || true;"
              " mv \"$state.new\" \"$state\" ;;\n"
              "esac\n",
              0755);
  }
  void TearDown() override {
    // Comes first, since a test that fails halfway would otherwise leave the child running after
    // its directory is handled.
    StopManager();
    TempDirTest::TearDown();
  }
  // A settings manager: a sleeping process whose command name is xsettingsd.
  void StartManager() {
    // Linux takes the command name from the executed file, not from the first argument, so sleep
    // has to be copied under the new name; passing "xsettingsd" as the argument alone would not
    // do.
    const std::string exe = bin_ + "/xsettingsd";
    WriteFile(exe, ReadFile("/bin/sleep"), 0755);
    manager_ = ::fork();
    // If the exec fails, _exit ends the child at once; otherwise a second copy of the test program
    // would carry on from here.
    if (manager_ == 0) {
      ::execl(exe.c_str(), "xsettingsd", "600", nullptr);
      ::_exit(127);
    }
    // Wait until the program runs under its own name.
    for (int i = 0; i < 200; ++i) {
      // The wait lasts about one second at most (200 rounds of 5 ms) and then goes on without
      // failing the test.
      if (ReadFile("/proc/" + std::to_string(manager_) + "/comm") == "xsettingsd\n") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    WriteFile(run_ + "/xsettings.pid", std::to_string(manager_) + "\n", 0600);
  }
  // Whether the manager got its hang-up (it ends on it).
  bool ManagerHungUp() {
    int status = 0;
    for (int i = 0; i < 400; ++i) {
      // Sleep does not handle SIGHUP, so the signal kills it and the wait status shows which
      // signal it was. Once reaped, the pid may be reused, so it is forgotten here and StopManager
      // cannot hit another process.
      if (::waitpid(manager_, &status, WNOHANG) == manager_) {
        manager_ = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reached after about two seconds with the child still running; manager_ keeps its pid, so the
    // manager stays usable and StopManager can end it later.
    return false;
  }
  void StopManager() {
    // The guard matters: kill with -1 would signal every process the user may signal.
    if (manager_ > 0) {
      ::kill(manager_, SIGKILL);
      ::waitpid(manager_, nullptr, 0);
      manager_ = -1;
    }
  }
  base::Result<std::string> Run(int64_t w, int64_t h, const std::string& scale,
                                const std::string& record = "") {
    // The fake directory goes before the existing PATH, so the script finds this xrandr first and
    // still has the real shell tools.
    const std::string env = "export PATH=" + bin_ + ":$PATH FAKE_DIR=" + dir_;
    // The wrapper is empty, so the mode commands run directly inside the script.
    const std::string script = DisplayResizeScript(run_, env, record, "", w, h, scale);
    auto out = proc::Run(base::Context::Background(), proc::Command{"/bin/bash", {"-c", script}});
    if (!out) return base::Fail(out.error());
    return out->out;
  }
  std::vector<std::string> Modes() {
    // A state file that does not exist yet reads as an empty list.
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/modes");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string bin_, run_;
  pid_t manager_ = -1;
};

TEST_F(ResizeRun, ASizeBecomesTheOnlyModeOfTheOutput) {
  auto out = Run(1280, 800, "");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "");
  EXPECT_EQ(Modes(), std::vector<std::string>{"mode-1280x800"});
  const std::string log = ReadFile(dir_ + "/xrandr.log");
  // The log joins the arguments with spaces, so this fixes their order and values but not how they
  // were split into words.
  EXPECT_NE(log.find("--newmode mode-1280x800 63.606 1280 1288 1296 1312 800 801 802 808 "
                     "+HSync -VSync"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("--addmode VNC-0 mode-1280x800"), std::string::npos);
  EXPECT_NE(log.find("--output VNC-0 --mode mode-1280x800"), std::string::npos);
  // A second size replaces the first, and a mode of another kind stays.
  WriteFile(dir_ + "/modes", ReadFile(dir_ + "/modes") + "1920x1080\ntolv-old\n", 0600);
  ASSERT_TRUE(Run(1024, 768, ""));
  EXPECT_EQ(Modes(), (std::vector<std::string>{"1920x1080", "mode-1024x768"}));
  EXPECT_NE(ReadFile(dir_ + "/xrandr.log").find("--delmode VNC-0 mode-1280x800"),
            std::string::npos);
  // Without a settings manager a density changes nothing and is not reported.
  out = Run(1024, 768, "1.5");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  EXPECT_FALSE(platform::testing::Exists(run_ + "/xsettings.conf"));
}

TEST_F(ResizeRun, ADensityRewritesTheSettingsOnceAndHangsUpTheManager) {
  StartManager();
  WriteFile(run_ + "/xsettings.fixed", "Net/ThemeName \"Adwaita\"\n", 0600);
  // The record writes the script's own $scale into its $dir, which shows that both are set by the
  // time the record runs.
  auto out = Run(1280, 800, "1.5", "printf '%s\\n' \"$scale\" >\"$dir/record\"");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "scale 1.5\n");
  // Xft/DPI counts in 1024ths of a dot per inch: 1.5 * 96 * 1024 = 147456. The line from
  // xsettings.fixed follows the computed ones.
  EXPECT_EQ(ReadFile(run_ + "/xsettings.conf"),
            "Xft/DPI 147456\nGdk/WindowScalingFactor 1\nGdk/UnscaledDPI 147456\n"
            "Xft/Antialias 1\nXft/Hinting 1\nXft/HintStyle \"hintslight\"\nXft/RGBA \"none\"\n"
            "Net/ThemeName \"Adwaita\"\n");
  EXPECT_EQ(ReadFile(run_ + "/display-scale"), "1.5\n");
  EXPECT_EQ(ReadFile(run_ + "/record"), "1.5\n");
  EXPECT_TRUE(ManagerHungUp());
  // The same density again: reported, but nothing written or signalled.
  StartManager();
  ::unlink((run_ + "/xsettings.conf").c_str());
  out = Run(1280, 800, "1.5");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "scale 1.5\n");
  // The file was removed before this run, so its absence proves that nothing was rewritten;
  // display-scale still held 1.5 from the first run.
  EXPECT_FALSE(platform::testing::Exists(run_ + "/xsettings.conf"));
  // This waits out the full two seconds and leaves the manager alive, which the next run needs to
  // apply a density at all.
  EXPECT_FALSE(ManagerHungUp());
  // No density asked: the session's base density, "2" when unknown.
  ::unlink((run_ + "/xsettings.fixed").c_str());
  out = Run(1280, 800, "");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  EXPECT_EQ(ReadFile(run_ + "/display-scale"), "2\n");
  // The first 15 characters are the whole first line, for density 2: 2 * 96 * 1024 = 196608.
  EXPECT_EQ(ReadFile(run_ + "/xsettings.conf").substr(0, 15), "Xft/DPI 196608\n");
  // With xsettings.fixed gone, the script supplies lines of its own, and this is one of them.
  EXPECT_NE(ReadFile(run_ + "/xsettings.conf").find("Gtk/DecorationLayout \":\"\n"),
            std::string::npos);
}

TEST(ClaudeDesktopResize, RunsTheScriptAsTheWorkUserAndWordsItsFailure) {
  std::vector<std::string> scripts;
  bool fail = false;
  Core core;
  core.wrap_as_work_user = [](const std::string& line) { return "as-work-user " + line; };
  // Captures by reference, so setting fail later changes what the Core already held by the
  // displays returns.
  core.guest_quick = [&](const base::Context& ctx,
                         const std::string& script) -> base::Result<std::string> {
    scripts.push_back(script);
    // The handler must put a time limit on the guest call.
    EXPECT_TRUE(ctx.deadline().has_value());
    if (fail) return base::Fail(std::string("exit status 1"));
    return std::string("scale 2\n");
  };
  Displays d(core, std::make_shared<testing::ManualScheduler>());
  auto post = [&](const std::string& body) {
    web::testing::RequestWithBody req("POST", body);
    web::ResponseRecorder w;
    d.ClaudeDesktopResize(w, req.r);
    return w;
  };
  web::ResponseRecorder w = post(R"({"width":1280,"height":800,"scale":2})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"ok\":true,\"scale\":2}\n");
  ASSERT_EQ(scripts.size(), 1u);
  // The prefix stands before the entire script, so all of it is handed to the wrapper and not just
  // the mode commands.
  EXPECT_EQ(scripts[0], "as-work-user " + DesktopResizeScript(1280, 800, "2"));
  fail = true;
  w = post(R"({"width":1280,"height":800})");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "Claude Desktop 画面尺寸未能调整\n");
  w = post(R"({"width":100,"height":800})");
  EXPECT_EQ(w.status(), 400);
  // Still two: the refused size never reached the guest, while the failed run counts.
  EXPECT_EQ(scripts.size(), 2u);
}

}  // namespace
}  // namespace tolv::desktop::display
