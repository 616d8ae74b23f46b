/*
 * Checks instance inspection, process-id files, launch detection, the host agent client and disk
 * locks against real files and processes in a temporary directory. The fixture builds a VM home
 * with one instance, g1.test, and points the VUVU_HOME lookup and the log at itself. Tests then
 * add or change files and inspect again, comparing status, errors and files left behind. Live
 * process ids come from sleeping children and dead ones from a child already waited for. The
 * lookup, log and boot-id hooks are shared beyond one test, so TearDown resets them.
 */
#include "internal/vm/drivers/builtin/builtin.h"
#include "internal/vm/config/store/store.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/util/dirnames.h"
#include "internal/vm/drivers/client/client.h"
#include "internal/vm/drivers/osutil/osutil.h"
#include "internal/vm/config/store/launch.h"
#include "internal/vm/config/store/test_host_agent.h"

namespace tolv::vm::config::store {
namespace {

using tolv::vm::config::store::testing::FakeHostAgent;
using platform::testing::Exists;
using platform::testing::WriteFile;

class InspectTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // Must run first, because the paths below are built from the dir_ it provides.
    TempDirTest::SetUp();
    // The instances' VM types are this program's drivers.
    drivers::builtin::RegisterDrivers();
    home_ = dir_ + "/h";
    inst_ = home_ + "/g1.test";
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home_ + "/_config").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(inst_.c_str(), 0755), 0);
    // Answers for VUVU_HOME alone and reports other names as unset, so the settings of the machine
    // running the tests do not leak in.
    dirnames::SetEnvLookup([this](std::string_view name) -> std::optional<std::string> {
      if (name == "VUVU_HOME") return home_;
      return std::nullopt;
    });
    base::log::SetSink([this](const base::log::Entry& e) { logged_.push_back(e.message); });
    // Each test starts with a loadable configuration; a test that needs another one overwrites it.
    Yaml("");
  }
  void TearDown() override {
    sleepers_.clear();
    // The sink and the lookup hold a pointer to this fixture and would dangle if they stayed set
    // after it is destroyed.
    base::log::SetSink({});
    dirnames::SetEnvLookup({});
    // Reset here and not in the test that sets it, so that it also happens when an assertion ends
    // that test early.
    drivers::osutil::SetBootSessionReaderForTesting({});
    TempDirTest::TearDown();
  }
  // Writes the whole file anew, so extras from an earlier call are gone. The extra text follows
  // top-level keys and has to be top-level YAML itself.
  void Yaml(const std::string& extra) {
    WriteFile(inst_ + "/vuvu.yaml", "images: [{location: https://example.invalid/i.img}]\nmemory: 4GiB\n" + extra,
              0644);
  }
  // Gives the id of a process that stays alive for up to 30 seconds. The handle is kept in
  // sleepers_ until TearDown.
  int Sleeper() {
    proc::Command cmd;
    cmd.name = "sleep";
    cmd.args = {"30"};
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    EXPECT_TRUE(child.has_value());
    int pid = (*child)->pid();
    sleepers_.push_back(std::move(*child));
    return pid;
  }
  // Waiting for the child makes sure that it has ended before its id is used.
  int ExitedPid() {
    proc::Command cmd;
    cmd.name = "true";
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    int pid = (*child)->pid();
    (void)(*child)->Wait();
    return pid;
  }
  // On failure the expectation is recorded and an empty record returned, so the calling test can
  // go on without touching a missing value.
  std::shared_ptr<Instance> Get() {
    auto i = Inspect(base::Context::Background(), "g1.test");
    EXPECT_TRUE(i.has_value()) << i.error().message();
    return i ? *i : std::make_shared<Instance>();
  }
  std::string home_, inst_;
  std::vector<std::string> logged_;
  std::vector<std::unique_ptr<proc::Child>> sleepers_;
};

TEST_F(InspectTest, StoppedInstanceRecord) {
  auto i = Get();
  EXPECT_EQ(i->status, "Stopped");
  EXPECT_TRUE(i->errors.empty());
  // The ordered variant keeps the keys as written; the plain json type would sort them and hide a
  // change of order.
  auto j = nlohmann::ordered_json::parse(*doradize::InstanceToJSON(*i));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Process ids, the SSH port, message and errors are not in the list, as a stopped instance
  // without those values leaves them out.
  std::vector<std::string> want = {"name",   "hostname",      "status", "dir",        "vmType",
                                   "arch",   "cpus",          "memory", "disk",       "network",
                                   "sshConfigFile",           "config", "sshAddress", "protected",
                                   "vuvuVersion"};
  // Networks are empty unless configured; the keys come in record order.
  want.erase(std::find(want.begin(), want.end(), "network"));
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["hostname"], "vuvu-g1-test");
  // 4GiB is 4 * 1024^3.
  EXPECT_EQ(j["memory"], 4294967296);
  EXPECT_EQ(j["protected"], false);
  EXPECT_EQ(j["vuvuVersion"], "");
  EXPECT_EQ(j["vmType"], "qemu");
  EXPECT_FALSE(j.contains("errors"));
  // An empty file is enough, since only its presence counts.
  WriteFile(inst_ + "/protected", "", 0400);
  EXPECT_TRUE(Get()->is_protected);
}

TEST_F(InspectTest, ExitedHostAgentCountsAsAbsentAndItsFileGoes) {
  // The trailing newline also shows that white space around the id is accepted.
  WriteFile(inst_ + "/ha.pid", std::to_string(ExitedPid()) + "\n", 0644);
  EXPECT_EQ(Get()->status, "Stopped");
  EXPECT_FALSE(Exists(inst_ + "/ha.pid"));
}

TEST_F(InspectTest, LiveHostAgentWithoutSocketIsBroken) {
  // The process lives but no socket exists, so making the client fails. That error comes first in
  // the list and already sets Broken before the driver is looked at.
  WriteFile(inst_ + "/ha.pid", std::to_string(Sleeper()), 0644);
  auto i = Get();
  EXPECT_EQ(i->status, "Broken");
  ASSERT_FALSE(i->errors.empty());
  EXPECT_TRUE(i->errors[0].message().starts_with("failed to connect to `" + inst_ + "/ha.sock`"))
      << i->errors[0].message();
}

TEST_F(InspectTest, RunningWithHostAgentAnswer) {
  // The agent has to listen before the record is read. Its port 2222 can only come from the
  // answer, as neither the YAML nor an ssh.config gives one.
  FakeHostAgent agent(inst_ + "/ha.sock", R"({"sshLocalPort":2222})");
  ASSERT_TRUE(agent.ok());
  WriteFile(inst_ + "/ha.pid", std::to_string(Sleeper()), 0644);
  WriteFile(inst_ + "/qemu.pid", std::to_string(Sleeper()), 0644);
  auto i = Get();
  EXPECT_EQ(i->status, "Running") << (i->errors.empty() ? "" : i->errors[0].message());
  EXPECT_EQ(i->ssh_local_port, 2222);
  EXPECT_GT(i->driver_pid, 0);
}

TEST_F(InspectTest, HostAgentClientErrors) {
  EXPECT_FALSE(drivers::client::HostAgentClient::New(inst_ + "/none.sock").has_value());
  {
    // A JSON body with a message supplies the error text as it is; the plain body further down is
    // reported with its HTTP status instead.
    FakeHostAgent agent(inst_ + "/a.sock", R"({"message":"no such instance"})", 404);
    auto c = drivers::client::HostAgentClient::New(inst_ + "/a.sock");
    ASSERT_TRUE(c.has_value());
    auto info = (*c)->GetInfo(base::Context::Background());
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), "no such instance");
    EXPECT_EQ((*c)->Screenshot(base::Context::Background(), "jpeg").error().message(),
              "unsupported format \"jpeg\": must be png or bmp");
    // An empty format is not refused the way "jpeg" is; the failure is then that this agent offers
    // no screenshots.
    EXPECT_TRUE((*c)->Screenshot(base::Context::Background(), "")
                    .error()
                    .message()
                    .starts_with("hostagent does not support screenshot"));
  }
  {
    FakeHostAgent agent(inst_ + "/b.sock", "plain failure", 500);
    auto c = drivers::client::HostAgentClient::New(inst_ + "/b.sock");
    auto info = (*c)->GetInfo(base::Context::Background());
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), "unexpected HTTP status 500 Internal Server Error, body=`plain failure`");
  }
}

TEST_F(InspectTest, DriverAloneIsBroken) {
  WriteFile(inst_ + "/qemu.pid", std::to_string(Sleeper()), 0644);
  auto i = Get();
  EXPECT_EQ(i->status, "Broken");
  // Exactly one error: the missing agent is noted once, by the comparison of the two ids.
  ASSERT_EQ(i->errors.size(), 1u);
  EXPECT_EQ(i->errors[0].message(), "qemu driver is running but host agent is not");
}

TEST_F(InspectTest, PidFilesOfAnotherBootAreIgnoredAndKept) {
  // The recorded boot differs from the current one, so the driver's id is ignored although its
  // process is alive.
  WriteFile(inst_ + "/boot-session.tmp", "00000000-0000-0000-0000-000000000000\n", 0644);
  WriteFile(inst_ + "/qemu.pid", std::to_string(Sleeper()), 0644);
  EXPECT_EQ(Get()->status, "Stopped");
  EXPECT_TRUE(Exists(inst_ + "/qemu.pid"));
  // Without a boot session id, the files count.
  drivers::osutil::SetBootSessionReaderForTesting(
      []() -> base::Result<std::string> { return base::Fail(drivers::osutil::ErrBootSessionIDUnsupported()); });
  // The same files now count: a live driver without a host agent.
  EXPECT_EQ(Get()->status, "Broken");
  drivers::osutil::SetBootSessionReaderForTesting(
      []() -> base::Result<std::string> { return base::Fail("no boot id"); });
  // Any failure other than "unsupported" is passed on, because the file can then be neither
  // trusted nor dismissed.
  auto pid = ReadPIDFile(inst_ + "/qemu.pid");
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error().message(), "failed to determine the boot session ID: no boot id");
}

TEST_F(InspectTest, PidOfANewerProcessIsIgnoredAndKept) {
  std::string file = inst_ + "/qemu.pid";
  WriteFile(file, std::to_string(Sleeper()), 0644);
  struct timeval past[2];
  ::gettimeofday(&past[0], nullptr);
  // Moves the file's time 60 seconds back, far beyond the 2-second margin, so the sleeper seems to
  // have started after the file was written. The second entry is the modification time, which is
  // the one compared.
  past[0].tv_sec -= 60;
  past[1] = past[0];
  ASSERT_EQ(::utimes(file.c_str(), past), 0);
  EXPECT_EQ(*ReadPIDFile(file), 0);
  EXPECT_TRUE(Exists(file));
  // The fallback of -1 tells an error apart from the 0 expected for a missing file.
  EXPECT_EQ(ReadPIDFile(inst_ + "/missing.pid").value_or(-1), 0);
  // An empty file is an error, unlike a missing one.
  WriteFile(inst_ + "/empty.pid", "", 0644);
  EXPECT_FALSE(ReadPIDFile(inst_ + "/empty.pid").has_value());
}

TEST_F(InspectTest, SSHPortFromSSHConfig) {
  WriteFile(inst_ + "/ssh.config", "Host x\n  User u\n  Port 2200\n", 0644);
  EXPECT_EQ(Get()->ssh_local_port, 2200);
  WriteFile(inst_ + "/ssh.config", "Host x\n  Port abc\n", 0644);
  auto i = Get();
  // A bad port is listed among the errors but leaves the status alone.
  EXPECT_EQ(i->status, "Stopped");
  ASSERT_EQ(i->errors.size(), 1u);
  EXPECT_TRUE(i->errors[0].message().starts_with("failed to extract SSH local port from")) << i->errors[0].message();
}

TEST_F(InspectTest, LoadFailures) {
  ASSERT_EQ(::unlink((inst_ + "/vuvu.yaml").c_str()), 0);
  auto missing = Inspect(base::Context::Background(), "g1.test");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
  Yaml("vmType: nope\n");
  auto i = Get();
  // The status is empty and not Broken, because inspection stops before any state is looked at.
  EXPECT_EQ(i->status, "");
  EXPECT_EQ(i->config, nullptr);
  ASSERT_EQ(i->errors.size(), 1u);
  EXPECT_EQ(i->errors[0].message(),
            "failed to resolve vm for " + inst_ + "/vuvu.yaml\nvmType `nope` is not a registered driver");
  // The name itself is refused, before any directory is read.
  EXPECT_FALSE(Inspect(base::Context::Background(), "a..b").has_value());
}

TEST_F(InspectTest, MessageTemplate) {
  // With no agent running, the port comes from this file. Seeing it in the message shows that the
  // template is rendered after the port lookup.
  WriteFile(inst_ + "/ssh.config", "  Port 2200\n", 0644);
  Yaml("message: \"SSH: {{.SSHLocalPort}} {{.HostOS}}\"\n");
  auto i = Get();
  EXPECT_EQ(i->message, "SSH: 2200 windows");
  EXPECT_EQ(i->status, "Stopped");
  // The parser refuses this template, and that alone turns the stopped instance into a Broken one.
  Yaml("message: \"{{ json .Name }}\"\n");
  i = Get();
  EXPECT_EQ(i->status, "Broken");
  ASSERT_FALSE(i->errors.empty());
  EXPECT_TRUE(i->errors.back().message().starts_with("message `{{ json .Name }}` is not a valid template: "))
      << i->errors.back().message();
}

TEST_F(InspectTest, VersionFile) {
  WriteFile(inst_ + "/vuvu-version", "2.1.0\n", 0644);
  EXPECT_EQ(Get()->vuvu_version, "2.1.0");
  WriteFile(inst_ + "/vuvu-version", "banana", 0644);
  // Drops what earlier inspections logged, so the warning found below belongs to the next one.
  logged_.clear();
  EXPECT_EQ(Get()->vuvu_version, "banana");
  bool warned = false;
  for (const auto& l : logged_) warned = warned || l.starts_with("treating vuvu version `banana`");
  EXPECT_TRUE(warned);
}

TEST_F(InspectTest, HostAgentLaunch) {
  int pid = Sleeper();
  std::string token = drivers::osutil::ProcessStartToken(pid);
  ASSERT_FALSE(token.empty());
  EXPECT_FALSE(CheckHostAgentLaunch(inst_));
  // The file pairs the id with the process's start token, which tells the launching process from a
  // later one with the same id.
  WriteFile(inst_ + "/ha.starting.pid", std::to_string(pid) + " " + token + "\n", 0644);
  base::Error err = CheckHostAgentLaunch(inst_);
  EXPECT_EQ(err.message(), "hostagent startup is pending: PID " + std::to_string(pid));
  EXPECT_TRUE(base::Is(err, ErrHostAgentLaunchPending()));
  auto i = Get();
  // No ha.pid exists, so the pending launch alone makes the instance Broken.
  EXPECT_EQ(i->status, "Broken");
  // A live process with another token is not the one that began the launch. The cases after it
  // cover an exited process and a file without a token, which do not count as pending either.
  WriteFile(inst_ + "/ha.starting.pid", std::to_string(pid) + " 12345\n", 0644);
  EXPECT_FALSE(CheckHostAgentLaunch(inst_));
  WriteFile(inst_ + "/ha.starting.pid", std::to_string(ExitedPid()) + " " + token + "\n", 0644);
  EXPECT_FALSE(CheckHostAgentLaunch(inst_));
  WriteFile(inst_ + "/ha.starting.pid", std::to_string(pid) + "\n", 0644);
  EXPECT_FALSE(CheckHostAgentLaunch(inst_));
}

TEST_F(InspectTest, AdditionalDisks) {
  ASSERT_EQ(::mkdir((home_ + "/_disks").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home_ + "/_disks/data").c_str(), 0755), 0);
  // 32 bytes is the shortest header from which a qcow2 size is read.
  std::string qcow(32, '\0');
  qcow[0] = 'Q', qcow[1] = 'F', qcow[2] = 'I', qcow[3] = '\xfb';
  qcow[28] = '\x40';  // 0x40000000 bytes, big-endian at offset 24
  WriteFile(home_ + "/_disks/data/datadisk", qcow, 0644);
  auto d = InspectDisk("data", std::nullopt);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->format, "qcow2");
  EXPECT_EQ(d->size, int64_t{1} << 30);
  EXPECT_EQ(d->mount_point, "/mnt/vuvu-data");
  EXPECT_EQ(d->instance, "");
  EXPECT_EQ(InspectDisk("data", "swap")->mount_point, "[SWAP]");
  // An error converts to false when there is none, so EXPECT_FALSE here means that the lock was
  // taken.
  ASSERT_FALSE(d->LockForInstance(inst_));
  // Inspected again because locking does not change d, whose instance field is still empty.
  auto held = *InspectDisk("data", std::nullopt);
  EXPECT_EQ(held.instance, "g1.test");
  EXPECT_FALSE(held.LockForInstance(inst_));
  // Refused by comparing directories, before the link is touched; the Unlock that follows
  // therefore still finds it.
  EXPECT_EQ(held.LockForInstance(home_ + "/other").message(), "in use by instance `g1.test`");
  EXPECT_FALSE(held.Unlock());
  // The link is already gone, so a second unlock reports an error.
  EXPECT_TRUE(held.Unlock());
}

}  // namespace
}  // namespace tolv::vm::config::store
