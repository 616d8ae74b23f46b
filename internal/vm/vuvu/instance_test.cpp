#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/store/test_host_agent.h"
#include "internal/vm/drivers/qemu/test_idle_qemu.h"
#include "internal/vm/vuvu/vuvu.h"

namespace tolv::vm {
namespace {

using platform::testing::TempDirTest;

constexpr char kIdentity[] =
    "guestIdentity:\n  hostname: DESKTOP-ABC1234\n  uuid: 0123abcd-0123-4abc-8def-0123456789ab\n"
    "  macAddress: \"02:11:22:33:44:55\"\n  gatewayMacAddress: \"06:11:22:33:44:56\"\n";

// Every loadable vuvu.yaml names its images.
constexpr char kImages[] = "images:\n- location: https://example.invalid/guest.qcow2\n";

std::string Crlf(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

store::Identity NewIdentity() {
  store::Identity id;
  id.hostname = "LAPTOP-XYZ9876";
  id.uuid = "89abcdef-0123-4abc-9def-0123456789ab";
  id.mac_address = "0a:11:22:33:44:55";
  id.gateway_mac_address = "0e:11:22:33:44:56";
  id.system_serial = "ABCDEF123456";
  return id;
}

class InstanceTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = dir_ + "/vuvu";
    inst_ = home_ + "/env-1";
    std::filesystem::create_directories(inst_);
    auto v = NewVuvu(home_, dir_);
    ASSERT_TRUE(v);
    vuvu_ = *v;
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(inst_ + "/" + name) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(inst_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int Files() {
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(inst_);
         it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }
  base::Context Ctx() { return base::Context::Background(); }

  std::string home_, inst_;
  Vuvu vuvu_;
};

TEST_F(InstanceTest, MissingAndBrokenInstances) {
  std::filesystem::remove_all(inst_);
  auto missing = InstanceIn(Ctx(), home_, "env-1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoSuchVM()));
  EXPECT_EQ(missing.error().message(), "no such VM: env-1");

  std::filesystem::create_directories(inst_);
  Write("vuvu.yaml", "cpus: [\n");
  auto broken = InstanceIn(Ctx(), home_, "env-1");
  ASSERT_TRUE(broken) << broken.error().message();
  EXPECT_EQ(broken->status, "Broken");
  EXPECT_TRUE(broken->config_err);
  EXPECT_FALSE(broken->orphaned);
}

TEST_F(InstanceTest, StoppedRecordCarriesMountsAndPort) {
  Write("vuvu.yaml",
        std::string(kImages) +
        "cpus: 2\nmemory: 2GiB\nssh:\n  localPort: 60022\nmountType: reverse-sshfs\nmounts:\n"
        "- location: /home/u/p\n  writable: true\n  sshfs:\n    cache: false\n    followSymlinks: "
        "true\n"
        "- location: /srv\n  sshfs:\n    followSymlinks: true\n");
  auto in = InstanceIn(Ctx(), home_, "env-1");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, "Stopped");
  EXPECT_EQ(in->ssh_port_config, 60022);
  EXPECT_EQ(in->memory, 2147483648);
  EXPECT_EQ(in->mount_type, "reverse-sshfs");
  ASSERT_EQ(in->mounts.size(), 2u);
  ASSERT_TRUE(in->mounts[0].sshfs);
  EXPECT_EQ(in->mounts[0].sshfs->cache, false);
  EXPECT_TRUE(in->mounts[0].writable);
  // The loaded configuration has every default filled: sshfs caches
  // unless a mount says otherwise, so the options are carried.
  ASSERT_TRUE(in->mounts[1].sshfs);
  EXPECT_EQ(in->mounts[1].sshfs->cache, true);
  EXPECT_EQ(in->mounts[1].mount_point, "/srv");
}

TEST_F(InstanceTest, OrphanedQEMU) {
  if (!drivers::qemu::testing::HaveQEMU()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  Write("vuvu.yaml", std::string(kImages) + "cpus: 1\n");
  auto child = drivers::qemu::testing::StartIdleQEMU("env-1", inst_ + "/qemu.pid");
  ASSERT_TRUE(child) << child.error().message();
  Write("qemu.pid", std::to_string((*child)->pid()));
  auto in = InstanceIn(Ctx(), home_, "env-1");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, "Broken");
  EXPECT_TRUE(in->orphaned);
  (void)(*child)->Kill();
  (void)(*child)->Wait();
  // A program that only calls itself QEMU is no orphan of the instance.
  auto named = drivers::qemu::testing::StartNamedLikeQEMU("env-1", inst_ + "/qemu.pid");
  ASSERT_TRUE(named) << named.error().message();
  Write("qemu.pid", std::to_string((*named)->pid()));
  auto again = InstanceIn(Ctx(), home_, "env-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "Broken");
  EXPECT_FALSE(again->orphaned);
  (void)(*named)->Kill();
  (void)(*named)->Wait();
}

// The environment commands of a Linux host keep their guest with a keeper
// process instead of a host agent: its running record (its pid and start
// token) makes the instance's QEMU a running instance, while a record
// whose process is gone, or whose start token names an earlier process,
// leaves it an orphan.
TEST_F(InstanceTest, AQemuKeptByALiveKeeperRecordIsRunning) {
  if (!drivers::qemu::testing::HaveQEMU()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  Write("vuvu.yaml", std::string(kImages) + "cpus: 1\n");
  auto child = drivers::qemu::testing::StartIdleQEMU("env-1", inst_ + "/qemu.pid");
  ASSERT_TRUE(child) << child.error().message();
  auto started = platform::ProcessStarted(static_cast<int>(::getpid()));
  ASSERT_TRUE(started) << started.error().message();
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string record;
    const char* status;
    bool orphaned;
  } cases[] = {
      {"live keeper", "{\"pid\":" + self + ",\"started\":\"" + *started + "\",\"fingerprint\":\"f\"}", "Running",
       false},
      {"earlier process", "{\"pid\":" + self + ",\"started\":\"1\",\"fingerprint\":\"f\"}", "Broken", true},
      {"no process", "{\"pid\":2147483646,\"fingerprint\":\"f\"}", "Broken", true},
      {"unreadable", "{", "Broken", true},
  };
  for (const Case& c : cases) {
    Write("qemu.pid", std::to_string((*child)->pid()));
    Write("tolv-running.json", c.record);
    auto in = InstanceIn(Ctx(), home_, "env-1");
    ASSERT_TRUE(in) << c.name;
    EXPECT_EQ(in->status, c.status) << c.name;
    EXPECT_EQ(in->orphaned, c.orphaned) << c.name;
  }
  (void)(*child)->Kill();
  (void)(*child)->Wait();
}

TEST_F(InstanceTest, RotateIdentity) {
  Write("vuvu.yaml",
        std::string("# keep this comment\ncpus: 2\n") + kIdentity + "memory: 2GiB\n" + kImages);
  Write("cidata.iso", "x");
  auto rotated = vuvu_.RotateIdentity(Ctx(), "env-1", NewIdentity());
  ASSERT_TRUE(rotated) << rotated.error().message();
  ASSERT_TRUE(rotated->first);
  EXPECT_EQ(rotated->first->hostname, "DESKTOP-ABC1234");
  EXPECT_FALSE(rotated->second);
  EXPECT_FALSE(std::filesystem::exists(inst_ + "/cidata.iso"));
  const std::string text = Read("vuvu.yaml");
  // The identity is replaced in its place; the comment and the other keys
  // stay as they were.
  EXPECT_TRUE(text.starts_with("# keep this comment\ncpus: 2\nguestIdentity:\n  hostname: LAPTOP-XYZ9876\n"))
      << text;
  EXPECT_TRUE(text.ends_with(std::string("memory: 2GiB\n") + kImages)) << text;
  auto current = vuvu_.CurrentIdentity(Ctx(), "env-1");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->vm_type, "qemu");
  EXPECT_EQ(*current->identity, NewIdentity());
  EXPECT_FALSE(current->has_vz_identifier);

  Write("vz-identifier", "x");
  auto again = vuvu_.RotateIdentity(Ctx(), "env-1", NewIdentity());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->second);

  // A running instance (its host agent answering on ha.sock) is left alone.
  const std::string self = std::to_string(::getpid());
  Write("ha.pid", self);
  Write("qemu.pid", self);
  config::store::testing::FakeHostAgent agent(inst_ + "/ha.sock", R"({"sshLocalPort":2222})");
  ASSERT_TRUE(agent.ok());
  const std::string before = Read("vuvu.yaml");
  auto running = vuvu_.RotateIdentity(Ctx(), "env-1", NewIdentity());
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message(), "cannot rotate identity of the running VM env-1");
  EXPECT_EQ(Read("vuvu.yaml"), before);
  // A broken one proceeds.
  std::filesystem::remove(inst_ + "/ha.pid");
  EXPECT_TRUE(vuvu_.RotateIdentity(Ctx(), "env-1", NewIdentity()));
  store::Identity bad = NewIdentity();
  bad.gateway_mac_address = bad.mac_address;
  EXPECT_EQ(vuvu_.RotateIdentity(Ctx(), "env-1", bad).error().message(),
            "guest and gateway MAC must differ");
}

TEST_F(InstanceTest, CurrentIdentityCases) {
  auto missing = vuvu_.CurrentIdentity(Ctx(), "env-1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoSuchVM()));

  Write("vuvu.yaml", std::string(kImages) + "cpus: 2\n");
  auto none = vuvu_.CurrentIdentity(Ctx(), "env-1");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->vm_type, "qemu");
  EXPECT_FALSE(none->identity);
  EXPECT_FALSE(none->has_vz_identifier);

  Write("vuvu.yaml", std::string(kImages) + "cpus: 2\n" + kIdentity);
  Write("vz-identifier", "x");
  auto set = vuvu_.CurrentIdentity(Ctx(), "env-1");
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_TRUE(set->identity);
  EXPECT_EQ(set->identity->hostname, "DESKTOP-ABC1234");
  EXPECT_EQ(set->identity->gateway_mac_address, "06:11:22:33:44:56");
  EXPECT_TRUE(set->has_vz_identifier);

  // A configuration that does not load: no identity.
  Write("vuvu.yaml", "cpus: [\n");
  auto broken = vuvu_.CurrentIdentity(Ctx(), "env-1");
  ASSERT_TRUE(broken) << broken.error().message();
  EXPECT_FALSE(broken->identity);
  EXPECT_TRUE(broken->has_vz_identifier);
}

TEST_F(InstanceTest, SetGuestHostname) {
  Write("vuvu.yaml", std::string(kImages) + "cpus: 2\n" + kIdentity);
  Write("cidata.iso", "x");
  ASSERT_FALSE(vuvu_.SetGuestHostname(Ctx(), "env-1", "LAPTOP-NEW0001"));
  EXPECT_EQ(Read("vuvu.yaml"),
            std::string(kImages) + "cpus: 2\n" + "guestIdentity:\n  hostname: LAPTOP-NEW0001\n" +
                std::string(kIdentity).substr(std::string(kIdentity).find("  uuid")));
  EXPECT_FALSE(std::filesystem::exists(inst_ + "/cidata.iso"));
  const std::string before = Read("vuvu.yaml");
  EXPECT_EQ(vuvu_.SetGuestHostname(Ctx(), "env-1", "-bad").message(),
            "invalid guest hostname or UUID");
  EXPECT_EQ(Read("vuvu.yaml"), before);
  Write("vuvu.yaml", std::string(kImages) + "cpus: 2\n");
  EXPECT_EQ(vuvu_.SetGuestHostname(Ctx(), "env-1", "LAPTOP-NEW0001").message(),
            "the Vuvu instance must be stopped and have a guest identity");
}

// An edit writes the editor's normal form: LF line ends, and a list under a
// key with its "-" in the key's column; comments and blank lines stay.
TEST_F(InstanceTest, EditNormalisesLineEndsAndListIndent) {
  Write("vuvu.yaml",
        "# the environment\r\ncpus: 2\r\n\r\nimages:\r\n  - location: "
        "https://example.invalid/guest.qcow2  # base\r\n" +
            Crlf(kIdentity));
  ASSERT_FALSE(vuvu_.SetGuestHostname(Ctx(), "env-1", "LAPTOP-NEW0001"));
  EXPECT_EQ(Read("vuvu.yaml"),
            std::string("# the environment\ncpus: 2\n\nimages:\n- location: "
                        "https://example.invalid/guest.qcow2  # base\n") +
                "guestIdentity:\n  hostname: LAPTOP-NEW0001\n" +
                std::string(kIdentity).substr(std::string(kIdentity).find("  uuid")));
}

TEST_F(InstanceTest, FailedEditLeavesFileAndNoTemporary) {
  Write("vuvu.yaml", std::string(kImages) + "cpus: 2\n" + kIdentity);
  const std::string before = Read("vuvu.yaml");
  const int files = Files();
  auto record = vuvu_.Inspect(Ctx(), "env-1");
  ASSERT_TRUE(record);
  base::Error err = vuvu_.EditVuvuConfig(
      Ctx(), *record,
      R"(.guestIdentity = {"hostname":"-x","uuid":"0123abcd-0123-4abc-8def-0123456789ab","macAddress":"02:11:22:33:44:55","gatewayMacAddress":"06:11:22:33:44:56"})");
  EXPECT_TRUE(err);
  EXPECT_EQ(Read("vuvu.yaml"), before);
  EXPECT_EQ(Files(), files);
}

}  // namespace
}  // namespace tolv::vm
