// The environment words of the real `tolv` against the real guest: the
// Debian image of scripts/build-guest-image, booted by QEMU through the VM
// layer. The suite pays for one cold setup and one boot; the tests run in
// their order on that one instance (start, stop, a warm start, a killed
// keeper, a changed host key) and the suite stops it at the end. Waits are
// for events (a process ending, a command answering) with generous bounds.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/private_files.h"
#include "internal/platform/test_util.h"
#include "internal/proc/proc.h"
#include "internal/vm/drivers/imgutil/imgutil.h"
#include "tests/fixtures/guest_image.h"
#include "tests/fixtures/real_guest.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using realguest::Ran;

// Polls a condition (a process ending, a file going) until it holds or the
// bound passes.
template <class F>
bool RealGuestEventually(F cond, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

struct Suite {
  realguest::SocksRelay proxy;
  std::string skip;
  std::string root, config_dir, config_path, instance_dir, instance_name, image;
  Ran setup, start;
  std::vector<int> keepers_after_setup, qemus_after_setup;
};
Suite* suite = nullptr;

class RealGuestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite = new Suite;
    // The image of the guest_image fixture, else the newest one of the
    // cache folder (a run of this program by hand).
    auto image = testing::GuestImagePath();
    if (!image) image = realguest::CachedImage();
    if (!image) {
      suite->skip = "no guest image in " + realguest::ImageCacheDir() + " (scripts/build-guest-image builds it)";
      return;
    }
    if (!proc::LookPath("qemu-system-x86_64") || !proc::LookPath("qemu-img")) {
      suite->skip = "QEMU is not installed";
      return;
    }
    suite->image = *image;
    char tmpl[] = "/tmp/tolv-rg-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      suite->skip = "no temporary folder";
      return;
    }
    suite->root = tmpl;
    suite->config_dir = suite->root + "/cfg";
    suite->config_path = suite->config_dir + "/config.json";
    if (base::Error err = realguest::PrepareConfigDir(suite->config_dir, suite->proxy.URL())) {
      suite->skip = "the configuration folder could not be made: " + err.message();
      return;
    }
    if (base::Error err = realguest::BindImage(suite->config_dir, suite->image)) {
      suite->skip = "the image could not be bound: " + err.message();
      return;
    }
    suite->instance_name =
        environment::InstanceName(suite->config_dir, environment::EnvironmentDir(suite->config_dir));
    suite->instance_dir = suite->config_dir + "/state/vuvu/" + suite->instance_name;
    suite->setup = realguest::RunTolv(TOLV_PATH, suite->config_path, {"setup"});
    suite->keepers_after_setup = realguest::Keepers(suite->instance_dir);
    suite->qemus_after_setup = realguest::Qemus(suite->instance_name);
    if (suite->setup.code == 0) suite->start = realguest::RunTolv(TOLV_PATH, suite->config_path, {"vm-start"});
  }

  static void TearDownTestSuite() {
    if (suite && !suite->config_path.empty()) {
      (void)realguest::RunTolv(TOLV_PATH, suite->config_path, {"stop", "--keep-proxy"});
      for (int pid : realguest::Keepers(suite->instance_dir)) ::kill(pid, SIGKILL);
      for (int pid : realguest::Qemus(suite->instance_name)) ::kill(pid, SIGKILL);
    }
    if (suite && !suite->root.empty() && !::getenv("TOLV_KEEP_REAL_GUEST")) {
      (void)platform::RemoveAllWritable(suite->root);
    }
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    if (!suite->skip.empty()) GTEST_SKIP() << suite->skip;
    ASSERT_EQ(suite->setup.code, 0) << suite->setup.out;
  }

  static std::string Alias() { return "vuvu-" + suite->instance_name; }
  static std::string File(const std::string& name) { return suite->instance_dir + "/" + name; }
  static Ran Tolv(const std::vector<std::string>& words) {
    return realguest::RunTolv(TOLV_PATH, suite->config_path, words);
  }

  // The instance runs: one keeper, one QEMU, a live record, the guest
  // answers over the pinned ssh.config.
  static void ExpectRunning() {
    EXPECT_TRUE(realguest::RecordLive(suite->instance_dir));
    auto keepers = realguest::Keepers(suite->instance_dir);
    auto qemus = realguest::Qemus(suite->instance_name);
    EXPECT_EQ(keepers.size(), 1u);
    EXPECT_EQ(qemus.size(), 1u);
    Ran host = realguest::GuestSSH(suite->instance_dir, Alias(), "hostname");
    EXPECT_EQ(host.code, 0) << host.out;
    EXPECT_EQ(std::string(base::TrimSpace(host.out)), "tolv");
  }

  // Nothing of the instance runs any more.
  static void ExpectStopped() {
    EXPECT_TRUE(RealGuestEventually([] { return realguest::Keepers(suite->instance_dir).empty(); }, 30s));
    EXPECT_TRUE(RealGuestEventually([] { return realguest::Qemus(suite->instance_name).empty(); }, 30s));
    EXPECT_FALSE(realguest::RecordLive(suite->instance_dir));
  }
};

TEST_F(RealGuestTest, SetupLeavesAPreparedStoppedInstance) {
  EXPECT_NE(suite->setup.out.find("Linux 环境已准备好"), std::string::npos) << suite->setup.out;
  EXPECT_TRUE(suite->keepers_after_setup.empty());
  EXPECT_TRUE(suite->qemus_after_setup.empty()) << "setup powers the guest off";
  for (const char* f : {"vuvu.yaml", "disk", "cidata.iso", "host_ed25519", "user_ed25519", "known_hosts", "ssh.config"}) {
    EXPECT_TRUE(realguest::ReadText(File(f)).size() > 0) << f;
  }
  for (const char* f : {"cidata.iso", "host_ed25519", "user_ed25519", "ssh.config", "known_hosts"}) {
    struct stat st {};
    ASSERT_EQ(::stat(File(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // The disk is an overlay over the image, which stays as it was built.
  auto info = vm::drivers::imgutil::GetInfo(base::Context::Background(), File("disk"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->backing_filename.value_or(""), suite->image);
  EXPECT_NE(realguest::ReadText(File("vuvu.yaml")).find(suite->image), std::string::npos);
}

TEST_F(RealGuestTest, StartLeavesOneKeeperOneQemuAndAPinnedGuest) {
  ASSERT_EQ(suite->start.code, 0) << suite->start.out << "\n" << realguest::ReadText(File("keeper.log"));
  ExpectRunning();
  const std::string config = realguest::ReadText(File("ssh.config"));
  EXPECT_NE(config.find("Host " + Alias() + "\n"), std::string::npos) << config;
  EXPECT_NE(config.find("StrictHostKeyChecking yes"), std::string::npos) << config;
  EXPECT_NE(config.find("UserKnownHostsFile " + File("known_hosts")), std::string::npos) << config;
  EXPECT_NE(config.find("IdentityFile " + File("user_ed25519")), std::string::npos) << config;
  // known_hosts pins exactly the host key made at setup.
  const std::string pub = realguest::ReadText(File("host_ed25519.pub"));
  const std::string key = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
  EXPECT_NE(realguest::ReadText(File("known_hosts")).find(key), std::string::npos);
  // The system's ssh with the instance's file alone reaches the guest.
  proc::Command plain;
  plain.name = "ssh";
  plain.args = {"-F", File("ssh.config"), Alias(), "hostname"};
  auto ran = proc::Run(base::Context::Background(), std::move(plain));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(std::string(base::TrimSpace(ran->out)), "tolv");
}

TEST_F(RealGuestTest, StopPowersOffAndAWarmStartComesBack) {
  ASSERT_EQ(suite->start.code, 0);
  Ran stop = Tolv({"stop", "--keep-proxy"});
  EXPECT_EQ(stop.code, 0) << stop.out;
  ExpectStopped();
  EXPECT_NE(realguest::ReadText(File("keeper.log")).find("QEMU has exited"), std::string::npos)
      << "the guest powered off on the button: " << realguest::ReadText(File("keeper.log"));
  // A second stop finds nothing to do.
  EXPECT_EQ(Tolv({"stop", "--keep-proxy"}).code, 0);
  Ran again = Tolv({"vm-start"});
  ASSERT_EQ(again.code, 0) << again.out << "\n" << realguest::ReadText(File("keeper.log"));
  ExpectRunning();
}

TEST_F(RealGuestTest, AKilledKeeperTakesQemuWithItAndTheNextStartWorks) {
  auto keepers = realguest::Keepers(suite->instance_dir);
  ASSERT_EQ(keepers.size(), 1u);
  ASSERT_EQ(realguest::Qemus(suite->instance_name).size(), 1u);
  ASSERT_EQ(::kill(keepers[0], SIGKILL), 0);
  EXPECT_TRUE(RealGuestEventually([] { return realguest::Qemus(suite->instance_name).empty(); }, 30s))
      << "QEMU outlived its keeper";
  EXPECT_FALSE(realguest::RecordLive(suite->instance_dir)) << "a dead keeper's record is not live";
  Ran again = Tolv({"vm-start"});
  ASSERT_EQ(again.code, 0) << again.out << "\n" << realguest::ReadText(File("keeper.log"));
  ExpectRunning();
}

TEST_F(RealGuestTest, AChangedHostKeyIsRefusedByThePinnedSSH) {
  ASSERT_TRUE(realguest::RecordLive(suite->instance_dir));
  Ran rewrite = realguest::GuestSSH(
      suite->instance_dir, Alias(),
      "sudo -n rm -f /etc/ssh/ssh_host_ed25519_key /etc/ssh/ssh_host_ed25519_key.pub && "
      "sudo -n ssh-keygen -q -t ed25519 -N '' -f /etc/ssh/ssh_host_ed25519_key && "
      "(sudo -n systemctl reload ssh || sudo -n systemctl restart ssh)");
  ASSERT_EQ(rewrite.code, 0) << rewrite.out;
  // While sshd restarts, connections are cut; once it answers again with
  // its new key, the pinned ssh refuses that key. No attempt ever succeeds.
  Ran refused;
  bool accepted = false;
  auto key_refused = [&] {
    return refused.out.find("Host key verification failed") != std::string::npos ||
           refused.out.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos;
  };
  EXPECT_TRUE(RealGuestEventually(
      [&] {
        refused = realguest::GuestSSH(suite->instance_dir, Alias(), "true");
        accepted = accepted || refused.code == 0;
        return key_refused();
      },
      60s))
      << refused.out;
  EXPECT_FALSE(accepted) << "the guest's new key was accepted";
  EXPECT_EQ(refused.code, 255) << refused.out;
  // The key stays pinned: known_hosts still names the key made at setup.
  const std::string pub = realguest::ReadText(File("host_ed25519.pub"));
  EXPECT_NE(realguest::ReadText(File("known_hosts")).find(pub.substr(0, pub.find(' ', pub.find(' ') + 1))),
            std::string::npos);
}

}  // namespace
}  // namespace tolv

namespace tolv {
namespace {

// The environment words of the real tolv where the guest cannot run: no
// emulator on this computer. vm-start starts its keeper, which fails, and
// the start reports the line the service turns into its QEMU message; no
// keeper, record or QEMU stays behind.
class EnvironmentWordsWithoutQemuTest : public platform::testing::TempDirTest {};

TEST_F(EnvironmentWordsWithoutQemuTest, AStartWithoutQemuSaysSoAndLeavesNothingRunning) {
  for (const char* tool : {"ssh-keygen", "qemu-img"}) {
    if (!proc::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const std::string config_dir = dir_ + "/cfg";
  ASSERT_FALSE(realguest::PrepareConfigDir(config_dir));
  const std::string name = environment::InstanceName(config_dir, environment::EnvironmentDir(config_dir));
  const std::string instance = config_dir + "/state/vuvu/" + name;
  ASSERT_FALSE(platform::EnsurePrivateDir(instance));
  // A prepared instance: its configuration and a disk.
  proc::Command img;
  img.name = "qemu-img";
  img.args = {"create", "-q", "-f", "qcow2", instance + "/disk", "16M"};
  ASSERT_TRUE(proc::Run(base::Context::Background(), std::move(img)));
  ASSERT_FALSE(platform::WritePrivateFile(
      instance + "/vuvu.yaml",
      "{\"vmType\":\"qemu\",\"os\":\"Linux\",\"arch\":\"x86_64\",\"images\":[{\"location\":\"" + instance +
          "/disk\",\"arch\":\"x86_64\"}],\"cpus\":1,\"memory\":\"2GiB\",\"disk\":\"1GiB\","
          "\"firmware\":{\"legacyBIOS\":true},\"video\":{\"display\":\"none\"},\"ssh\":{\"localPort\":0}}\n"));
  const std::string bin = dir_ + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  for (const char* tool : {"ssh-keygen", "qemu-img"}) {
    ASSERT_EQ(::symlink(proc::LookPath(tool)->c_str(), (bin + "/" + tool).c_str()), 0);
  }
  Ran start = realguest::RunTolv(TOLV_PATH, config_dir + "/config.json", {"vm-start"}, {"PATH=" + bin},
                                 std::chrono::seconds(120));
  EXPECT_EQ(start.code, 1) << start.out;
  EXPECT_NE(start.out.find("Error: QEMU 启动失败："), std::string::npos) << start.out;
  EXPECT_TRUE(RealGuestEventually([&] { return realguest::Keepers(instance).empty(); }, 30s));
  EXPECT_TRUE(realguest::Qemus(name).empty());
  EXPECT_FALSE(realguest::RecordLive(instance));
  EXPECT_FALSE(platform::testing::Exists(instance + "/tolv-running.json"));
  // Nothing runs, so a stop succeeds at once.
  Ran stop = realguest::RunTolv(TOLV_PATH, config_dir + "/config.json", {"stop", "--keep-proxy"}, {"PATH=" + bin});
  EXPECT_EQ(stop.code, 0) << stop.out;
}

}  // namespace
}  // namespace tolv
