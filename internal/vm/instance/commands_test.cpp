#include "internal/vm/instance/commands.h"

#include <gtest/gtest.h>

#include "internal/guest/guestos/guestos.h"
#include "internal/guest/hostimage/hostimage.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/instance/layout.h"

namespace tolv::vm::instance {
namespace {

using platform::testing::Exists;
using platform::testing::ScopedEnv;

class CommandsTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    config_dir_ = Path("cfg");
    ASSERT_FALSE(platform::EnsurePrivateDir(config_dir_));
    config_ = config_dir_ + "/config.json";
    ASSERT_FALSE(platform::WritePrivateFile(config_dir_ + "/resource-limits.json",
                                            R"({"automatic":false,"memory_gib":2,"cpus":1})"));
  }
  int Run(const std::vector<std::string>& words) {
    out_.clear();
    return RunCommand(config_, words, [this](std::string_view s) { out_.append(s); });
  }
  // A bound image: a small qcow2 made by qemu-img.
  void BindImage() {
    const std::string image = Path("img.qcow2");
    proc::Command cmd;
    cmd.name = "qemu-img";
    cmd.args = {"create", "-q", "-f", "qcow2", image, "16M"};
    ASSERT_TRUE(proc::Run(base::Context::Background(), std::move(cmd)));
    guest::hostimage::Plan p;
    p.host = {"debian-12", "12", "", "", "", "amd64"};
    p.version = "12";
    p.format = "qcow2";
    p.digest = "sha256:" + std::string(64, 'c');
    p.path = image;
    ASSERT_FALSE(guest::guestos::WriteLinuxTemplate(config_dir_ + "/state", p));
  }
  std::string config_dir_, config_, out_;
};

TEST_F(CommandsTest, UsageErrorsChangeNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string line;
  } cases[] = {
      {{"setup", "x"}, "Error: usage: setup\n"},
      {{"vm-start", "--json"}, "Error: usage: vm-start [--reset]\n"},
      {{"vm-start", "--reset", "x"}, "Error: usage: vm-start [--reset]\n"},
      {{"stop"}, "Error: usage: stop --keep-proxy [base-building]\n"},
      {{"stop", "--keep-proxy", "base"}, "Error: usage: stop --keep-proxy [base-building]\n"},
      {{"update-tools", "now"}, "Error: usage: update-tools\n"},
      {{"down"}, "Error: unknown environment command down\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.words), 1) << c.words[0];
    EXPECT_EQ(out_, c.line);
  }
  EXPECT_FALSE(Exists(config_dir_ + "/state"));
}

TEST_F(CommandsTest, SetupWithoutABoundImageSaysSo) {
  EXPECT_EQ(Run({"setup"}), 1);
  EXPECT_TRUE(out_.starts_with("Error: 未找到 Linux 系统镜像")) << out_;
  EXPECT_FALSE(Exists(LayoutFor(config_).VuvuYAML()));
}

TEST_F(CommandsTest, StartAndToolsNeedAPreparedRunningInstance) {
  EXPECT_EQ(Run({"vm-start"}), 1);
  EXPECT_TRUE(out_.starts_with("Error: Linux 环境尚未准备好")) << out_;
  EXPECT_EQ(Run({"update-tools"}), 1);
  EXPECT_TRUE(out_.starts_with("Error: Linux 环境未在运行")) << out_;
  // Nothing runs: stop has nothing to do and succeeds, for both instances.
  EXPECT_EQ(Run({"stop", "--keep-proxy"}), 0) << out_;
  EXPECT_EQ(out_, "Linux 环境已停止\n");
  EXPECT_EQ(Run({"stop", "--keep-proxy", "base-building"}), 0) << out_;
  EXPECT_FALSE(Exists(config_dir_ + "/state/vuvu")) << "nothing to stop makes no folder";
}

// A start whose QEMU is missing says so with the line the service reports,
// and leaves no prepared instance and no running record behind.
TEST_F(CommandsTest, SetupWithoutQemuFailsWithTheQemuLine) {
  for (const char* tool : {"qemu-img", "ssh-keygen"}) {
    if (!proc::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  BindImage();
  // A PATH with the image and key tools but no emulator.
  const std::string bin = Path("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  for (const char* tool : {"qemu-img", "ssh-keygen"}) {
    ASSERT_EQ(::symlink(proc::LookPath(tool)->c_str(), (bin + "/" + tool).c_str()), 0);
  }
  ScopedEnv path("PATH", bin);
  ScopedEnv accel("TOLV_VM_ACCEL", "tcg");
  EXPECT_EQ(Run({"setup"}), 1);
  EXPECT_NE(out_.find("Error: QEMU 启动失败："), std::string::npos) << out_;
  const Layout l = LayoutFor(config_);
  EXPECT_FALSE(Exists(l.VuvuYAML())) << "a failed setup leaves no prepared instance";
  EXPECT_FALSE(Exists(l.RunningRecord()));
  EXPECT_TRUE(Exists(l.Disk()));
}

}  // namespace
}  // namespace tolv::vm::instance
