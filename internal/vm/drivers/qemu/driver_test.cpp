/*
 * Drives the QEMU driver against real sockets, pid files and child processes placed in a per-test
 * temporary directory. Instances come from one helper and reach the driver through Bind, which has
 * to happen before Stop or Start has an instance to work on. The stop tests plant a qemu.pid, call
 * Stop and then look at three things: the returned error, the fate of the process and the files
 * left behind. The start test puts a shell script in QEMU's place on PATH and changes process-wide
 * settings around the call. Cases that need a real QEMU are skipped when none is installed.
 */
#include "internal/vm/drivers/qemu/driver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/vm/drivers/qemu/process.h"
#include "internal/vm/drivers/qemu/test_idle_qemu.h"

namespace tolv::vm::drivers::qemu {
namespace {

// Adds a listening socket to the temporary directory fixture, so that a template has something to
// connect to.
class DriverTest : public platform::testing::TempDirTest {
 protected:
  // Returns a listening descriptor that the caller must close. Nothing ever accepts on it: the
  // kernel completes a connect from the backlog of 4, which is enough for the one connection each
  // socket gets here. The path and its terminating NUL must fit in sun_path, since the copy does
  // not check the length.
  int Listen(const std::string& path) {
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(l, 4), 0);
    return l;
  }
};

// The same files vector is passed to each call because the number put in the text depends on its
// length: the first inherited file becomes descriptor 3, after stdin, stdout and stderr. The two
// connects therefore give 3 and 4, and the datagram socket at index 2 gives 5.
TEST_F(DriverTest, ArgumentTemplates) {
  int l1 = Listen(dir_ + "/a.sock"), l2 = Listen(dir_ + "/b \"q\".sock");
  std::vector<int> files;
  auto plain = ApplyTemplate("-m", files, -1);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "-m");
  auto one = ApplyTemplate("socket,id=net1,fd={{ fd_connect " + base::Quote(dir_ + "/a.sock") + " }}", files, -1);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, "socket,id=net1,fd=3");
  // The quotes inside the file name check that a quoted template argument is unescaped before it
  // is used as a path.
  auto two = ApplyTemplate("fd={{ fd_connect " + base::Quote(dir_ + "/b \"q\".sock") + " }}", files, -1);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two, "fd=4");
  EXPECT_EQ(files.size(), 2u);
  // 77 is an arbitrary number standing for a datagram socket. It is appended to the list as it is,
  // while -1 in the other calls means that there is no such socket.
  auto d = ApplyTemplate("local.str={{ fd_dgram }}", files, 77);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "local.str=5");
  EXPECT_EQ(files.back(), 77);
  EXPECT_EQ(ApplyTemplate("{{ fd_dgram }}", files, -1).error().message(), "fd_dgram: no datagram socket");
  auto missing = ApplyTemplate("{{ fd_connect \"" + dir_ + "/none.sock\" }}", files, -1);
  ASSERT_FALSE(missing);
  // rfind with position 0 is a prefix test; the rest of the message depends on the system's error
  // text.
  EXPECT_EQ(missing.error().message().rfind("fd_connect: ", 0), 0u);
  EXPECT_EQ(ApplyTemplate("{{ fd_connect 3 }}", files, -1).error().message(), "fd_connect: non-string argument 3");
  // The last entry is the made-up 77, so the loop stops one short: with three entries it closes
  // indexes 0 and 1.
  for (size_t i = 0; i + 1 < files.size(); ++i) ::close(files[i]);
  ::close(l1);
  ::close(l2);
}

// The name matters to the stop tests: the processes they start are given "default" or "other", and
// the expected error text quotes `default`.
std::shared_ptr<driver::Instance> NewInstance(const std::string& dir) {
  auto inst = std::make_shared<driver::Instance>();
  inst->name = "default";
  inst->dir = dir;
  inst->config = std::make_shared<ZeviZEZI>();
  inst->config->arch = "x86_64";
  inst->config->vm_type = "qemu";
  return inst;
}

// GetInfo works before Bind and then reports an empty instance directory; the same call after Bind
// reports the bound one.
TEST_F(DriverTest, InfoAndTheOperationsThatDoNothing) {
  VuvuQemuDriver d;
  auto ctx = base::Context::Background();
  auto info = d.GetInfo(ctx);
  EXPECT_EQ(info.name, "qemu");
  EXPECT_EQ(info.virtio_port, "io.deru-vo.guest_agent.0");
  EXPECT_EQ(info.instance_dir, "");
  EXPECT_EQ(info.features.supported_image_formats, (std::vector<std::string>{"qcow2", "raw", "vmdk", "vhdx"}));
  EXPECT_FALSE(info.features.dynamic_ssh_address);
  EXPECT_FALSE(d.ForwardGuestAgent(ctx));
  d.Bind(NewInstance(dir_));
  EXPECT_EQ(d.GetInfo(ctx).instance_dir, dir_);
  EXPECT_EQ(*d.SSHAddress(ctx), "127.0.0.1");
  driver::Instance i;
  EXPECT_EQ(d.InspectStatus(ctx, i), "");
  EXPECT_FALSE(d.Create(ctx));
  EXPECT_FALSE(d.Delete(ctx));
  EXPECT_TRUE(d.BootScripts(ctx)->empty());
}

// No qmp.sock exists here, and the pid is far above the 4194304 that 64-bit Linux allows, so it
// cannot belong to a live process. Stop must succeed and still remove both files.
TEST_F(DriverTest, StopWithoutAMonitorOnlyCleansUp) {
  VuvuQemuDriver d;
  d.Bind(NewInstance(dir_));
  platform::testing::WriteFile(dir_ + "/vncdisplay", "127.0.0.1:0", 0600);
  platform::testing::WriteFile(dir_ + "/qemu.pid", "999999999\n", 0600);
  EXPECT_FALSE(d.Stop(base::Context::Background()));
  struct stat st {};
  EXPECT_NE(::stat((dir_ + "/vncdisplay").c_str(), &st), 0);
  EXPECT_NE(::stat((dir_ + "/qemu.pid").c_str(), &st), 0);
}

// A stop from another process finds QEMU through qemu.pid. A pid there
// that names anything but the instance's own QEMU is never signalled.
TEST_F(DriverTest, StopLeavesAProcessThatIsNotTheInstancesQEMUAlone) {
  ::mkdir((dir_ + "/other").c_str(), 0700);
  // The child is started through a function so that it exists only while its own case runs, and so
  // that a case needing QEMU can be passed over before anything is launched.
  struct Case {
    std::string name;
    std::function<base::Result<std::unique_ptr<proc::Child>>()> start;
    bool needs_qemu = false;
  } cases[] = {
      {"an unrelated process",
       [] {
         // The sleep far outlasts the test, so a dead process at the later check means that Stop
         // signalled it.
         proc::Command cmd;
         cmd.name = "sleep";
         cmd.args = {"300"};
         return proc::Start(base::Context::Background(), cmd);
       }},
      {"a program that only takes QEMU's name and arguments",
       [&] { return testing::StartNamedLikeQEMU("default", dir_ + "/qemu.pid"); }},
      {"the QEMU of another instance", [&] { return testing::StartIdleQEMU("other", dir_ + "/other/qemu.pid"); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves on to the next case instead of skipping the test, so the cases that need no QEMU still
    // run.
    if (c.needs_qemu && !testing::HaveQEMU()) continue;
    auto child = c.start();
    ASSERT_TRUE(child) << child.error().message();
    const int pid = (*child)->pid();
    // Plants the child's pid in the instance's own pid file. For the other instance's QEMU this is
    // a second file, next to the one in its own directory.
    platform::testing::WriteFile(dir_ + "/qemu.pid", std::to_string(pid) + "\n", 0600);
    VuvuQemuDriver d;
    d.Bind(NewInstance(dir_));
    base::Error e = d.Stop(base::Context::Background());
    EXPECT_TRUE(base::Is(e, ErrStalePidFile())) << e.message();
    EXPECT_EQ(e.message(), "`" + dir_ + "/qemu.pid` names process " + std::to_string(pid) +
                               ", which is not the QEMU of `default`: the process was left alone and the stale pid "
                               "file removed");
    // Has to be checked before the Kill below, which ends the child whatever Stop did.
    EXPECT_TRUE(platform::ProcessAlive(pid)) << "the process was signalled";
    EXPECT_FALSE(platform::testing::Exists(dir_ + "/qemu.pid"));
    (void)(*child)->Kill();
    (void)(*child)->Wait();
  }
}

TEST_F(DriverTest, StopEndsTheInstancesOwnQEMUStartedElsewhere) {
  if (!testing::HaveQEMU()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  const std::string qmp = dir_ + "/qmp.sock";
  // Each case reaches the forced kill by a different road, and the logged line tells which one was
  // taken.
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string logged;
  } cases[] = {
      {"without a monitor", {}, "failed to open the QMP socket `" + qmp + "`, forcibly killing QEMU"},
      // A machine without ACPI never answers the power button.
      {"through its monitor, killed at the limit",
       {"-qmp", "unix:" + qmp + ",server=on,wait=off"},
       "QEMU did not exit in 1s, forcibly killing QEMU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = testing::StartIdleQEMU("default", dir_ + "/qemu.pid", c.extra);
    ASSERT_TRUE(child) << child.error().message();
    if (!c.extra.empty()) {
      // QEMU creates the socket some time after it starts. The wait is at most 3000 rounds of 10
      // ms, about 30 seconds.
      for (int i = 0; i < 3000 && !platform::testing::Exists(qmp); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(platform::testing::Exists(qmp));
    }
    std::vector<std::string> logged;
    std::mutex mu;
    base::log::SetSink([&](const base::log::Entry& e) {
      std::lock_guard lock(mu);
      logged.push_back(e.message);
    });
    DriverOptions o;
    // This limit appears in the expected message as "1s"; the two have to change together.
    o.stop_limit = std::chrono::seconds(1);
    o.press_interval = std::chrono::milliseconds(200);
    VuvuQemuDriver d(o);
    d.Bind(NewInstance(dir_));
    base::Error e = d.Stop(base::Context::Background());
    // The sink refers to logged and mu, which end with this iteration, so it is removed before
    // they go and before the list is read without the lock.
    base::log::SetSink({});
    EXPECT_FALSE(e) << e.message();
    EXPECT_NE(std::find(logged.begin(), logged.end(), c.logged), logged.end()) << base::JoinStrings(logged, "\n");
    EXPECT_NE(std::find(logged.begin(), logged.end(), "QEMU has exited, after killing forcibly"), logged.end());
    // Only a timeout fails here: a killed child may well report an error, and that is accepted.
    EXPECT_FALSE(base::Is((*child)->WaitFor(std::chrono::seconds(60)), base::ErrDeadlineExceeded()));
    EXPECT_FALSE(platform::testing::Exists(dir_ + "/qemu.pid"));
    EXPECT_FALSE(platform::testing::Exists(qmp));
  }
}

// With an empty network starter, Start has to fail with the network error and leave no wait
// channel behind.
TEST_F(DriverTest, StartWithoutANetworkImplementationFailsBeforeQEMU) {
  SetStartUsernet({});
  VuvuQemuDriver d;
  auto inst = NewInstance(dir_);
  inst->config->memory = "256MiB";
  inst->config->cpus = 1;
  inst->config->os = "Linux";
  inst->config->firmware.legacy_bios = true;
  d.Bind(inst);
  std::string bin = dir_ + "/bin";
  ::mkdir(bin.c_str(), 0755);
  // The script answers the driver's probes by matching its whole argument string, and the first
  // matching pattern wins: "--version" must be the entire string, while the others may match
  // anywhere in it. The file needs mode 0755 to be found and run through PATH.
  platform::testing::WriteFile(bin + "/qemu-system-x86_64",
                               "#!/bin/sh\ncase \"$*\" in --version) echo 'QEMU emulator version 7.2.0';;\n"
                               "*accel*) echo tcg;; *netdev*) echo stream;; *cpu*) echo qemu64;; *) echo;; esac\n",
                               0755);
  platform::testing::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  // Fixes the accelerator so that the result does not depend on the host. The setting outlives the
  // driver object, so it is reset right after Start, before the checks.
  SetHostAccelerator("tcg");
  base::Error e = d.Start(base::Context::Background(), nullptr);
  SetHostAccelerator(std::nullopt);
  EXPECT_EQ(e.message(), "the user-mode network is not available in this build");
  EXPECT_EQ(d.wait_channel(), nullptr);
}

}  // namespace
}  // namespace tolv::vm::drivers::qemu
