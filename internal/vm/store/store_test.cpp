#include "internal/vm/store/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/vm/config/store/test_host_agent.h"
#include "internal/vm/store/launch.h"

namespace tolv::vm::store {
namespace {

using platform::testing::TempDirTest;

constexpr char kIdentity[] =
    R"({"hostname":"DESKTOP-ABC1234","uuid":"0123abcd-0123-4abc-8def-0123456789ab","macAddress":"02:11:22:33:44:55","gatewayMacAddress":"06:11:22:33:44:56"})";

// Every loadable vuvu.yaml names its images.
constexpr char kImages[] = "images:\n- location: https://example.invalid/guest.qcow2\n";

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
  Write(inst_ + "/vuvu.yaml", std::string(kImages) + "vmType: nope\n");
  auto in = Inspect();
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->status, "");
  EXPECT_FALSE(in->config);
  ASSERT_EQ(in->errors.size(), 1u);
  EXPECT_TRUE(in->errors[0].message().ends_with("\nvmType `nope` is not a registered driver"))
      << in->errors[0].message();
  // Every problem of the file at once, one a line.
  Write(inst_ + "/vuvu.yaml", "cpus: 1\nmounts:\n- location: rel/dir\n");
  in = Inspect();
  ASSERT_EQ(in->errors.size(), 1u);
  EXPECT_NE(in->errors[0].message().find("field `images` must be set\n"), std::string::npos)
      << in->errors[0].message();
  Write(inst_ + "/vuvu.yaml", "cpus: [\n");
  in = Inspect();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->errors.size(), 1u);
  Write(inst_ + "/vuvu.yaml",
        std::string(kImages) + "guestIdentity: " +
            R"({"hostname":"-bad","uuid":"x","macAddress":"x","gatewayMacAddress":"y"})" + "\n");
  in = Inspect();
  ASSERT_TRUE(in);
  ASSERT_EQ(in->errors.size(), 1u);
  EXPECT_NE(in->errors[0].message().find("invalid guest hostname or UUID"), std::string::npos);
}

TEST_F(StoreTest, StoppedWithDefaultsAndOverrides) {
  std::filesystem::create_directories(home_ + "/_config");
  Write(home_ + "/_config/default.yaml",
        std::string("cpus: 2\nmemory: 4GiB\ndisk: 100GiB\n") + kImages);
  Write(home_ + "/_config/override.yaml", "cpus: 8\n");
  Write(inst_ + "/vuvu.yaml",
        "# the environment\ncpus: 4\nmemory: 8 gb\narch: x86_64\nssh:\n  localPort: "
        "60022\nmountType: reverse-sshfs\n"
        "mounts:\n- location: /home/u/project\n  mountPoint: /mnt/p\n  writable: true\n  sshfs:\n  "
        "  sftpDriver: builtin\n"
        "    readonlyNames: [.git]\n- location: /srv\n  sshfs:\n    sftpDriver: builtin\n");
  auto in = Inspect();
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->status, "Stopped");
  ASSERT_TRUE(in->errors.empty()) << Messages(*in).front();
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
  EXPECT_EQ(in->config->mounts[0].sshfs->sftp_driver, "builtin");
  EXPECT_EQ(*in->config->mount_type, "reverse-sshfs");
  // The record is filled: options a mount leaves out get their defaults.
  ASSERT_TRUE(in->config->mounts[1].sshfs);
  EXPECT_EQ(in->config->mounts[1].sshfs->cache, true);
  EXPECT_EQ(in->config->mounts[1].mount_point, "/srv");
  EXPECT_EQ(in->config->mounts[1].writable, false);
}

TEST_F(StoreTest, ProcessStatusTable) {
  Write(inst_ + "/vuvu.yaml", std::string(kImages) + "cpus: 1\n");
  const std::string self = std::to_string(::getpid());
  Write(inst_ + "/ha.pid", self + "\n");
  Write(inst_ + "/qemu.pid", self);
  auto in = Inspect();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, "Broken");  // the host agent does not answer
  ASSERT_FALSE(in->errors.empty());
  EXPECT_TRUE(in->errors[0].message().starts_with("failed to connect to `" + inst_ + "/ha.sock`"))
      << in->errors[0].message();
  {
    config::store::testing::FakeHostAgent agent(inst_ + "/ha.sock", R"({"sshLocalPort":2222})");
    ASSERT_TRUE(agent.ok());
    in = Inspect();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->status, "Running");
    EXPECT_EQ(in->host_agent_pid, ::getpid());
    EXPECT_EQ(in->driver_pid, ::getpid());
    EXPECT_EQ(in->ssh_local_port, 2222);

    std::filesystem::remove(inst_ + "/qemu.pid");
    in = Inspect();
    EXPECT_EQ(in->status, "Broken");
    EXPECT_EQ(Messages(*in), std::vector<std::string>{"host agent is running but driver is not"});
  }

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
  Write(inst_ + "/vuvu.yaml", std::string(kImages) + "cpus: 1\n");
  Write(inst_ + "/qemu.pid", std::to_string(::getpid()));
  // Written long before this process started.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  std::filesystem::last_write_time(inst_ + "/qemu.pid", old);
  auto in = Inspect();
  EXPECT_EQ(in->status, "Stopped");
  EXPECT_TRUE(std::filesystem::exists(inst_ + "/qemu.pid"));
}

TEST_F(StoreTest, SSHConfigPort) {
  Write(inst_ + "/vuvu.yaml", std::string(kImages) + "cpus: 1\n");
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

// The edits the Vuvu backend makes, in the editor's normal form: two
// spaces before an inline comment, a new mapping in block form, the
// comments, blank lines and other keys kept.
TEST(EvaluateExpressionTest, IdentityReplacedCommentsKept) {
  const std::string text =
      "# VM of the environment\ncpus: 4 # four\nguestIdentity:\n  hostname: OLD\n  uuid: x\n\n# "
      "keep me\nmemory: 4GiB\n";
  const std::string block =
      "guestIdentity:\n  hostname: DESKTOP-ABC1234\n  uuid: 0123abcd-0123-4abc-8def-0123456789ab\n"
      "  macAddress: \"02:11:22:33:44:55\"\n  gatewayMacAddress: \"06:11:22:33:44:56\"\n";
  auto edit = [](std::string_view expression, std::string_view text) {
    return Default()->EvaluateExpression(base::Context::Background(), expression, text);
  };
  auto out = edit(std::string(".guestIdentity = ") + kIdentity, text);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "# VM of the environment\ncpus: 4  # four\n" + block + "\n# keep me\nmemory: 4GiB\n");
  auto appended = edit(std::string(".guestIdentity = ") + kIdentity, "cpus: 4");
  ASSERT_TRUE(appended);
  EXPECT_EQ(*appended, "cpus: 4\n" + block);
  EXPECT_EQ(*edit("", text), text);
  EXPECT_FALSE(edit(".guestIdentity = env(HOME)", text));
}

TEST(EvaluateExpressionTest, Hostname) {
  auto edit = [](std::string_view text) {
    return Default()->EvaluateExpression(base::Context::Background(),
                                         ".guestIdentity.hostname = \"LAPTOP-NEW1234\"", text);
  };
  auto out = edit("cpus: 4\nguestIdentity:\n  hostname: \"OLD-NAME\" # set at creation\n  uuid: x\nmemory: 1G\n");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "cpus: 4\nguestIdentity:\n  hostname: LAPTOP-NEW1234  # set at creation\n  uuid: x\nmemory: 1G\n");
  // An identity written on one line (as earlier versions did) is opened up.
  auto flow = edit(std::string("guestIdentity: ") + kIdentity + "\n");
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_TRUE(flow->starts_with("guestIdentity:\n  hostname: LAPTOP-NEW1234\n  uuid: ")) << *flow;
  auto added = edit("guestIdentity:\n  uuid: x\n");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, "guestIdentity:\n  uuid: x\n  hostname: LAPTOP-NEW1234\n");
  // CRLF line ends come back as LF, an indented list with its "-" in the
  // key's column.
  auto crlf = edit("mounts:\r\n  - location: /srv\r\nguestIdentity:\r\n  hostname: A\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(*crlf, "mounts:\n- location: /srv\nguestIdentity:\n  hostname: LAPTOP-NEW1234\n");
}

TEST_F(StoreTest, LoadMixesTheGivenHome) {
  std::filesystem::create_directories(home_ + "/_config");
  Write(home_ + "/_config/default.yaml", std::string(kImages) + "memory: 2GiB\n");
  auto loaded = Default()->Load(base::Context::Background(), "cpus: 1\n", inst_ + "/vuvu.yaml", home_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->memory, "2GiB");
  EXPECT_EQ(loaded->vm_type, "qemu");
  auto bad = Default()->Load(base::Context::Background(), std::string(kImages) + "vmType: nope\n",
                             inst_ + "/vuvu.yaml", home_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "vmType `nope` is not a registered driver");
  // Another home on another thread at the same time sees its own defaults.
  const std::string other = dir_ + "/other";
  std::filesystem::create_directories(other + "/_config");
  Write(other + "/_config/default.yaml", std::string(kImages) + "memory: 3GiB\n");
  std::string seen;
  std::thread t([&] {
    auto r = Default()->Load(base::Context::Background(), "cpus: 1\n", other + "/e/vuvu.yaml", other);
    seen = r ? r->memory : r.error().message();
  });
  t.join();
  EXPECT_EQ(seen, "3GiB");
  EXPECT_EQ(Default()->Load(base::Context::Background(), "cpus: 1\n", inst_ + "/vuvu.yaml", home_)->memory,
            "2GiB");
}

TEST(EvaluateExpressionTest, CancelledContextFailsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto out = Default()->EvaluateExpression(ctx, "", "cpus: 1\n");
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled()));
}

}  // namespace
}  // namespace tolv::vm::store
