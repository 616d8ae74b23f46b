/*
 * Checks which client path is chosen as the bundled file comes and goes, and that the environment
 * has exactly the expected entries in order. The path cases work in a temporary folder and build
 * on one another, while the environment cases change variables of this process through scoped
 * objects, so each nested block sees its own TMPDIR.
 */
#include "internal/foundation/ssh/openssh.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::ssh {
namespace {

using platform::testing::ScopedEnv;

class OpenSshProgramTest : public platform::testing::TempDirTest {};

TEST_F(OpenSshProgramTest, BundledClientOnlyWhenARegularFile) {
  const std::string bundled = Path("runtime/openssh/ssh");
  ASSERT_EQ(::mkdir(Path("runtime").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("runtime/openssh").c_str(), 0700), 0);

  struct Case {
    const char* name;
    // Returns void because ASSERT_* needs that; a failed ASSERT_* leaves only this function, and
    // the loop goes on to the comparison.
    std::function<void()> arrange;
    std::string want;
  };
  // The order matters, as each step starts from what the one before left: the folder is removed to
  // make room for the link, and creating its target turns the same dangling link into a good one.
  const std::vector<Case> cases = {
      {"nothing there", [] {}, "/usr/bin/ssh"},
      {"a folder of that name", [&] { ASSERT_EQ(::mkdir(bundled.c_str(), 0700), 0); },
       "/usr/bin/ssh"},
      {"a dangling link",
       [&] {
         ASSERT_EQ(::rmdir(bundled.c_str()), 0);
         ASSERT_EQ(::symlink(Path("missing").c_str(), bundled.c_str()), 0);
       },
       "/usr/bin/ssh"},
      {"a link to a regular file",
       [&] { platform::testing::WriteFile(Path("missing"), "#!/bin/sh\n", 0700); }, bundled},
      {"a regular file",
       [&] {
         // Removing the link first makes the path itself a regular file, not a link to one.
         ASSERT_EQ(::unlink(bundled.c_str()), 0);
         platform::testing::WriteFile(bundled, "#!/bin/sh\n", 0700);
       },
       bundled},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(SshExecutableIn(dir_), c.want) << c.name;
    // A trailing slash on the folder changes nothing.
    EXPECT_EQ(SshExecutableIn(dir_ + "/"), c.want) << c.name;
  }
}

TEST(OpenSshProgram, TestProgramHasNoBundledClient) {
  // Test programs live in the build tree, where no runtime/openssh exists.
  EXPECT_EQ(SshExecutable(), "/usr/bin/ssh");
}

TEST(OpenSshEnvironment, ExactlyTheFixedEntries) {
  ScopedEnv agent("SSH_AUTH_SOCK", "/tmp/agent.sock");
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  ScopedEnv home("HOME", "/home/someone");
  ScopedEnv proxy("http_proxy", "http://proxy.invalid:3128");
  {
    ScopedEnv tmp("TMPDIR", "/var/tmp/mine");
    EXPECT_EQ(SshEnvironment("/opt/tolv/runtime/openssh/ssh"),
              (std::vector<std::string>{"TMPDIR=/var/tmp/mine", "PATH=/opt/tolv/runtime/openssh",
                                        "LANG=C", "LC_ALL=C", "TERM=xterm-256color"}));
  }
  {
    // An empty TMPDIR is expected to count as unset and give /tmp.
    ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(SshEnvironment("/usr/bin/ssh"),
              (std::vector<std::string>{"TMPDIR=/tmp", "PATH=/usr/bin", "LANG=C", "LC_ALL=C",
                                        "TERM=xterm-256color"}));
  }
  {
    ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(SshEnvironment("/usr/bin/ssh").front(), "TMPDIR=/tmp");
  }
}

}  // namespace
}  // namespace tolv::ssh
