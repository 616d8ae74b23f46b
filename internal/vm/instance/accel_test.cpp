#include "internal/vm/instance/accel.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::vm::instance {
namespace {

class AccelTest : public platform::testing::TempDirTest {};

TEST(ProbeBootSector, IsABootableSectorThatExitsThroughTheDebugPort) {
  const std::string s = ProbeBootSector();
  ASSERT_EQ(s.size(), 512u);
  EXPECT_EQ(s.substr(510), "\x55\xaa");
  EXPECT_EQ(s.substr(0, 4), std::string("\xb0\x31\xe6\xf4", 4));
}

TEST_F(AccelTest, ASettingForcesTheChoice) {
  for (const char* forced : {"kvm", "tcg"}) {
    AccelChoice c = ChooseAccelerator(base::Context::Background(),
                                      {.kvm_device = Path("no-such-device"), .forced = forced, .scratch_dir = dir_});
    EXPECT_EQ(c.accel, forced);
    EXPECT_NE(c.reason.find("TOLV_VM_ACCEL"), std::string::npos);
  }
}

TEST_F(AccelTest, NoDeviceMeansSoftwareEmulation) {
  AccelChoice c = ChooseAccelerator(base::Context::Background(),
                                    {.kvm_device = Path("no-such-device"), .forced = "", .scratch_dir = dir_});
  EXPECT_EQ(c.accel, "tcg");
  EXPECT_NE(c.reason.find("does not open"), std::string::npos) << c.reason;
}

// A host where KVM failed a real guest keeps software emulation without
// probing again.
TEST_F(AccelTest, AKVMVerdictIsKept) {
  platform::testing::WriteFile(Path("kvm"), "", 0600);
  MarkKVMUnusable(Path("verdict"), "internal error");
  EXPECT_EQ(platform::testing::ReadFile(Path("verdict")), "internal error\n");
  AccelChoice c = ChooseAccelerator(base::Context::Background(),
                                    {.qemu = Path("no-such-qemu"), .kvm_device = Path("kvm"), .forced = "",
                                     .scratch_dir = dir_, .unusable_marker = Path("verdict")});
  EXPECT_EQ(c.accel, "tcg");
  EXPECT_NE(c.reason.find("before"), std::string::npos) << c.reason;
  EXPECT_FALSE(platform::testing::Exists(Path("accel-probe.img"))) << "no probe ran";
}

// A device that opens but runs no guest (here an ordinary file in place of
// /dev/kvm, with which QEMU's KVM start fails) gives software emulation.
TEST_F(AccelTest, ADeviceThatRunsNoGuestMeansSoftwareEmulation) {
  platform::testing::WriteFile(Path("kvm"), "", 0600);
  AccelChoice c = ChooseAccelerator(base::Context::Background(),
                                    {.qemu = Path("no-such-qemu"), .kvm_device = Path("kvm"), .forced = "",
                                     .scratch_dir = dir_});
  EXPECT_EQ(c.accel, "tcg");
  EXPECT_FALSE(platform::testing::Exists(Path("accel-probe.img"))) << "the probe's sector is removed";
}

// The probe boots its sector for real: under software emulation (QEMU's TCG
// in place of KVM, by a stand-in program that passes the arguments on with
// the accelerator swapped) the sector's exit shows that the guest ran.
TEST_F(AccelTest, TheProbeGuestReallyRuns) {
  auto qemu = proc::LookPath("qemu-system-x86_64");
  if (!qemu) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  const std::string wrapper = Path("qemu-tcg");
  platform::testing::WriteFile(wrapper,
                               "#!/bin/sh\n"
                               "args=\"\"\nfor a in \"$@\"; do [ \"$a\" = kvm ] && a=tcg; set -- \"$@\" \"$a\"; shift; done\n"
                               "exec " + *qemu + " \"$@\"\n",
                               0700);
  platform::testing::WriteFile(Path("kvm"), "", 0600);
  AccelChoice c = ChooseAccelerator(base::Context::Background(),
                                    {.qemu = wrapper, .kvm_device = Path("kvm"), .forced = "",
                                     .limit = std::chrono::seconds(60), .scratch_dir = dir_});
  EXPECT_EQ(c.accel, "kvm") << c.reason;
}

}  // namespace
}  // namespace tolv::vm::instance
