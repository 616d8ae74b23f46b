// The QEMU driver through vm-driver start and stop, with the test guest
// built by tests/fixtures/vm-guest/build.sh, under software emulation. The
// waits are for events (a line in the serial log, a process ending) with
// generous bounds, never timed assertions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/tool_run.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

using platform::testing::Exists;

// Polls a condition and drives a real QEMU guest through the vm-driver binary: boot, power off,
// forced kill, snapshots and screenshots. Each test calls Build first to fill the instance
// directory, and those that need a running guest then call StartVM, wait for the guest's marker in
// the serial log and end with the stop command. WaitFor tries the condition once more after the
// deadline, so a change during the last 100 ms sleep still counts, and even a zero limit tests it
// once.
template <class F>
bool WaitFor(F cond, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

using Ran = testing::ToolResult;

class VmBootTest : public platform::testing::TempDirTest {
 protected:
  // A skip here keeps the test body from running, though TearDown still runs. The path
  // home/default and VUVU_HOME belong together: the instance is the directory called default
  // inside that home.
  void SetUp() override {
    TempDirTest::SetUp();
    if (!proc::LookPath("qemu-system-x86_64")) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    if (!proc::LookPath("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
    inst_ = dir_ + "/home/default";
    env_ = {"VUVU_HOME=" + dir_ + "/home", "TOLV_QEMU_ACCEL=tcg"};
  }
  // Runs the guest script with the instance directory as its target and then has vm-driver create
  // the 64 MiB disk there. With ignore_button the guest does not react to the power button, so a
  // stop has to end in a kill.
  void Build(bool ignore_button) {
    proc::Command b;
    b.name = "bash";
    b.args = {VM_GUEST_BUILD, inst_};
    if (ignore_button) b.args.push_back("--ignore-button");
    auto r = proc::Run(base::Context::Background(), b);
    if (!r) GTEST_SKIP() << "the test guest could not be built: " << r.error().message();
    Ran disk = Tool({"img-create", inst_ + "/disk", "64MiB"});
    ASSERT_EQ(disk.code, 0) << disk.err;
  }
  Ran Tool(std::vector<std::string> args) { return testing::RunTool(VM_DRIVER_PATH, std::move(args), env_); }
  // vm-driver start in the background; its output goes to files.
  std::unique_ptr<proc::Child> StartVM() {
    proc::Command cmd;
    cmd.name = VM_DRIVER_PATH;
    cmd.args = {"start", inst_};
    cmd.env = env_;
    // The descriptors stay in members because the child writes to these files while the test goes
    // on. TearDown closes them.
    out_fd_ = ::open((dir_ + "/start.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    err_fd_ = ::open((dir_ + "/start.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    cmd.out = proc::Sink::File(out_fd_);
    cmd.err = proc::Sink::File(err_fd_);
    auto c = proc::Start(base::Context::Background(), cmd);
    // The error is read only when there is one. The failure is recorded here and the caller gets a
    // null pointer, which each test asserts on before using it.
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }
  void TearDown() override {
    // Both descriptors are -1 if StartVM was not called, for example after a skip or in a test
    // that failed early.
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    TempDirTest::TearDown();
  }
  bool GuestUp() {
    return ReadFile(inst_ + "/serial.log").find("TOLV-GUEST-UP") != std::string::npos;
  }

  std::string inst_;
  std::vector<std::string> env_;
  int out_fd_ = -1, err_fd_ = -1;
};

TEST_F(VmBootTest, BootsAndPowersOffOnTheButton) {
  Build(false);
  auto vm = StartVM();
  ASSERT_TRUE(vm);
  // Both files must be there before the test goes on: stop works through the monitor socket, and
  // the PID file is checked again after the shutdown.
  ASSERT_TRUE(WaitFor([&] { return Exists(inst_ + "/qemu.pid") && Exists(inst_ + "/qmp.sock"); },
                      std::chrono::seconds(60)))
      << ReadFile(dir_ + "/start.err");
  EXPECT_TRUE(Exists(inst_ + "/serial.sock"));
  // The guest has to be up before the button is pressed. A press during the boot could go
  // unnoticed, and the stop would then end in a kill.
  ASSERT_TRUE(WaitFor([&] { return GuestUp(); }, std::chrono::seconds(60)))
      << ReadFile(inst_ + "/serial.log");
  EXPECT_EQ(ReadFile(dir_ + "/start.out"), "started\n");

  Ran stop = Tool({"stop", inst_});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_NE(stop.err.find("Sending QMP system_powerdown command"), std::string::npos) << stop.err;
  EXPECT_NE(stop.err.find("QEMU has exited"), std::string::npos) << stop.err;
  // Passes if the start command ends within 60 seconds, whatever its exit status. Only running out
  // of time counts as a failure.
  EXPECT_FALSE(base::Is(vm->WaitFor(std::chrono::seconds(60)), base::ErrDeadlineExceeded()));
  // This line comes from the guest itself, so it tells a real power off from a killed emulator.
  EXPECT_NE(ReadFile(inst_ + "/serial.log").find("TOLV-GUEST-POWEROFF"), std::string::npos);
  EXPECT_FALSE(Exists(inst_ + "/qemu.pid"));

  // Stopping an instance that is already down must succeed as well.
  Ran again = Tool({"stop", inst_});
  EXPECT_EQ(again.code, 0) << again.err;
}

TEST_F(VmBootTest, AGuestThatIgnoresTheButtonIsKilled) {
  Build(true);
  auto vm = StartVM();
  ASSERT_TRUE(vm);
  ASSERT_TRUE(WaitFor([&] { return GuestUp(); }, std::chrono::seconds(60)))
      << ReadFile(inst_ + "/serial.log");
  // The guest ignores the button, so stop waits out the limit of 3 seconds and then kills the
  // emulator. A small limit keeps the test short.
  Ran stop = Tool({"stop", inst_, "--limit", "3"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_NE(stop.err.find("Sending QMP system_powerdown command"), std::string::npos) << stop.err;
  EXPECT_NE(stop.err.find("QEMU did not exit in 3s, forcibly killing QEMU"), std::string::npos) << stop.err;
  EXPECT_FALSE(base::Is(vm->WaitFor(std::chrono::seconds(60)), base::ErrDeadlineExceeded()));
  // A killed emulator cannot tidy up after itself, so stop has to remove the PID file and the
  // sockets.
  for (const char* f : {"qemu.pid", "qmp.sock", "serial.sock", "serialv.sock", "ga.sock"}) {
    EXPECT_FALSE(Exists(inst_ + "/" + f)) << f;
  }
  Ran again = Tool({"stop", inst_});
  EXPECT_EQ(again.code, 0) << again.err;
  // With no monitor socket left there is nobody to send the powerdown to, so this stop goes
  // straight to the forced path and still exits 0.
  EXPECT_NE(again.err.find("forcibly killing QEMU"), std::string::npos) << "no monitor any more: " << again.err;
}

TEST_F(VmBootTest, SnapshotsAndScreenshots) {
  Build(true);
  // The snapshot commands run before StartVM, so they work on the disk of a stopped instance.
  Ran create = Tool({"snapshot", inst_, "create", "s1"});
  ASSERT_EQ(create.code, 0) << create.err;
  Ran list = Tool({"snapshot", inst_, "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("s1"), std::string::npos) << list.out;
  ASSERT_EQ(Tool({"snapshot", inst_, "delete", "s1"}).code, 0);
  EXPECT_EQ(Tool({"snapshot", inst_, "list"}).out.find("s1"), std::string::npos);

  // A VNC display on a socket of the instance gives the guest a screen.
  std::string yaml = ReadFile(inst_ + "/vuvu.yaml");
  yaml.replace(yaml.find("  display: none"), 14, "  display: vnc\n  vnc:\n    display: unix:" + inst_ + "/vnc.sock");
  WriteFile(inst_ + "/vuvu.yaml", yaml, 0644);
  // The guest is not running yet, and still the answer is about the format: it is checked before a
  // monitor is needed.
  Ran none = Tool({"screenshot", inst_, "jpg", dir_ + "/x"});
  EXPECT_EQ(none.err, "unsupported format \"jpg\": must be png or bmp\n");
  auto vm = StartVM();
  ASSERT_TRUE(vm);
  ASSERT_TRUE(WaitFor([&] { return GuestUp(); }, std::chrono::seconds(60)))
      << ReadFile(inst_ + "/serial.log");
  Ran shot = Tool({"screenshot", inst_, "png", dir_ + "/screen.png"});
  ASSERT_EQ(shot.code, 0) << shot.err;
  std::string png = ReadFile(dir_ + "/screen.png");
  // A PNG has an 8-byte signature, then the length and type of the IHDR chunk, then the width at
  // byte 16 and the height at byte 20. More than 24 bytes makes both reads below stay in range.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // Reads a big-endian 32-bit number, so the bytes 00 00 02 80 give 640. The cast through uint8_t
  // matters because char may be signed, and a byte of 0x80 or more would otherwise spread ones
  // into the upper bits.
  auto be32 = [&](size_t o) {
    return (uint32_t(uint8_t(png[o])) << 24) | (uint32_t(uint8_t(png[o + 1])) << 16) |
           (uint32_t(uint8_t(png[o + 2])) << 8) | uint32_t(uint8_t(png[o + 3]));
  };
  EXPECT_GT(be32(16), 0u);
  EXPECT_GT(be32(20), 0u);
  Ran bmp = Tool({"screenshot", inst_, "bmp", dir_ + "/screen.bmp"});
  ASSERT_EQ(bmp.code, 0) << bmp.err;
  std::string b = ReadFile(dir_ + "/screen.bmp");
  // The BMP width lies at byte 18 and the height at byte 22, four bytes each, so 26 bytes must be
  // there.
  ASSERT_GT(b.size(), 26u);
  EXPECT_EQ(b.substr(0, 2), "BM");
  // BMP stores its numbers in little-endian order, so the lowest byte comes first: 80 02 00 00
  // gives 640.
  auto le32 = [&](size_t o) {
    return uint32_t(uint8_t(b[o])) | (uint32_t(uint8_t(b[o + 1])) << 8) | (uint32_t(uint8_t(b[o + 2])) << 16) |
           (uint32_t(uint8_t(b[o + 3])) << 24);
  };
  EXPECT_EQ(le32(18), be32(16)) << "both have the screen dump's width";
  EXPECT_EQ(le32(22), be32(20));
  Ran stop = Tool({"stop", inst_, "--limit", "3"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_FALSE(base::Is(vm->WaitFor(std::chrono::seconds(60)), base::ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace tolv
