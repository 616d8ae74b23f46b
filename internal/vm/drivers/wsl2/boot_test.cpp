#include "internal/vm/drivers/wsl2/boot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::vm::drivers::wsl2 {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

// Changes the first match only. A missing text fails the test but returns s unchanged, so a
// renamed path in the template shows up here.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The tests read a result without a value as a script that ended with a failure.
base::Result<proc::Output> RunScript(const std::string& program, std::vector<std::string> args,
                               std::vector<std::string> env = {}) {
  proc::Command cmd;
  cmd.name = program;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  return proc::Run(base::Context::Background(), std::move(cmd));
}

class BootScript : public platform::testing::TempDirTest {};

// The script runs with the guest's fixed paths (wslpath, the log file)
// moved into the test folder: the host path reaches wslpath as one word,
// the start-up data's boot.sh runs with VUVU_CIDATA_MNT set, and the output
// lands in the log too.
TEST_F(BootScript, HandsOverToTheStartUpDataWithTheLiteralHostPath) {
  // The space, apostrophe, dollar sign, backquotes and backslashes would each be altered by a
  // shell if the path were not quoted.
  const std::string host = "C:\\Users\\A B\\it's $HOME `x`\\cidata";
  auto script = WslBootScript(host);
  ASSERT_TRUE(script.has_value()) << script.error().message();
  ASSERT_TRUE(script->starts_with("#!/bin/bash\n"));
  // The stub keeps its first argument without adding a line break, so the comparison with host is
  // exact, and prints the folder that holds boot.sh.
  WriteFile(Path("wslpath"), "#!/bin/sh\nprintf '%s' \"$1\" > '" + Path("arg") + "'\necho '" + Path("mnt") + "'\n",
            0755);
  ASSERT_EQ(::mkdir(Path("mnt").c_str(), 0755), 0);
  WriteFile(Path("mnt/boot.sh"), "#!/bin/sh\necho \"booted $VUVU_CIDATA_MNT\"\n", 0755);
  std::string moved = Replace(*script, "/usr/bin/wslpath", Path("wslpath"));
  moved = Replace(moved, "/var/log/vuvu-init.log", Path("init.log"));
  WriteFile(Path("boot-wsl.sh"), moved, 0755);
  auto r = RunScript("bash", {Path("boot-wsl.sh")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(ReadFile(Path("arg")), host);
  EXPECT_EQ(r->out, "booted " + Path("mnt") + "\n");
  std::string log;
  // tee runs in a process substitution that bash does not wait for, so the log may lag behind the
  // script's end. Polling allows 100 x 20 ms, about 2 seconds.
  for (int i = 0; i < 100 && log.empty(); ++i) {
    log = ReadFile(Path("init.log"));
    if (log.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(log, "booted " + Path("mnt") + "\n");
}

TEST_F(BootScript, StopsAtTheFirstFailure) {
  auto script = WslBootScript("C:\\cidata");
  ASSERT_TRUE(script.has_value());
  // wslpath prints a folder whose boot.sh would run, but fails.
  WriteFile(Path("wslpath"), "#!/bin/sh\necho '" + Path("mnt") + "'\nexit 3\n", 0755);
  ASSERT_EQ(::mkdir(Path("mnt").c_str(), 0755), 0);
  WriteFile(Path("mnt/boot.sh"), "#!/bin/sh\ntouch '" + Path("ran") + "'\n", 0755);
  std::string moved = Replace(*script, "/usr/bin/wslpath", Path("wslpath"));
  moved = Replace(moved, "/var/log/vuvu-init.log", Path("init.log"));
  WriteFile(Path("boot-wsl.sh"), moved, 0755);
  auto r = RunScript("bash", {Path("boot-wsl.sh")});
  EXPECT_FALSE(r.has_value());
  // No "ran" file means the script ended at the failed wslpath, before its exec.
  EXPECT_NE(::access(Path("ran").c_str(), F_OK), 0);
}

TEST_F(BootScript, NoCloudInitSetupDoesNothingUnlessAsked) {
  auto scripts = BootScripts();
  ASSERT_EQ(scripts.size(), 1u);
  auto it = scripts.find("boot.Linux/02-no-cloud-init-setup.sh");
  ASSERT_NE(it, scripts.end());
  WriteFile(Path("setup.sh"), it->second, 0755);
  // "sh -n" parses the script without running any of it.
  auto syntax = RunScript("sh", {"-n", Path("setup.sh")});
  EXPECT_TRUE(syntax.has_value()) << syntax.error().message();
  // A useradd on PATH that records being called.
  ASSERT_EQ(::mkdir(Path("bin").c_str(), 0755), 0);
  // The exit status 9 also protects the machine under test: "set -e" ends the script there, before
  // the lines that write to /etc/sudoers.d and /mnt.
  WriteFile(Path("bin/useradd"), "#!/bin/sh\ntouch '" + Path("called") + "'\nexit 9\n", 0755);
  std::string path = "PATH=" + Path("bin") + ":/usr/bin:/bin";
  // Only the exact value "1" asks for the setup; "yes" does not.
  for (const char* value : {"", "0", "yes"}) {
    auto r = RunScript("sh", {Path("setup.sh")}, {path, std::string("VUVU_CIDATA_NO_CLOUD_INIT=") + value});
    EXPECT_TRUE(r.has_value()) << value;
  }
  // Has to come before the run below, which creates the same file.
  EXPECT_NE(::access(Path("called").c_str(), F_OK), 0);
  // Asked, it starts with the user (which fails here and ends the script).
  auto r = RunScript("sh", {Path("setup.sh")},
               {path, "VUVU_CIDATA_NO_CLOUD_INIT=1", "VUVU_CIDATA_UID=1000", "VUVU_CIDATA_COMMENT=me",
                "VUVU_CIDATA_HOME=" + Path("home"), "VUVU_CIDATA_SHELL=/bin/bash", "VUVU_CIDATA_USER=me",
                "VUVU_CIDATA_MNT=" + Path("mnt")});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(::access(Path("called").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tolv::vm::drivers::wsl2
