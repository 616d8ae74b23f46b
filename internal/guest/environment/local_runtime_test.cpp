#include "internal/guest/environment/local_runtime.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/guest/environment/records.h"
#include "internal/guest/guestlink/link.h"
#include "internal/guest/guestlink/test_util.h"
#include "internal/guest/guestos/guestos.h"
#include "internal/guest/hostimage/hostimage.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

using platform::testing::TempDirTest;

class FakeRuntimeHost : public Host {
 public:
  explicit FakeRuntimeHost(std::string profile)
      : profile_(std::move(profile)), config_(profile_ + "/config.json") {}
  const std::string& Profile() const override { return profile_; }
  const std::string& ConfigPath() const override { return config_; }
  base::Context LifetimeContext() override { return base::Context::Background(); }
  std::mutex& OperationLock() override { return op_; }
  bool JobBusy() override { return false; }
  void SetReady(bool, const GuestCredentials&) override {}
  bool Ready() override { return true; }
  std::shared_ptr<jobs::Execution> CurrentExecution() override { return nullptr; }
  bool IsManagedHost() override { return managed; }
  bool managed = false;

 private:
  std::string profile_, config_;
  std::mutex op_;
};

// A runtime whose environment exists or not as the test says.
class TestRuntime : public LocalRuntime {
 public:
  using LocalRuntime::LocalRuntime;
  bool EnvironmentPrepared() override { return prepared; }
  bool prepared = false;
};

class LocalRuntimeTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    host_ = std::make_unique<FakeRuntimeHost>(dir_);
    LocalRuntimeOptions o;
    o.ssh_program = guestlink::testing::WriteLocalSSH(dir_);
    rt_ = std::make_unique<TestRuntime>(o);
    rt_->Attach(*host_);
  }
  json::Value Options(std::string text) { return *json::Parse(text); }

  std::unique_ptr<FakeRuntimeHost> host_;
  std::unique_ptr<TestRuntime> rt_;
};

TEST_F(LocalRuntimeTest, TargetAndInstanceFollowTheBackend) {
  const std::string instance = InstanceName(dir_, EnvironmentDir(dir_));
  ASSERT_FALSE(instance.empty());
  EXPECT_EQ(rt_->GuestSSHTarget(), "vuvu-" + instance);
  EXPECT_EQ(rt_->GuestInstanceDir(), dir_ + "/state/vuvu/" + instance);
  EXPECT_FALSE(rt_->ContainerConfigured());
  ASSERT_FALSE(platform::WritePrivateFile(dir_ + "/container.json", "{}"));
  EXPECT_TRUE(rt_->ContainerConfigured());
  EXPECT_EQ(*rt_->SSHTarget(), "tolv-container");
  EXPECT_EQ(rt_->GuestInstanceDir(), dir_ + "/state/container/environment");
  EXPECT_EQ(rt_->ContainerStateOf(base::Context::Background()).error().message(),
            "容器引擎必须是 rootless Docker 或 Podman");
}

TEST_F(LocalRuntimeTest, GuestAndWrap) {
  auto out = rt_->Guest(base::Context::Background(), "echo hi");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "hi\n");
  auto cmd = rt_->SSHCommand({"-T", "x"});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->args[3], "-F");
  EXPECT_EQ(cmd->args[4], InstanceDir(dir_) + "/ssh.config");
  // The forwarding command is the link's with forwarding allowed: the same
  // line but for the one option.
  auto forwarding = rt_->SSHCommandWithForwarding({"-T", "x"});
  ASSERT_TRUE(forwarding);
  ASSERT_EQ(forwarding->args.size(), cmd->args.size());
  for (size_t i = 0; i < cmd->args.size(); ++i) {
    if (cmd->args[i] == "ClearAllForwardings=yes") {
      EXPECT_EQ(forwarding->args[i], "ClearAllForwardings=no");
    } else {
      EXPECT_EQ(forwarding->args[i], cmd->args[i]) << i;
    }
  }
  EXPECT_NE(std::find(cmd->args.begin(), cmd->args.end(), "ClearAllForwardings=yes"),
            cmd->args.end());
  EXPECT_EQ(rt_->WrapAsWorkUser("true"), "true");
  host_->managed = true;
  EXPECT_TRUE(rt_->WrapAsWorkUser("true").starts_with("exec sudo -n -u tolv -H -- setpriv"));
  rt_->CloseGuestSession();
}

TEST_F(LocalRuntimeTest, ValidateGuestProfile) {
  EXPECT_FALSE(rt_->ValidateGuestProfile("", Options(R"({"username":"worker"})")));
  EXPECT_EQ(rt_->ValidateGuestProfile("", Options(R"({"username":"root"})")).message(),
            "Linux 账户须为 1–24 位小写字母、数字或下划线，以字母开头，且不能使用系统账户");
  EXPECT_EQ(rt_->ValidateGuestProfile("", Options(R"({"graphics_backend":"metal"})")).message(),
            "Metal 后端仅支持 macOS 客机");
  EXPECT_EQ(rt_->ValidateGuestProfile("", Options(R"({"nickname":"x"})")).message(),
            "客机创建配置格式无效");
}

TEST_F(LocalRuntimeTest, PrepareGuestProfile) {
  // No profile, no environment: a profile is drawn and stored.
  ASSERT_FALSE(rt_->PrepareGuestProfile("", Options(R"({"username":"worker"})")));
  std::optional<guestprofile::Profile> stored;
  ASSERT_FALSE(guestprofile::Load(dir_, stored));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->username, "worker");
  // A repeated request that agrees passes; one that differs is refused.
  EXPECT_FALSE(rt_->PrepareGuestProfile("", Options(R"({"username":"worker"})")));
  EXPECT_FALSE(rt_->PrepareGuestProfile("", json::Value()));
  EXPECT_EQ(rt_->PrepareGuestProfile("", Options(R"({"username":"other"})")).message(),
            "创建配置已保存，请继续原安装；已有账户和磁盘不会被改名");

  // An environment without a profile keeps its identity; a request for one
  // is refused.
  std::filesystem::remove(dir_ + "/guest-profile.json");
  rt_->prepared = true;
  EXPECT_FALSE(rt_->PrepareGuestProfile("", json::Value()));
  EXPECT_EQ(rt_->PrepareGuestProfile("", Options(R"({"username":"other"})")).message(),
            "已有环境不能直接更换创建配置，请创建独立环境");
  ASSERT_FALSE(guestprofile::Load(dir_, stored));
  EXPECT_FALSE(stored);

  // VirGL needs a render node (none here).
  rt_->prepared = false;
  if (!std::filesystem::exists("/dev/dri")) {
    EXPECT_EQ(rt_->PrepareGuestProfile("", Options(R"({"gpu_backend":"virgl"})")).message(),
              "VirGL 需要当前用户可访问的 DRM render 节点及支持 OpenGL 的 "
              "QEMU；未修改宿主驱动或设备权限");
    ASSERT_FALSE(guestprofile::Load(dir_, stored));
    EXPECT_FALSE(stored);
  }
}

TEST_F(LocalRuntimeTest, InstallRecordAndSystemBinding) {
  // Nothing recorded: no record, the built-in Debian 13 template.
  EXPECT_FALSE(rt_->LoadInstallation(dir_));
  EXPECT_EQ(rt_->InstalledLinuxSystem(), "");
  EXPECT_EQ(rt_->Template(), "debian-13");
  EXPECT_TRUE(rt_->AbandonedSystems().empty());

  hostimage::SetAcceptedImageHost("localhost");
  guestos::Installation rec;
  rec.version = 1;
  rec.system = "debian-13";
  rec.id = "0b1e7c34-4e1a-4c55-9a8e-2f4d9f0e6a11";
  hostimage::Plan plan;
  plan.host = {"debian-13", "13", "", "", "", "amd64"};
  plan.version = "13";
  plan.format = "qcow2";
  plan.url = "https://localhost/image.qcow2";
  plan.digest = "sha256:" + std::string(64, 'a');
  rec.source = plan;
  ASSERT_FALSE(guestos::SaveInstallation(dir_, rec));
  EXPECT_FALSE(rt_->LoadInstallation(dir_));
  EXPECT_EQ(rt_->InstalledLinuxSystem(), "debian-13");

  // A damaged record is reported, and left as it is.
  platform::testing::WriteFile(dir_ + "/guest-install.json", "{\"version\":1}{}", 0600);
  EXPECT_TRUE(rt_->LoadInstallation(dir_));
  EXPECT_EQ(platform::testing::ReadFile(dir_ + "/guest-install.json"), "{\"version\":1}{}");

  // An abandoned Ubuntu binding.
  hostimage::Plan ubuntu;
  ubuntu.host = {"ubuntu-24.04", "24.04", "", "", "", "amd64"};
  ubuntu.format = "raw";
  ASSERT_FALSE(hostimage::Save(dir_ + "/state/guest-media", ubuntu));
  EXPECT_EQ(rt_->AbandonedSystems(), std::vector<std::string>{"ubuntu-24.04"});
  EXPECT_EQ(rt_->Template(), "");
}

}  // namespace
}  // namespace tolv::guest::environment

namespace tolv::guest::environment {
namespace {

class SetAsideTest : public platform::testing::TempDirTest {
 protected:
  void Write(const std::string& name, const std::string& text) {
    const std::string path = Path(name);
    ASSERT_FALSE(platform::EnsurePrivateDir(path.substr(0, path.rfind('/'))));
    ASSERT_FALSE(platform::WritePrivateFile(path, text));
  }
  bool Exists(const std::string& name) const {
    struct stat st {};
    return ::lstat(Path(name).c_str(), &st) == 0;
  }
  static constexpr int64_t kStamp = 1767323045123456789;  // 2026-01-02T03:04:05.123456789Z
};

TEST_F(SetAsideTest, EveryFileOfTheAbandonedEnvironmentMovesAside) {
  Write("state/guest-media/host-system-source.json", "{}");
  Write("guest-install.json", "{}\n");
  Write("guest-install-media-1.json", "{}");
  Write("state/vuvu/inst/vuvu.yaml", "memory: 4GiB\n");
  Write("state/vuvu/other/vuvu.yaml", "memory: 4GiB\n");
  auto aside = MoveAbandonedEnvironmentAside(dir_, "ubuntu-24.04", "inst", kStamp);
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_EQ(*aside, Path("state/set-aside/ubuntu-24.04-" + hostimage::detail::SetAsideStamp(kStamp)));
  const std::string rel = aside->substr(dir_.size() + 1);
  for (const char* name : {"/host-system-source.json", "/guest-install.json",
                           "/guest-install-media-1.json", "/vuvu-inst/vuvu.yaml"})
    EXPECT_TRUE(Exists(rel + name)) << name;
  EXPECT_FALSE(Exists(rel + "/host-system.yaml"));  // it had none
  for (const char* gone : {"state/guest-media/host-system-source.json", "guest-install.json",
                           "guest-install-media-1.json", "state/vuvu/inst"})
    EXPECT_FALSE(Exists(gone)) << gone;
  EXPECT_TRUE(Exists("state/vuvu/other/vuvu.yaml"));
  EXPECT_EQ(hostimage::AbandonedEnvironment(Path("state")), "");
}

TEST_F(SetAsideTest, AFailedMoveUndoesTheOthers) {
  Write("state/guest-media/host-system.yaml", "{}");
  Write("state/guest-media/host-system-source.json", "{}");
  Write("guest-install.json", "{}\n");
  Write("state/vuvu/inst/vuvu.yaml", "memory: 4GiB\n");
  // The instance cannot be renamed over a folder that is not empty.
  const std::string aside =
      "state/set-aside/ubuntu-24.04-" + hostimage::detail::SetAsideStamp(kStamp);
  Write(aside + "/vuvu-inst/in-the-way", "x");
  auto moved = MoveAbandonedEnvironmentAside(dir_, "ubuntu-24.04", "inst", kStamp);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message().find("rename"), std::string::npos) << moved.error().message();
  for (const char* back : {"state/guest-media/host-system.yaml",
                           "state/guest-media/host-system-source.json", "guest-install.json",
                           "state/vuvu/inst/vuvu.yaml"})
    EXPECT_TRUE(Exists(back)) << back;
  EXPECT_FALSE(Exists(aside + "/guest-install.json"));
}

}  // namespace
}  // namespace tolv::guest::environment
