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

namespace tolv::shell {
namespace {

// A PATH of one fresh folder holding fake desktop programs that record
// their name and arguments.
class FakePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::system(("rm -rf '" + dir_ + "'").c_str());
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

  std::string dir_ = "/tmp/tolv-shell-path-XXXXXX";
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

}  // namespace
}  // namespace tolv::shell
