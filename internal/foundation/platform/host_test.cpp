/*
 * Checks the platform name with its test override, and the home, data and cache folders derived
 * from environment variables. The override is process-wide state, so the tests that set it end by
 * returning to "linux"; the folder tests change variables through scoped guards.
 */
#include "internal/foundation/platform/host.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::platform {
namespace {

using testing::ScopedEnv;

TEST(HostTest, PlatformDefaultsToLinuxAndCanBeOverridden) {
  EXPECT_EQ(HostPlatform(), "linux");
  SetHostPlatformForTesting("windows");
  std::string_view first = HostPlatform();
  EXPECT_EQ(first, "windows");
  SetHostPlatformForTesting("darwin");
  EXPECT_EQ(HostPlatform(), "darwin");
  // Views handed out earlier must outlive later overrides, so replacing the name may not free or
  // overwrite the old text.
  EXPECT_EQ(first, "windows") << "an earlier view stays valid";
  SetHostPlatformForTesting("");
  EXPECT_EQ(HostPlatform(), "linux");
}

TEST(HostTest, PlatformOverrideIsSafeAcrossThreads) {
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([] {
      for (int j = 0; j < 2000; ++j) {
        std::string_view p = HostPlatform();
        // The two names differ in length, so a view mixing the pointer of one with the length of
        // the other would match neither. "linux" is allowed because a reader may run before the
        // first override.
        ASSERT_TRUE(p == "linux" || p == "a" || p == "bb") << p;
      }
    });
  }
  for (int j = 0; j < 500; ++j) SetHostPlatformForTesting(j % 2 ? "a" : "bb");
  for (auto& t : readers) t.join();
  SetHostPlatformForTesting("");
  EXPECT_EQ(HostPlatform(), "linux");
}

TEST(HostTest, HomeDir) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(HomeDir(), "/home/someone");
  }
  struct passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) GTEST_SKIP() << "no password entry for this user";
  // Unset and empty HOME must both fall back to the password entry of the effective user.
  for (std::optional<std::string> v :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", v);
    EXPECT_EQ(HomeDir(), pw->pw_dir);
  }
}

TEST(HostTest, UserDataDir) {
  struct Case {
    std::optional<std::string> xdg;
    std::string home;
    std::string want;
  };
  // A relative XDG value is ignored in favour of the home folder, and a trailing slash on HOME is
  // not doubled.
  const Case cases[] = {
      {std::nullopt, "/home/u", "/home/u/.local/share"},
      {"", "/home/u/", "/home/u/.local/share"},
      {"/data/xdg", "/home/u", "/data/xdg"},
      {"relative/xdg", "/home/u", "/home/u/.local/share"},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(UserDataDir(), c.want) << c.xdg.value_or("(unset)");
  }
}

TEST(HostTest, UserCacheDir) {
  const struct {
    std::optional<std::string> xdg;
    std::string home;
    std::string want;
  } cases[] = {
      {std::nullopt, "/home/u", "/home/u/.cache"},
      {"", "/home/u/", "/home/u/.cache"},
      {"/data/cache", "/home/u", "/data/cache"},
      {"relative/cache", "/home/u", "/home/u/.cache"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = UserCacheDir();
    ASSERT_TRUE(dir.has_value()) << c.xdg.value_or("(unset)");
    EXPECT_EQ(*dir, c.want) << c.xdg.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tolv::platform
