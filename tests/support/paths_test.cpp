#include "tests/support/paths.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace tolv::testing {
namespace {

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The folders a run must find; a run started by the test below is told the
// folders its parent found.
TEST(TestPaths, FindsTheCheckoutAndItsBuild) {
  EXPECT_TRUE(Exists(SourceDir() + "/tests/support/paths.h")) << SourceDir();
  EXPECT_TRUE(Exists(BuildDir() + "/CMakeCache.txt")) << BuildDir();
  EXPECT_FALSE(SourceDir().ends_with('/'));
  EXPECT_FALSE(BuildDir().ends_with('/'));
  if (const char* want = std::getenv("TOLV_PATHS_TEST_SOURCE")) EXPECT_EQ(SourceDir(), want);
  if (const char* want = std::getenv("TOLV_PATHS_TEST_BUILD")) EXPECT_EQ(BuildDir(), want);

  EXPECT_EQ(std::string(TOLV_SOURCE_PATH("tests/support/paths.h")), SourceDir() + "/tests/support/paths.h");
  EXPECT_EQ(std::string(TOLV_BUILD_PATH("/CMakeCache.txt")), BuildDir() + "/CMakeCache.txt");
  EXPECT_EQ(std::string(TOLV_SOURCE_PATH("")), SourceDir());
  // One path, one string: a pointer handed out stays valid and the same.
  const char* first = BuildPath("tests/support");
  for (int i = 0; i < 100; ++i) BuildPath("tests/support/" + std::to_string(i));
  EXPECT_EQ(BuildPath("tests/support"), first);
  EXPECT_EQ(std::string(first), BuildDir() + "/tests/support");
}

// A program started by hand (no folders in its environment) finds them from
// where it lies, the same as CTest gives them.
TEST(TestPaths, ProgramStartedByHandFindsTheSameFolders) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("TOLV_TEST_") || entry.starts_with("GTEST_")) continue;
    env.push_back(entry);
  }
  env.push_back("TOLV_PATHS_TEST_SOURCE=" + SourceDir());
  env.push_back("TOLV_PATHS_TEST_BUILD=" + BuildDir());
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=TestPaths.FindsTheCheckoutAndItsBuild";
  char* argv[] = {program.data(), filter.data(), nullptr};

  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tolv::testing
