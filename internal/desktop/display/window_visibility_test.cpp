// The window visibility program under a real X server (Xvfb) with a
// stand-in Claude Desktop window, run as the service sends it, with its
// fixed places (the session folder, the display and the program's path)
// pointed at this test's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/desktop/display/displays.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/session_bus.h"
#include "tests/fixtures/xvfb.h"
#include "tests/support/paths.h"

namespace tolv::desktop::display {
namespace {

using namespace std::chrono_literals;
using platform::testing::Exists;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

class WindowVisibilityRun : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    auto x = tolv::testing::Xvfb::Start();
    if (!x) GTEST_SKIP() << "no X server: " << x.error().message();
    x_ = std::move(*x);
    run_ = dir_ + "/desktop-session";
    ASSERT_EQ(::mkdir(run_.c_str(), 0700), 0);
    // The program's own path: this copy of the interpreter runs the window.
    exe_ = dir_ + "/claude-desktop";
    WriteFile(exe_, ReadFile("/usr/bin/python3"), 0755);
    StartWindow();
  }
  void TearDown() override {
    window_.reset();
    x_.reset();
    TempDirTest::TearDown();
  }

  void StartWindow() {
    window_.reset();
    proc::Command cmd{exe_, {std::string(TOLV_DISPLAY_TESTDATA) + "/fake_claude_desktop.py", dir_ + "/events"}};
    cmd.env = {x_->env(), "PYTHONHOME=/usr"};
    cmd.out = proc::Sink::Pipe();
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    ASSERT_TRUE(child) << child.error().message();
    window_ = std::move(*child);
    auto line = tolv::testing::ReadFirstLine(*window_, 30s);
    ASSERT_TRUE(line) << "the window program printed no id: " << line.error().message();
    wid_ = *line;
  }

  // Runs the program as the service does: the text on standard input.
  base::Result<proc::Output> Visibility(bool shown, const std::string& display = "") {
    std::string program(WindowVisibilityProgram());
    program = Replaced(program, "\"/run/desktop-session\"", "\"" + run_ + "\"");
    program = Replaced(program, "\"/usr/lib/claude-desktop/claude-desktop\"", "\"" + exe_ + "\"");
    program = Replaced(program, "\":78\"", "\"" + (display.empty() ? x_->display() : display) + "\"");
    proc::Command cmd{"/usr/bin/python3", {"-", shown ? "true" : "false"}};
    cmd.in = proc::Input::Data(program);
    cmd.err = proc::Sink::Pipe();
    return proc::Run(base::Context::Background(), std::move(cmd));
  }
  // Runs a Python program with python-xlib against the test's display, the
  // stand-in's window id as its argument; its trimmed output, or the error.
  std::string Xlib(const std::string& program) {
    proc::Command cmd{"/usr/bin/python3", {"-c", program, wid_}};
    cmd.env = {x_->env()};
    auto out = proc::Run(base::Context::Background(), std::move(cmd));
    return out ? std::string(base::TrimSpace(out->out)) : "error: " + out.error().message();
  }
  // "viewable", "unmapped" or "unviewable" for the stand-in's window, once
  // the stand-in (the window manager here) has granted the map requests made
  // so far: a map through a window manager is asynchronous, so a look at the
  // window right after a program asked for it could see it still unmapped.
  std::string MapState() {
    std::string sent = Xlib(
        "import sys\nfrom Xlib import display\nfrom Xlib.protocol import event\n"
        "d = display.Display()\nw = d.create_resource_object('window', int(sys.argv[1]))\n"
        "w.send_event(event.ClientMessage(window=w, client_type=d.intern_atom('TOLV_TEST_SETTLE'),"
        " data=(32, [0, 0, 0, 0, 0])), event_mask=0)\nd.sync()");
    if (!sent.empty()) return "settling failed: " + sent;
    auto settled = tolv::testing::ReadFirstLine(*window_, 30s);
    if (!settled) return "not settled: " + settled.error().message();
    if (*settled != "settled") return "the stand-in said: " + *settled;
    return Xlib(
        "import sys\nfrom Xlib import display\nd = display.Display()\n"
        "w = d.create_resource_object('window', int(sys.argv[1]))\n"
        "print(['unmapped', 'unviewable', 'viewable'][w.get_attributes().map_state])");
  }
  std::string Record() { return run_ + "/hidden-windows.json"; }

  std::unique_ptr<tolv::testing::Xvfb> x_;
  std::unique_ptr<proc::Child> window_;
  std::string run_, exe_, wid_;
};

TEST_F(WindowVisibilityRun, HidesAndShowsClaudeDesktopsWindowsOnlyOnceTheSessionIsUp) {
  // Before the keyring is ready (and with nothing hidden) nothing changes.
  ASSERT_TRUE(Visibility(false));
  EXPECT_EQ(MapState(), "viewable");
  EXPECT_FALSE(Exists(Record()));

  WriteFile(run_ + "/keyring-ready", "", 0600);
  auto hidden = Visibility(false);
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_EQ(MapState(), "unmapped");
  ASSERT_TRUE(Exists(Record()));
  EXPECT_EQ(platform::testing::ModeOf(Record()), 0600u);
  auto record = nlohmann::json::parse(ReadFile(Record()));
  ASSERT_TRUE(record["windows"].contains(wid_)) << record.dump();
  EXPECT_EQ(record["windows"][wid_][0], window_->pid());
  EXPECT_EQ(record["active"], std::stoll(wid_));
  EXPECT_TRUE(Exists(run_ + "/visibility.lock"));

  auto shown = Visibility(true);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(MapState(), "viewable");
  EXPECT_FALSE(Exists(Record()));
  for (int i = 0; i < 100 && ReadFile(dir_ + "/events").empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ReadFile(dir_ + "/events"), wid_ + " 2\n") << "activated as a pager would";
}

TEST_F(WindowVisibilityRun, AWindowWhoseProcessRestartedStaysHidden) {
  WriteFile(run_ + "/keyring-ready", "", 0600);
  ASSERT_TRUE(Visibility(false));
  ASSERT_EQ(MapState(), "unmapped");
  // The record's process start no longer matches: another process now.
  auto record = nlohmann::json::parse(ReadFile(Record()));
  record["windows"][wid_][1] = "1";
  WriteFile(Record(), record.dump(), 0600);
  ASSERT_TRUE(Visibility(true));
  EXPECT_EQ(MapState(), "unmapped");
  EXPECT_FALSE(Exists(Record()));
  EXPECT_TRUE(ReadFile(dir_ + "/events").empty());
}

TEST_F(WindowVisibilityRun, WithoutAnXServerItFails) {
  WriteFile(run_ + "/keyring-ready", "", 0600);
  auto out = Visibility(false, ":987");
  ASSERT_FALSE(out);
  EXPECT_EQ(MapState(), "viewable");
}

}  // namespace
}  // namespace tolv::desktop::display
