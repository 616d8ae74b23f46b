#include "internal/tools/approvalprompt/approvalprompt.h"
#include "internal/foundation/platform/test_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace tolv::tools::approvalprompt {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// True once the process is gone, or a zombie that init will reap: a dialog
// killed with its wrapper's group is no longer the wrapper's child.
bool EventuallyGone(int pid) {
  for (int i = 0; i < 1000; ++i) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A temporary directory holding fake dialog programs.
class AskScopeTest : public platform::testing::TempDirTest {
 protected:
  // A fake dialog that records what it was given, then runs `action`.
  std::string Fake(const std::string& name, const std::string& action) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "d=$(dirname \"$0\")\n"
                        << "echo $$ > \"$d/pid\"\n"
                        << "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                        << "tr '\\0' '\\n' < /proc/$PPID/cmdline > \"$d/wrapper-cmdline\"\n"
                        << action << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  Prompter With(std::map<std::string, std::string> programs,
                std::map<std::string, std::string> env = {{"DISPLAY", ":0"}}) {
    return Prompter{
        .look_path =
            [this, programs](std::string_view name) {
              looked_up_.emplace_back(name);
              auto it = programs.find(std::string(name));
              return it == programs.end() ? std::string() : it->second;
            },
        .lookup_env =
            [env](std::string_view name) {
              auto it = env.find(std::string(name));
              return it == env.end() ? std::string() : it->second;
            },
    };
  }

  std::vector<std::string> looked_up_;
};

TEST_F(AskScopeTest, AnswerMapping) {
  struct Case {
    std::string action;
    Scope scope;
    bool answered;
  };
  const Case cases[] = {
      {"exit 0", Scope::Once, true},
      {"exit 1", Scope::Deny, true},
      {"exit 5", Scope::Deny, false},         // closed some other way
      {"kill -KILL $$", Scope::Deny, false},  // the dialog crashed
      {"echo noise; exit 0", Scope::Once, true},
  };
  for (const Case& c : cases) {
    Prompter p = With({{"zenity", Fake("zenity", c.action)}});
    Answer a = AskScopeWith(p, base::Context::Background(), "Title", "Text");
    EXPECT_EQ(a.scope, c.scope) << c.action;
    EXPECT_EQ(a.answered, c.answered) << c.action;
  }
}

TEST_F(AskScopeTest, TextsTravelThroughTheEnvironment) {
  const std::string title = "Allow \"tool\" $HOME `x`?";
  const std::string text = "-line one\nline 'two'";
  Prompter p = With({{"zenity", Fake("zenity", "exit 1")}});
  Answer a = AskScopeWith(p, base::Context::Background(), title, text);
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(ReadFile(dir_ + "/args"), "--question\n--default-cancel\n--no-markup\n--title=" +
                                          title + "\n--text=" + text + "\n");
  std::string wrapper = ReadFile(dir_ + "/wrapper-cmdline");
  EXPECT_NE(wrapper.find("ASK_TITLE"), std::string::npos) << wrapper;
  EXPECT_EQ(wrapper.find("tool"), std::string::npos) << wrapper;
  EXPECT_EQ(wrapper.find("line one"), std::string::npos) << wrapper;
}

TEST_F(AskScopeTest, FallsBackToKdialog) {
  Prompter p = With({{"kdialog", Fake("kdialog", "exit 0")}});
  Answer a = AskScopeWith(p, base::Context::Background(), "T", "Question?");
  EXPECT_EQ(a.scope, Scope::Once);
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(ReadFile(dir_ + "/args"), "--title\nT\n--warningyesno\nQuestion?\n");
  EXPECT_EQ(looked_up_, (std::vector<std::string>{"zenity", "kdialog"}));
}

TEST_F(AskScopeTest, NoDesktopOrNoProgram) {
  std::string fake = Fake("zenity", "exit 0");
  struct Case {
    std::map<std::string, std::string> programs;
    std::map<std::string, std::string> env;
    bool asks;
  };
  const Case cases[] = {
      {{{"zenity", fake}}, {}, false},
      {{{"zenity", fake}}, {{"DISPLAY", ""}}, false},
      {{{"zenity", fake}}, {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{}, {{"DISPLAY", ":0"}}, false},
  };
  for (const Case& c : cases) {
    looked_up_.clear();
    Answer a = AskScopeWith(With(c.programs, c.env), base::Context::Background(), "T", "X");
    EXPECT_EQ(a.answered, c.asks);
    EXPECT_EQ(a.scope, c.asks ? Scope::Once : Scope::Deny);
    if (c.env.empty()) {
      EXPECT_TRUE(looked_up_.empty());
    }
  }
}

TEST_F(AskScopeTest, ContextEndClosesTheDialog) {
  Prompter p = With({{"zenity", Fake("zenity", "exec sleep 100")}});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  Answer a = AskScopeWith(p, ctx, "T", "X");
  EXPECT_EQ(a.scope, Scope::Deny);
  EXPECT_TRUE(a.answered);
  std::string pid = ReadFile(dir_ + "/pid");
  if (!pid.empty()) {
    EXPECT_TRUE(EventuallyGone(std::stoi(pid)));
  }
}

TEST(Scope, Values) {
  EXPECT_EQ(static_cast<int>(Scope::Deny), 0);
  EXPECT_EQ(static_cast<int>(Scope::Once), 1);
  EXPECT_EQ(static_cast<int>(Scope::Always), 2);
}

}  // namespace
}  // namespace tolv::tools::approvalprompt
