#include "internal/vm/vuvu/vuvu.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/drivers/qemu/test_idle_qemu.h"

namespace tolv::vm {
namespace {

using platform::testing::TempDirTest;

std::vector<std::string> Entries(const std::vector<std::string>& env, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (base::AsciiEqualFold(e.substr(0, e.find('=')), name)) out.push_back(e);
  }
  return out;
}

// The package keeps process-wide state: one test walks through its rules.
TEST(ChildEnvTest, UserValueComesBackAndBackendNeverShows) {
  ::setenv("VUVU_HOME", "/user/vuvu", 1);
  ::setenv("vuvu_home", "/lower", 1);
  auto before = ChildEnv();
  EXPECT_EQ(Entries(before, "VUVU_HOME").size(), 2u);  // unchanged before NewVuvu

  auto v = NewVuvu("/cfg/state/vuvu", "/cfg/state");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->home(), "/cfg/state/vuvu");
  EXPECT_EQ(v->state_dir(), "/cfg/state");
  // The process environment itself is not touched.
  EXPECT_STREQ(::getenv("VUVU_HOME"), "/user/vuvu");
  auto env = ChildEnv();
  ASSERT_EQ(Entries(env, "VUVU_HOME"), std::vector<std::string>{"VUVU_HOME=/user/vuvu"});
  EXPECT_EQ(env.back(), "VUVU_HOME=/user/vuvu");

  ASSERT_TRUE(NewVuvu("/cfg/state/vuvu", "/cfg/state"));
  EXPECT_EQ(Entries(ChildEnv(), "VUVU_HOME"), std::vector<std::string>{"VUVU_HOME=/user/vuvu"});
  ASSERT_TRUE(NewVuvu("/other/vuvu", "/other/state"));
  EXPECT_EQ(Entries(ChildEnv(), "VUVU_HOME"), std::vector<std::string>{"VUVU_HOME=/user/vuvu"});
  ::unsetenv("vuvu_home");
  ::unsetenv("VUVU_HOME");
}

TEST(CheckVirGLHostTest, RenderNodeRules) {
  EXPECT_FALSE(CheckVirGLHostIn({"/dev/null"}));
  const std::string text =
      "VirGL 需要当前用户可访问的 DRM render 节点及支持 OpenGL 的 QEMU；未修改宿主驱动或设备权限";
  EXPECT_EQ(CheckVirGLHostIn({"/etc/hostname", "/nonexistent"}).message(), text);
  EXPECT_EQ(CheckVirGLHostIn({}).message(), text);
  if (!std::filesystem::exists("/dev/dri")) {
    EXPECT_EQ(CheckVirGLHost().message(), text);
  }
}

TEST(SplitWindowsCommandLineTest, QuotingRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {R"(C:\qemu\qemu-system-x86_64.exe -name vuvu-a)",
       {R"(C:\qemu\qemu-system-x86_64.exe)", "-name", "vuvu-a"}},
      {R"("C:\Program Files\q.exe" "a b" c)", {R"(C:\Program Files\q.exe)", "a b", "c"}},
      {R"(p a\\\"b "c\\" d\e)", {"p", R"(a\"b)", R"(c\)", R"(d\e)"}},
      {R"(p "a ""quoted"" word")", {"p", R"(a "quoted" word)"}},
      {"p\t x  ", {"p", "x"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto args = SplitWindowsCommandLine(c.line);
    ASSERT_TRUE(args) << c.line;
    EXPECT_EQ(*args, c.args) << c.line;
  }
  EXPECT_FALSE(SplitWindowsCommandLine(std::string("p a\0b", 5)));
}

TEST(ParentPathAnySepTest, Forms) {
  EXPECT_EQ(ParentPathAnySep(R"(C:\a\b\qemu.pid)"), R"(C:\a\b)");
  EXPECT_EQ(ParentPathAnySep("C:/a/b/"), "C:/a");
  EXPECT_EQ(ParentPathAnySep("/qemu.pid"), "");
  EXPECT_EQ(ParentPathAnySep("qemu.pid"), "");
  EXPECT_EQ(ParentPathAnySep(R"(\\srv\share\x)"), R"(\\srv\share)");
}

TEST(WindowsQEMUCommandMatchesTest, PartCommandLines) {
  const std::string dir = R"(C:\Users\u\.tolv\client\state\vuvu\env-1)";
  PathResolver none;
  struct Case {
    std::string line;
    bool match;
  };
  const Case cases[] = {
      {R"("C:\Program Files\Tolv\runtime\qemu\qemu-system-x86_64.exe" -machine q35 -name vuvu-env-1 -m 4096 -pidfile C:/Users/u/.tolv/client/state/vuvu/env-1/QEMU.PID)",
       true},
      {R"(C:\q\QEMU-SYSTEM-X86_64.EXE -pidfile "C:\Users\u\.tolv\client\state\vuvu\env-1\qemu.pid" -name vuvu-env-1)",
       true},
      {R"(C:\q\qemu-system-x86_64.exe -name vuvu-env-1 -pidfile C:\Users\u\.tolv\client\state\vuvu\.\env-1\sub\..\qemu.pid)",
       true},
      {R"(C:\q\qemu-system-x86_64.exe -name vuvu-env-2 -pidfile C:\Users\u\.tolv\client\state\vuvu\env-1\qemu.pid)",
       false},
      {R"(C:\q\qemu-system-x86_64.exe -name vuvu-env-1)", false},
      {R"(C:\q\qemu-system-x86_64.exe -name vuvu-env-1 -pidfile)", false},
      {R"(C:\q\qemu-system-aarch64.exe -name vuvu-env-1 -pidfile C:\Users\u\.tolv\client\state\vuvu\env-1\qemu.pid)",
       false},
      {R"(C:\q\qemu-system-x86_64.exe -name vuvu-env-1 -pidfile C:\x\qemu.pid -pidfile C:\Users\u\.tolv\client\state\vuvu\env-1\qemu.pid)",
       true},
      {R"(C:\q\qemu-system-x86_64.exe -name VUVU-ENV-1 -pidfile C:\Users\u\.tolv\client\state\vuvu\env-1\qemu.pid)",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WindowsQEMUCommandMatches(c.line, dir, "env-1", none), c.match) << c.line;
}

TEST(PidFileMatchesResolvedTest, ThroughTheResolver) {
  const std::string dir = R"(C:\vuvu\env-1)";
  // D:\link points at C:\vuvu.
  PathResolver resolve = [](const std::string& p) -> base::Result<std::string> {
    std::string n = p;
    for (char& c : n) {
      if (c == '/') c = '\\';
    }
    if (n.starts_with(R"(D:\link)")) return R"(C:\vuvu)" + n.substr(7);
    return n;
  };
  EXPECT_TRUE(PidFileMatchesResolved(R"(D:\link\env-1\qemu.pid)", dir, resolve));
  EXPECT_FALSE(PidFileMatchesResolved(R"(D:\link\env-1\qemu.pid)", dir, nullptr));
  EXPECT_FALSE(PidFileMatchesResolved(R"(D:\link\env-1\other.pid)", dir, resolve));
  EXPECT_TRUE(PidFileMatchesResolved(R"(c:\VUVU\env-1\Qemu.Pid)", dir, nullptr));
  EXPECT_TRUE(PidFileMatchesResolved(R"(\\srv\s\env\qemu.pid)", R"(\\srv\s\env\)", nullptr));
  EXPECT_FALSE(PidFileMatchesResolved(R"(\srv\s\env\qemu.pid)", R"(\\srv\s\env)", nullptr));
}

class QEMUProcessTest : public TempDirTest {};

TEST_F(QEMUProcessTest, ProcessCommandLine) {
  if (!drivers::qemu::testing::HaveQEMU()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  const std::string instance_dir = dir_ + "/vuvu/env-1";
  std::filesystem::create_directories(instance_dir);
  std::filesystem::create_symlink(dir_ + "/vuvu", dir_ + "/link");
  struct Case {
    std::string name, pidfile;
    bool match;
  };
  const Case cases[] = {
      {"env-1", instance_dir + "/qemu.pid", true},
      {"env-1", dir_ + "/vuvu/./env-1//qemu.pid", true},
      {"env-1", dir_ + "/link/env-1/qemu.pid", true},
      {"env-2", instance_dir + "/qemu.pid", false},
      {"env-1", dir_ + "/qemu.pid", false},
  };
  for (const auto& c : cases) {
    auto child = drivers::qemu::testing::StartIdleQEMU(c.name, c.pidfile);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(IsQEMU((*child)->pid(), instance_dir, "env-1"), c.match) << c.name << " " << c.pidfile;
    (void)(*child)->Kill();
    (void)(*child)->Wait();
  }
  // A program that only takes QEMU's name, with the instance's own
  // arguments, is not its QEMU.
  auto named = drivers::qemu::testing::StartNamedLikeQEMU("env-1", instance_dir + "/qemu.pid");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_FALSE(IsQEMU((*named)->pid(), instance_dir, "env-1"));
  (void)(*named)->Kill();
  (void)(*named)->Wait();
  EXPECT_FALSE(IsQEMU(::getpid(), instance_dir, "env-1"));
  EXPECT_FALSE(IsQEMU(0, instance_dir, "env-1"));
}

TEST(QEMUArgumentsMatchTest, ProgramNameAndFlags) {
  const std::string dir = "/v/env-1";
  struct Case {
    std::vector<std::string> args;
    bool match;
  };
  const Case cases[] = {
      {{"/usr/bin/qemu-system-x86_64", "-name", "vuvu-env-1", "-pidfile", "/v/env-1/qemu.pid"}, true},
      {{"qemu-system-aarch64", "-pidfile", "/v/env-1/qemu.pid", "-name", "vuvu-env-1"}, true},
      {{"/usr/bin/qemu-img", "-name", "vuvu-env-1", "-pidfile", "/v/env-1/qemu.pid"}, false},
      {{"qemu-system-x86_64", "-name", "vuvu-env-1", "-pidfile", "/v/env-1/other.pid"}, false},
      {{"qemu-system-x86_64", "-name", "vuvu-env-1", "-pidfile", "/v/env-1/qemu.pid", "-name", "vuvu-x"}, false},
      {{"qemu-system-x86_64", "-name", "vuvu-env-1", "-pidfile"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QEMUArgumentsMatch(c.args, dir, "env-1"), c.match) << base::JoinStrings(c.args, " ");
  }
}

}  // namespace
}  // namespace tolv::vm
