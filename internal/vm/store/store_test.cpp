#include "internal/vm/store/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/process.h"
#include "internal/platform/test_util.h"
#include "internal/vm/store/launch.h"

namespace tolv::vm::store {
namespace {

using platform::testing::TempDirTest;

constexpr char kIdentity[] =
    R"({"hostname":"DESKTOP-ABC1234","uuid":"0123abcd-0123-4abc-8def-0123456789ab","macAddress":"02:11:22:33:44:55","gatewayMacAddress":"06:11:22:33:44:56"})";

class StoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = dir_ + "/vuvu";
    inst_ = home_ + "/env-1";
    std::filesystem::create_directories(inst_);
  }
  void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  base::Result<Inspection> Inspect() {
    return Default()->Inspect(base::Context::Background(), home_, "env-1");
  }
  static std::vector<std::string> Messages(const Inspection& in) {
    std::vector<std::string> out;
    for (const auto& e : in.errors) out.push_back(e.message());
    return out;
  }
  std::string home_, inst_;
};

TEST_F(StoreTest, MissingConfigIsNotExist) {
  auto in = Inspect();
  ASSERT_FALSE(in);
  EXPECT_TRUE(base::Is(in.error(), base::ErrNotExist()));
  EXPECT_FALSE(Default()->Inspect(base::Context::Background(), home_, "../x"));
}

TEST_F(StoreTest, UnloadableConfigGivesRecordWithError) {
  Write(inst_ + "/vuvu.yaml", "vmType: vz\n");
  auto in = Inspect();
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->status, "");
  EXPECT_FALSE(in->config);
  EXPECT_EQ(Messages(*in), std::vector<std::string>{"vmType `vz` is not a registered driver"});
  Write(inst_ + "/vuvu.yaml", "cpus: [\n");
  in = Inspect();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->errors.size(), 1u);
  Write(inst_ + "/vuvu.yaml",
        std::string("guestIdentity: ") +
            R"({"hostname":"-bad","uuid":"x","macAddress":"x","gatewayMacAddress":"y"})" + "\n");
  in = Inspect();
  ASSERT_TRUE(in);
  ASSERT_EQ(in->errors.size(), 1u);
  EXPECT_NE(in->errors[0].message().find("invalid guest hostname or UUID"), std::string::npos);
}

TEST_F(StoreTest, StoppedWithDefaultsAndOverrides) {
  std::filesystem::create_directories(home_ + "/_config");
  Write(home_ + "/_config/default.yaml", "cpus: 2\nmemory: 4GiB\ndisk: 100GiB\n");
  Write(home_ + "/_config/override.yaml", "cpus: 8\n");
  Write(inst_ + "/vuvu.yaml",
        "# the environment\ncpus: 4\nmemory: 8 gb\narch: x86_64\nssh:\n  localPort: "
        "60022\nmountType: reverse-sshfs\n"
        "mounts:\n- location: /home/u/project\n  mountPoint: /mnt/p\n  writable: true\n  sshfs:\n  "
        "  sftpDriver: builtin\n"
        "    readonlyNames: [.git]\n- location: /srv\n");
  auto in = Inspect();
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->status, "Stopped");
  EXPECT_TRUE(in->errors.empty()) << Messages(*in).front();
  EXPECT_EQ(in->vm_type, "qemu");
  EXPECT_EQ(in->cpus, 8);
  EXPECT_EQ(in->memory, 8589934592);
  EXPECT_EQ(in->disk, 107374182400);
  EXPECT_EQ(in->ssh_local_port, 60022);
  EXPECT_EQ(in->ssh_address, "127.0.0.1");
  EXPECT_EQ(in->ssh_config_file, inst_ + "/ssh.config");
  ASSERT_TRUE(in->config);
  ASSERT_EQ(in->config->mounts.size(), 2u);
  EXPECT_EQ(in->config->mounts[0].sshfs->readonly_names, std::vector<std::string>{".git"});
  EXPECT_EQ(*in->config->mount_type, "reverse-sshfs");
  EXPECT_FALSE(in->config->mounts[1].sshfs);
}

TEST_F(StoreTest, ProcessStatusTable) {
  Write(inst_ + "/vuvu.yaml", "cpus: 1\n");
  const std::string self = std::to_string(::getpid());
  Write(inst_ + "/ha.pid", self + "\n");
  Write(inst_ + "/qemu.pid", self);
  auto in = Inspect();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, "Running");
  EXPECT_EQ(in->host_agent_pid, ::getpid());
  EXPECT_EQ(in->driver_pid, ::getpid());

  std::filesystem::remove(inst_ + "/qemu.pid");
  in = Inspect();
  EXPECT_EQ(in->status, "Broken");
  EXPECT_EQ(Messages(*in), std::vector<std::string>{"host agent is running but driver is not"});

  std::filesystem::remove(inst_ + "/ha.pid");
  Write(inst_ + "/qemu.pid", self);
  in = Inspect();
  EXPECT_EQ(in->status, "Broken");
  EXPECT_EQ(Messages(*in),
            std::vector<std::string>{"qemu driver is running but host agent is not"});

  // An exited process: its file goes.
  Write(inst_ + "/qemu.pid", "4194000");
  in = Inspect();
  EXPECT_EQ(in->status, "Stopped");
  EXPECT_FALSE(std::filesystem::exists(inst_ + "/qemu.pid"));

  Write(inst_ + "/ha.pid", "");
  in = Inspect();
  EXPECT_EQ(in->status, "Broken");
  EXPECT_EQ(in->errors.size(), 1u);
  std::filesystem::remove(inst_ + "/ha.pid");

  // A launch under way with this process's start token.
  auto token = platform::ProcessStarted(::getpid());
  ASSERT_TRUE(token);
  Write(inst_ + "/ha.starting.pid", self + " " + *token + "\n");
  in = Inspect();
  EXPECT_EQ(in->status, "Broken");
  ASSERT_EQ(in->errors.size(), 1u);
  EXPECT_EQ(in->errors[0].message(), "hostagent startup is pending: PID " + self);
  EXPECT_TRUE(base::Is(in->errors[0], ErrHostAgentLaunchPending()));
  Write(inst_ + "/ha.starting.pid", self + " 12\n");
  EXPECT_EQ(Inspect()->status, "Stopped");
  Write(inst_ + "/ha.starting.pid", self + "\n");
  EXPECT_EQ(Inspect()->status, "Stopped");
}

TEST_F(StoreTest, StalePIDFileOfNewerProcess) {
  Write(inst_ + "/vuvu.yaml", "cpus: 1\n");
  Write(inst_ + "/qemu.pid", std::to_string(::getpid()));
  // Written long before this process started.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  std::filesystem::last_write_time(inst_ + "/qemu.pid", old);
  auto in = Inspect();
  EXPECT_EQ(in->status, "Stopped");
  EXPECT_TRUE(std::filesystem::exists(inst_ + "/qemu.pid"));
}

TEST_F(StoreTest, SSHConfigPort) {
  Write(inst_ + "/vuvu.yaml", "cpus: 1\n");
  Write(inst_ + "/ssh.config",
        "Host vuvu-env-1\n  HostName 127.0.0.1\n  User u\n  IdentityFile x\n  Port 60022\n  Port "
        "1\n");
  EXPECT_EQ(Inspect()->ssh_local_port, 60022);
  Write(inst_ + "/ssh.config", "Host x\n  Port abc\n");
  auto in = Inspect();
  EXPECT_EQ(in->status, "Stopped");
  ASSERT_EQ(in->errors.size(), 1u);
  EXPECT_TRUE(in->errors[0].message().starts_with("failed to extract SSH local port from `"));
  Write(inst_ + "/ssh.config", "Host x\n");
  in = Inspect();
  ASSERT_EQ(in->errors.size(), 1u);
  EXPECT_NE(in->errors[0].message().find("port not found in"), std::string::npos);
}

TEST(ParseSizeTest, BinaryMultiples) {
  EXPECT_EQ(ParseSize("4GiB"), 4294967296);
  EXPECT_EQ(ParseSize("4GB"), 4294967296);
  EXPECT_EQ(ParseSize("4 gb"), 4294967296);
  EXPECT_EQ(ParseSize("4g"), 4294967296);
  EXPECT_EQ(ParseSize("1.5K"), 1536);
  EXPECT_EQ(ParseSize("512"), 512);
  EXPECT_EQ(ParseSize("512b"), 512);
  EXPECT_EQ(ParseSize("4x"), std::nullopt);
  EXPECT_EQ(ParseSize(""), std::nullopt);
  EXPECT_EQ(ParseSize("4  GiB"), std::nullopt);
}

TEST(EditTextTest, IdentityReplacedCommentsKept) {
  const std::string text =
      "# VM of the environment\ncpus: 4 # four\nguestIdentity:\n  hostname: OLD\n  uuid: x\n\n# "
      "keep me\nmemory: 4GiB\n";
  auto out = EditText(std::string(".guestIdentity = ") + kIdentity, text);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, std::string("# VM of the environment\ncpus: 4 # four\nguestIdentity: ") +
                      kIdentity + "\n\n# keep me\nmemory: 4GiB\n");
  auto appended = EditText(std::string(".guestIdentity = ") + kIdentity, "cpus: 4");
  ASSERT_TRUE(appended);
  EXPECT_EQ(*appended, std::string("cpus: 4\nguestIdentity: ") + kIdentity + "\n");
  EXPECT_EQ(*EditText("", text), text);
  EXPECT_FALSE(EditText(".cpus = 3", text));
  EXPECT_FALSE(EditText(".guestIdentity = [1]", text));
}

TEST(EditTextTest, Hostname) {
  const std::string block =
      "cpus: 4\nguestIdentity:\n  hostname: \"OLD-NAME\" # set at creation\n  uuid: x\nmemory: "
      "1G\n";
  auto out = EditText(".guestIdentity.hostname = \"LAPTOP-NEW1234\"", block);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "cpus: 4\nguestIdentity:\n  hostname: \"LAPTOP-NEW1234\" # set at creation\n  uuid: "
            "x\nmemory: 1G\n");
  const std::string flow = std::string("guestIdentity: ") + kIdentity + "\n";
  auto flow_out = EditText(".guestIdentity.hostname = \"LAPTOP-NEW1234\"", flow);
  ASSERT_TRUE(flow_out) << flow_out.error().message();
  EXPECT_NE(flow_out->find("\"hostname\":\"LAPTOP-NEW1234\","), std::string::npos) << *flow_out;
  auto plain =
      EditText(".guestIdentity.hostname = \"B\"", "guestIdentity:\n  uuid: x\n  hostname: A\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "guestIdentity:\n  uuid: x\n  hostname: \"B\"\n");
  auto added = EditText(".guestIdentity.hostname = \"B\"", "guestIdentity:\n  uuid: x\n");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, "guestIdentity:\n  hostname: \"B\"\n  uuid: x\n");
  EXPECT_FALSE(EditText(".guestIdentity.hostname = \"B\"", "cpus: 1\n"));
}

TEST(EvaluateExpressionTest, CancelledContextFailsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto out = Default()->EvaluateExpression(ctx, "", "cpus: 1\n");
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled()));
}

TEST(ResolveVMTypeTest, OnlyQemu) {
  Config c;
  EXPECT_FALSE(ResolveVMType(c));
  EXPECT_EQ(c.vm_type, "qemu");
  c.vm_type = "wsl2";
  EXPECT_EQ(ResolveVMType(c).message(), "vmType `wsl2` is not a registered driver");
}

}  // namespace
}  // namespace tolv::vm::store
