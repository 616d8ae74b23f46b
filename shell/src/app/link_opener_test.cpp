#include "shell/src/app/link_opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/platform/test_util.h"
#include "shell/src/app/config.h"

namespace tolv::shell {
namespace {

// A PATH of one fresh folder holding fake desktop programs that record
// their name and arguments.
class FakePathTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    TempDirTest::TearDown();
  }

  void AddProgram(const std::string& name) {
    std::string file = dir_ + "/" + name;
    std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" > '" << dir_
                        << "/log.tmp'\n/bin/mv '" << dir_ << "/log.tmp' '" << dir_ << "/log'\n";
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
  }

  // The recorded call, once one appears.
  std::string WaitForLog() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir_ + "/log");
      if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  std::string old_path_;
};

TEST_F(FakePathTest, NotificationSettingsPreferGnome) {
  AddProgram("systemsettings");
  AddProgram("gnome-control-center");
  ASSERT_FALSE(OpenNotificationSettings());
  EXPECT_EQ(WaitForLog(), "gnome-control-center\nnotifications\n");
}

TEST_F(FakePathTest, NotificationSettingsFallBackToKde) {
  AddProgram("systemsettings");
  ASSERT_FALSE(OpenNotificationSettings());
  EXPECT_EQ(WaitForLog(), "systemsettings\nkcm_notifications\n");
}

TEST_F(FakePathTest, NoSettingsProgram) {
  EXPECT_EQ(OpenNotificationSettings().message(), "无法打开系统通知设置。");
}

TEST_F(FakePathTest, NoBrowserOpener) {
  auto r = OpenAllowedLink("https://www.lanternmoth.example/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "无法调用系统浏览器打开外部链接。");
}

// The checks run in a fixed order and the first that fails answers. No
// browser opener is in PATH, so a link that passes them all answers with the
// failed start instead of opening anything.
TEST_F(FakePathTest, RefusalsFollowTheOrderOfTheChecks) {
  const std::string site = "https://" + LinkHosts()[1] + "/";
  const std::string workbench = "https://" + LinkHosts()[0];
  const std::string format = "外部链接格式无效。";
  const std::string https_only = "出于安全限制，仅支持打开 HTTPS 链接。";
  const std::string user_info = "外部链接不能包含用户名或密码。";
  const std::string other_host = "出于安全限制，仅允许打开 " + workbench + "。";
  const std::string too_long = "外部链接过长，已拒绝打开。";
  const std::string not_started = "无法调用系统浏览器打开外部链接。";
  struct Case {
    std::string link;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Not a URL: no scheme, or a web scheme without a host.
      {LinkHosts()[1], format},
      {"//" + LinkHosts()[1] + "/", format},
      {"not a link", format},
      {"1https://" + LinkHosts()[1] + "/", format},
      {"http:", format},
      {"https://", format},
      {"https://:8443/", format},
      {"https://@/", format},
      // URLs of other schemes, with or without a host of their own.
      {"file:///etc/passwd", https_only},
      {" FILE:///etc/passwd\n", https_only},
      {"file:etc/passwd", https_only},
      {"file://localhost/etc/passwd", https_only},
      {"javascript:alert(document.cookie)", https_only},
      {"mailto:me@" + LinkHosts()[1], https_only},
      {"data:text/html,<p>hi</p>", https_only},
      {"http://" + LinkHosts()[1] + "/", https_only},
      {"http://me:pw@" + LinkHosts()[1] + "/", https_only},
      {"ftp://" + LinkHosts()[1] + "/", https_only},
      // User information before the host.
      {"https://me@" + LinkHosts()[1] + "/", user_info},
      {"https://:pw@" + LinkHosts()[1] + "/", user_info},
      {"https://me@evil.example/", user_info},
      {"https://evil.example/", other_host},
      {"https://" + LinkHosts()[1] + ".evil.example/", other_host},
      // Length before everything else: 2,049 bytes are too many, 2,048 pass.
      {"file:///" + std::string(2041, 'a'), too_long},
      {site + std::string(2049 - site.size(), 'a'), too_long},
      {site + std::string(2048 - site.size(), 'a'), not_started},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto r = OpenAllowedLink(c.link);
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tolv::shell
