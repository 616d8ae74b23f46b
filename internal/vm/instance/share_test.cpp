#include "internal/vm/instance/share.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/json/nlohmann.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/util/dirnames.h"
#include "internal/vm/instance/vmconfig.h"
#include "tests/fixtures/sshd_fixture.h"

namespace tolv::vm::instance {
namespace {

using namespace std::chrono_literals;
using platform::testing::WriteFile;

class ShareConfigTest : public platform::testing::TempDirTest {
 protected:
  std::string BaseText() {
    ImageSource s;
    s.location = Path("img.qcow2");
    s.arch = "x86_64";
    return ConfigText(s, {.cpus = 2, .memory_gib = 2, .disk_gib = 10});
  }
  ShareSpec Share() {
    std::filesystem::create_directories(Path("cfg-downloads"));
    return EnvironmentShare(Path("cfg-downloads"));
  }
};

// The environment folder's share is the only mount, exactly as the safety
// check wants it: reverse SSHFS, the folder at its guest path, writable,
// served by the built-in SFTP server.
TEST_F(ShareConfigTest, TheShareIsTheOneMountOfTheConfiguration) {
  const ShareSpec share = Share();
  EXPECT_EQ(share.location, Path("cfg-downloads"));
  EXPECT_EQ(share.mount_point, Path("cfg-downloads")) << "a Linux host path is its own guest path";
  EXPECT_TRUE(share.writable);
  EXPECT_TRUE(share.readonly_names.empty());

  auto shared = WithShare(BaseText(), share);
  ASSERT_TRUE(shared) << shared.error().message();
  ASSERT_TRUE(shared->has_value()) << "a configuration without mounts gets the share";
  const nlohmann::json doc = nlohmann::json::parse(**shared);
  EXPECT_EQ(doc["mountType"], "reverse-sshfs");
  ASSERT_TRUE(doc["mounts"].is_array());
  ASSERT_EQ(doc["mounts"].size(), 1u);
  const nlohmann::json& m = doc["mounts"][0];
  EXPECT_EQ(m["location"], share.location);
  EXPECT_EQ(m["mountPoint"], share.mount_point);
  EXPECT_EQ(m["writable"], true);
  EXPECT_EQ(m["sshfs"]["sftpDriver"], "builtin");
  EXPECT_FALSE(m["sshfs"].contains("readonlyNames"));
  // Everything else is kept.
  const nlohmann::json base = nlohmann::json::parse(BaseText());
  for (auto it = base.begin(); it != base.end(); ++it) EXPECT_EQ(doc[it.key()], it.value()) << it.key();

  // Once shared, nothing is rewritten.
  auto again = WithShare(**shared, share);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->has_value());

  // The configuration validation accepts it, and the keeper mounts what it
  // says.
  config::dirnames::HomeScope home(Path("vuvu"));
  EXPECT_FALSE(ValidateConfigText(base::Context::Background(), **shared, Path("vuvu/i/vuvu.yaml")));
  auto mounts = ReverseSSHFSMounts(base::Context::Background(), **shared, Path("vuvu/i/vuvu.yaml"));
  ASSERT_TRUE(mounts) << mounts.error().message();
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ((*mounts)[0], share);
}

// An older instance's configuration (no mounts, another share, an edited
// YAML file) is brought to the one share; the keys it has keep their
// values. A text that is no mapping is refused.
TEST_F(ShareConfigTest, OlderConfigurationsAreRewrittenToTheShare) {
  const ShareSpec share = Share();
  struct Case {
    std::string name, text;
  } cases[] = {
      {"no mounts key", BaseText()},
      {"an empty list", "cpus: 2\nmounts: []\n"},
      {"another folder", "cpus: 2\nmountType: reverse-sshfs\nmounts:\n  - location: /home/u\n    writable: true\n"},
      {"a second mount", "mountType: reverse-sshfs\nmounts:\n  - {location: " + share.location + ", mountPoint: " +
                             share.mount_point + ", writable: true, sshfs: {sftpDriver: builtin}}\n"
                             "  - {location: /srv, mountPoint: /srv}\n"},
      {"read-only", "mountType: reverse-sshfs\nmounts:\n  - {location: " + share.location + ", mountPoint: " +
                        share.mount_point + ", writable: false, sshfs: {sftpDriver: builtin}}\n"},
      {"9p", "# edited by hand\ncpus: 2\nmountType: 9p\nmounts:\n  - {location: " + share.location + "}\n"},
  };
  for (const Case& k : cases) {
    auto shared = WithShare(k.text, share);
    ASSERT_TRUE(shared) << k.name << ": " << shared.error().message();
    ASSERT_TRUE(shared->has_value()) << k.name;
    const nlohmann::json doc = nlohmann::json::parse(**shared);
    EXPECT_EQ(doc["mountType"], "reverse-sshfs") << k.name;
    ASSERT_EQ(doc["mounts"].size(), 1u) << k.name;
    EXPECT_EQ(doc["mounts"][0]["location"], share.location) << k.name;
    if (k.text.find("cpus: 2") != std::string::npos) EXPECT_EQ(doc["cpus"], 2) << k.name;
  }
  for (const char* bad : {"- a\n- b\n", "mounts: [\n", "just text"}) {
    EXPECT_FALSE(WithShare(bad, share)) << bad;
  }
}

// The configuration validation refuses a share it cannot carry, so that
// neither setup nor a start writes one.
TEST_F(ShareConfigTest, AShareTheValidationRefusesIsNotWritten) {
  config::dirnames::HomeScope home(Path("vuvu"));
  const auto ctx = base::Context::Background();
  const std::string path = Path("vuvu/i/vuvu.yaml");
  WriteFile(Path("a-file"), "x", 0600);
  struct Case {
    std::string name;
    ShareSpec share;
    std::string expect;
  } cases[] = {
      {"a file", EnvironmentShare(Path("a-file")), "non-directory"},
      {"a relative folder", {"relative/dir", Path("x"), true, {}}, "must be an absolute path"},
      {"a system mount point", {Path("cfg-downloads"), "/etc", true, {}}, "system path"},
      {"a path read-only name", {Path("cfg-downloads"), Path("cfg-downloads"), true, {"a/b"}}, "file names"},
  };
  std::filesystem::create_directories(Path("cfg-downloads"));
  for (const Case& k : cases) {
    auto shared = SharedConfig(ctx, BaseText(), k.share, path);
    ASSERT_FALSE(shared) << k.name;
    EXPECT_NE(shared.error().message().find(k.expect), std::string::npos) << k.name << ": " << shared.error().message();
  }
  // Read-only names the validation accepts are carried to the mount.
  ShareSpec named{Path("cfg-downloads"), Path("cfg-downloads"), true, {".keep"}};
  auto shared = SharedConfig(ctx, BaseText(), named, path);
  ASSERT_TRUE(shared) << shared.error().message();
  ASSERT_TRUE(shared->has_value());
  auto mounts = ReverseSSHFSMounts(ctx, **shared, path);
  ASSERT_TRUE(mounts) << mounts.error().message();
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ((*mounts)[0].readonly_names, std::vector<std::string>{".keep"});
}

// ---- The mounts, through a real sshd and sshfs ------------------------------------

bool Mounted(const std::string& path) {
  proc::Command cmd;
  cmd.name = "mountpoint";
  cmd.args = {"-q", path};
  return static_cast<bool>(proc::Run(base::Context::Background(), std::move(cmd)));
}

template <class F>
bool Eventually(F cond, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// This machine stands in for the guest: OpenSSH's sshd on loopback, and
// sshfs run through sudo as the keeper runs it there.
class GuestSharesTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* tool : {"sshfs", "fusermount3", "sudo", "mountpoint", "findmnt"}) {
      if (!proc::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "sshfs through sudo -n needs root here";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable";
    auto sshd = testing::SshdFixture::Start();
    ASSERT_TRUE(sshd) << sshd.error().message();
    sshd_ = std::move(*sshd);
    host_ = Path("host");
    guest_ = Path("guest-side/mnt");
    std::filesystem::create_directories(host_);
  }
  void TearDown() override {
    if (!guest_.empty() && Mounted(guest_)) {
      proc::Command cmd;
      cmd.name = "fusermount3";
      cmd.args = {"-uz", guest_};
      (void)proc::Run(base::Context::Background(), std::move(cmd));
    }
    sshd_.reset();
    TempDirTest::TearDown();
  }

  proc::Command SSH(const std::string& command) {
    proc::Command cmd;
    cmd.name = "ssh";
    cmd.args = {"-F", "/dev/null", "-i", sshd_->user_key(), "-p", std::to_string(sshd_->port()),
                "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                "-T", sshd_->user() + "@127.0.0.1", "--", command};
    return cmd;
  }
  GuestShares::Guest Guest() {
    GuestShares::Guest g;
    g.run = [this](const base::Context& ctx, const std::string& command) -> base::Result<std::string> {
      auto ran = proc::Run(ctx, SSH(command));
      if (!ran) return base::Fail(ran.error());
      return ran->out;
    };
    g.ssh_command = [this](const std::string& command) -> base::Result<proc::Command> { return SSH(command); };
    return g;
  }
  GuestShares::Options Quick() {
    GuestShares::Options o;
    o.mount_budget = 60s;
    o.remount_pause = 100ms;
    o.log = [](std::string_view) {};
    return o;
  }

  std::unique_ptr<testing::SshdFixture> sshd_;
  std::string host_, guest_;
};

// A file written under the mount point appears in the host folder and back;
// the mount is sshfs's; a mount whose SSH process ends is made again while
// the guest runs; Close unmounts and makes no further mount.
TEST_F(GuestSharesTest, TheFolderIsMountedKeptAndStopped) {
  ShareSpec spec{host_, guest_, true, {}};
  auto shares = GuestShares::Start(Guest(), {spec}, Quick());
  ASSERT_FALSE(shares->WaitMounted(base::Context::Background())) << "the first mount";
  EXPECT_EQ(shares->MountCounts(), std::vector<int>{1});
  ASSERT_TRUE(Mounted(guest_));
  const std::string mounts = platform::testing::ReadFile("/proc/mounts");
  EXPECT_NE(mounts.find(" " + guest_ + " fuse.sshfs "), std::string::npos) << mounts;
  // The probe is gone once the mount was verified.
  for (const auto& e : std::filesystem::directory_iterator(host_))
    EXPECT_EQ(e.path().filename().string().find(".tolv-mount-probe-"), std::string::npos) << e.path();

  WriteFile(guest_ + "/from-guest.txt", "written in the guest", 0644);
  EXPECT_EQ(platform::testing::ReadFile(host_ + "/from-guest.txt"), "written in the guest");
  WriteFile(host_ + "/from-host.txt", "written on the host", 0600);
  EXPECT_EQ(platform::testing::ReadFile(guest_ + "/from-host.txt"), "written on the host");

  // The SSH process ends (a dropped connection): the share comes back.
  std::vector<int> pids = shares->SSHPids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return shares->MountCounts() == std::vector<int>{2}; }, 120s))
      << "mounted " << shares->MountCounts()[0] << " times";
  ASSERT_TRUE(Eventually([&] { return Mounted(guest_); }, 30s));
  EXPECT_EQ(platform::testing::ReadFile(guest_ + "/from-host.txt"), "written on the host");

  shares->Close();
  EXPECT_TRUE(shares->SSHPids().empty());
  EXPECT_TRUE(Eventually([&] { return !Mounted(guest_); }, 30s)) << "the mount ends with its SSH process";
  EXPECT_EQ(shares->MountCounts(), std::vector<int>{2}) << "no mount after Close";
  EXPECT_FALSE(std::filesystem::exists(guest_ + "/from-host.txt"));
}

// A mount that cannot be made (sshfs refuses the mount point) fails the
// first wait with the folder and the reason, after the first attempts.
TEST_F(GuestSharesTest, AMountThatCannotBeMadeSaysWhy) {
  // The guest path is a file, so its preparation fails.
  std::filesystem::create_directories(Path("guest-side"));
  WriteFile(guest_, "not a folder", 0600);
  ShareSpec spec{host_, guest_, true, {}};
  GuestShares::Options o = Quick();
  o.first_attempts = 2;
  auto shares = GuestShares::Start(Guest(), {spec}, o);
  base::Error err = shares->WaitMounted(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("无法把 " + host_ + " 共享进 Linux 环境"), std::string::npos) << err.message();
  EXPECT_EQ(shares->MountCounts(), std::vector<int>{0});
  shares->Close();
  guest_.clear();
}

}  // namespace
}  // namespace tolv::vm::instance
