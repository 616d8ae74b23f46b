/*
 * Runs the host probes, the share arithmetic and the start prerequisites against a made-up host:
 * text files replace /proc, executable stubs replace QEMU and ssh, and plain arguments replace the
 * answers of Windows. Detected amounts reach Cap through the replaceable Probes() value and the
 * divisor through the environment, so tests change both by scoped guards. The prerequisite tests
 * run the checks repeatedly on one set of inputs, so stubs and stream text from earlier steps
 * carry over.
 */
#include "internal/foundation/platform/host_probes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDirTest;

// Replaces the probes for one scope.
class ScopedProbes {
 public:
  // The whole set is copied before two of its functions are replaced, so the other two stay as
  // they were. Guards may nest: the inner one saves the outer one's values and is destroyed first.
  ScopedProbes(int64_t cpus, int64_t memory_gib) : saved_(Probes()) {
    Probes().cpu_count = [cpus] { return cpus; };
    Probes().total_memory_gib = [memory_gib] { return memory_gib; };
  }
  ~ScopedProbes() { Probes() = saved_; }

 private:
  HostProbes saved_;
};

class HostProbesTest : public TempDirTest {
 protected:
  // May be called again within a test: the mkdir results are ignored, so folders that already
  // exist do no harm.
  void Proc(const std::string& meminfo, const std::string& overcommit) {
    ::mkdir((dir_ + "/sys").c_str(), 0700);
    ::mkdir((dir_ + "/sys/vm").c_str(), 0700);
    testing::WriteFile(dir_ + "/meminfo", meminfo, 0600);
    testing::WriteFile(dir_ + "/sys/vm/overcommit_memory", overcommit, 0600);
  }
};

TEST_F(HostProbesTest, MeminfoAndCommitHeadroom) {
  // 16777216 kB is 16 GiB and 10485760 kB is 10 GiB. Both commit fields are present too, yet mode
  // 0 must leave the headroom unknown.
  Proc("MemTotal:       16777216 kB\nMemFree:  1 kB\nMemAvailable:   10485760 kB\n"
       "CommitLimit:    8388608 kB\nCommitted_AS:   2097152 kB\nHugePages_Total: 0\n",
       "0\n");
  HostProbes p = ProcProbes(dir_);
  EXPECT_EQ(p.total_memory_gib(), 16);
  EXPECT_EQ(p.available_memory_bytes(), uint64_t{10} << 30);
  EXPECT_FALSE(p.commit_available().known) << "only strict overcommit has a headroom";
  testing::WriteFile(dir_ + "/sys/vm/overcommit_memory", "2\n", 0600);
  // The probes were built before the file changed, so this passes only if the call reads it again.
  // The headroom is CommitLimit minus Committed_AS: 8388608 - 2097152 = 6291456 kB, or 6 GiB.
  CommitHeadroom c = p.commit_available();
  EXPECT_TRUE(c.known);
  EXPECT_EQ(c.bytes, uint64_t{6} << 30);
  // 1048575 kB is one short of a GiB and rounds down to 0, the missing MemAvailable reads as 0,
  // and 10 - 20 must stop at 0 instead of wrapping to a huge unsigned number.
  Proc("MemTotal: 1048575 kB\nCommitLimit: 10 kB\nCommitted_AS: 20 kB\n", "2");
  c = p.commit_available();
  EXPECT_TRUE(c.known);
  EXPECT_EQ(c.bytes, 0u) << "past the limit is none left";
  EXPECT_EQ(p.total_memory_gib(), 0);
  EXPECT_EQ(p.available_memory_bytes(), 0u);
  EXPECT_EQ(ParseMeminfo("HugePages_Total: 3\n")["HugePages_Total"], 3u);
  // The host's own probes answer something sensible here.
  EXPECT_GE(ProcProbes().cpu_count(), 1);
  EXPECT_GE(ProcProbes().total_memory_gib(), 0);
}

TEST_F(HostProbesTest, DivisorRefusesAnythingButAPlainPositiveNumber) {
  {
    ScopedEnv unset("BURROWKIT_HOST_SHARE", std::nullopt);
    EXPECT_EQ(Divisor().divisor, 2);
    EXPECT_FALSE(Divisor().was_refused);
  }
  {
    ScopedEnv four("BURROWKIT_HOST_SHARE", "4");
    EXPECT_EQ(Divisor().divisor, 4);
  }
  // The 20-digit value exceeds the int64_t maximum of 9223372036854775807 and must be refused like
  // the malformed ones, not wrapped or clamped.
  for (const char* bad : {"0", "-2", "+4", "04", " 4", "x", "", "99999999999999999999"}) {
    ScopedEnv env("BURROWKIT_HOST_SHARE", bad);
    DivisorValue d = Divisor();
    EXPECT_EQ(d.divisor, 2) << bad;
    EXPECT_TRUE(d.was_refused) << bad;
    std::ostringstream w;
    EXPECT_EQ(share(10, 1, &w), 5);
    EXPECT_EQ(w.str(), std::string("Warning: BURROWKIT_HOST_SHARE='") + bad +
                           "' is not a positive integer; using 2.\n");
  }
}

TEST_F(HostProbesTest, CapToTheHostsShare) {
  ScopedProbes host(16, 31);
  ScopedEnv four("BURROWKIT_HOST_SHARE", "4");
  std::ostringstream w;
  // 16 / 4 = 4, and 31 / 4 = 7 with the remainder dropped.
  EXPECT_EQ(Cap("cpus", 16, &w), 4);
  EXPECT_EQ(Cap("memory", 31, &w), 7);
  EXPECT_EQ(w.str(),
            "Note: --cpus 16 exceeds this host's share (16 detected); using 4.\n"
            "Note: --memory 31 exceeds this host's share (31 detected); using 7.\n");
  EXPECT_EQ(Cap("cpus", 0, nullptr), 0);
  EXPECT_EQ(Cap("disk", 100, nullptr), 100);
  // The divisor is still 4, so the share of 2 GiB is 2 / 4 = 0, which the memory minimum raises to
  // 2. A request of 1 lies below that cap and stays 1. With zero processors detected there is
  // nothing to divide, so 9 is kept.
  ScopedProbes small(0, 2);
  EXPECT_EQ(Cap("memory", 1, nullptr), 1);
  EXPECT_EQ(Cap("memory", 3, nullptr), 2) << "at least the minimum";
  EXPECT_EQ(Cap("cpus", 9, nullptr), 9) << "no processors detected";
}

TEST_F(HostProbesTest, FreeSpaceOfTheNearestExistingFolder) {
  auto here = FreeGiB(dir_);
  ASSERT_TRUE(here);
  EXPECT_EQ(FreeGiB(dir_ + "/not/yet/there"), here);
  // A plain walk up from the dangling link would reach dir_ and report its space; the link has to
  // be noticed first.
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()), 0);
  EXPECT_FALSE(FreeGiB(dir_ + "/dangling"));
  EXPECT_GT(VolumeTotalBytes(dir_), 0u);
  EXPECT_EQ(VolumeTotalBytes(dir_ + "/missing"), 0u);
}

class HostPrereqsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ::mkdir((dir_ + "/bin").c_str(), 0700);
    ::mkdir((dir_ + "/app").c_str(), 0700);
    // An unset input would make the checks ask the real machine, so all five are filled in. The
    // device path does not exist, which selects software emulation until a test supplies another.
    in_.machine = "x86_64";
    in_.executable = dir_ + "/app/tolv";
    in_.kvm_device = dir_ + "/no-kvm";
    in_.path_env = dir_ + "/bin";
    in_.qemu_dir = "";
  }
  void Stub(const std::string& path) { testing::WriteFile(path, "#!/bin/sh\nexit 0\n", 0700); }
  HostCheckInputs in_;
  std::ostringstream out_, err_;
};

TEST_F(HostPrereqsTest, QEMUOnPathAndSoftwareEmulation) {
  Stub(dir_ + "/bin/qemu-system-x86_64");
  Stub(dir_ + "/bin/qemu-img");
  HostPrereqResult r = HostPrereqs(out_, err_, in_);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.hardware_acceleration);
  EXPECT_NE(out_.str().find("software emulation (TCG)"), std::string::npos) << out_.str();
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(r.overlay.empty());
  // A device that opens read-write stands for KVM.
  testing::WriteFile(dir_ + "/kvm", "", 0600);
  in_.kvm_device = dir_ + "/kvm";
  out_.str("");
  r = HostPrereqs(out_, err_, in_);
  EXPECT_TRUE(r.hardware_acceleration);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(HostPrereqsTest, MissingQEMUAndOtherMachines) {
  // What a Linux host lacks and how it gets it; the first line is the
  // marker the service's classification reads.
  const std::string advice =
      "' on PATH (not found).\n"
      "  Install QEMU with: sudo apt-get install qemu-system-x86 qemu-utils\n"
      "  Or set BURROWKIT_QEMU_DIR to the folder that holds qemu-system-x86_64 and qemu-img.\n";
  HostPrereqResult r = HostPrereqs(out_, err_, in_);
  EXPECT_FALSE(r.ok);
  // Both programs are absent but one error appears: the check stops at the first one missing, and
  // names qemu-img only once the emulator is found.
  EXPECT_EQ(err_.str(), "Error: Vuvu needs 'qemu-system-x86_64" + advice);
  EXPECT_EQ(err_.str().find("Windows"), std::string::npos) << err_.str();
  err_.str("");
  Stub(dir_ + "/bin/qemu-system-x86_64");
  r = HostPrereqs(out_, err_, in_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(err_.str(), "Error: Vuvu needs 'qemu-img" + advice) << "the program that is missing";
  // The QEMU folder named by BURROWKIT_QEMU_DIR goes in front of PATH.
  ::mkdir((dir_ + "/qemu").c_str(), 0700);
  Stub(dir_ + "/qemu/qemu-system-x86_64");
  Stub(dir_ + "/qemu/qemu-img");
  // bin still lacks qemu-img here, so success depends on the search covering the named folder.
  in_.qemu_dir = dir_ + "/qemu";
  r = HostPrereqs(out_, err_, in_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.overlay["PATH"], dir_ + "/qemu:" + dir_ + "/bin");

  err_.str("");
  in_.machine = "aarch64";
  EXPECT_FALSE(HostPrereqs(out_, err_, in_).ok);
  EXPECT_EQ(err_.str(), "Tolv Linux amd64 版本需要相同架构的原生 Linux\n");
}

TEST_F(HostPrereqsTest, TheProgramsRuntimeFoldersComeFirst) {
  // The quote and space in the folder name exercise the quoting of SSH: a single quote becomes
  // '\'' (close, escaped quote, reopen), while PATH takes the folder unquoted.
  const std::string app = dir_ + "/it's here";
  ::mkdir(app.c_str(), 0700);
  ::mkdir((app + "/runtime").c_str(), 0700);
  ::mkdir((app + "/runtime/openssh").c_str(), 0700);
  Stub(app + "/runtime/openssh/ssh");
  in_.executable = app + "/tolv";
  Stub(dir_ + "/bin/qemu-system-x86_64");
  Stub(dir_ + "/bin/qemu-img");
  const char* before = std::getenv("PATH");
  std::string saved = before ? before : "";
  HostPrereqResult r = HostPrereqs(out_, err_, in_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.overlay["PATH"], app + "/runtime/openssh:" + dir_ + "/bin");
  EXPECT_EQ(r.overlay["SSH"], "'" + dir_ + "/it'\\''s here/runtime/openssh/ssh'");
  EXPECT_EQ(r.overlay.count("BURROWKIT_QEMU_DIR"), 0u);
  EXPECT_EQ(std::string(std::getenv("PATH") ? std::getenv("PATH") : ""), saved)
      << "the process environment is never changed";
  // With the program's own QEMU too, it leads.
  ::mkdir((app + "/runtime/qemu").c_str(), 0700);
  // Only the emulator is stubbed here; qemu-img still comes from bin, so the folder counts without
  // holding both.
  Stub(app + "/runtime/qemu/qemu-system-x86_64");
  r = HostPrereqs(out_, err_, in_);
  EXPECT_EQ(r.overlay["PATH"], app + "/runtime/qemu:" + app + "/runtime/openssh:" + dir_ + "/bin");
  EXPECT_EQ(r.overlay["BURROWKIT_QEMU_DIR"], app + "/runtime/qemu");
}

TEST(WindowsDecisions, PathExtensions) {
  // Entries are trimmed, empty ones dropped and .EXE is not repeated; the dotless COM adds
  // nothing. Duplicates are matched regardless of case, and the first spelling is kept.
  EXPECT_EQ(normalizePathExt(".py; .EXE;;COM; .js "), ".COM;.EXE;.BAT;.CMD;.py;.js");
  EXPECT_EQ(normalizePathExt(""), ".COM;.EXE;.BAT;.CMD");
  EXPECT_EQ(normalizePathExt(".PY;.py"), ".COM;.EXE;.BAT;.CMD;.PY");
}

TEST(WindowsDecisions, BootLaunchType) {
  EXPECT_EQ(bootLaunchType(" NOEXECUTE=OPTIN  HYPERVISORLAUNCHTYPE=Off"), "OFF");
  EXPECT_EQ(bootLaunchType("hypervisorlaunchtype=auto NOEXECUTE=OPTIN"), "AUTO");
  EXPECT_EQ(bootLaunchType("NOEXECUTE=OPTIN"), "");
  EXPECT_EQ(bootLaunchType(""), "");
}

// The cases fix an order of precedence: availability, then the query's status and written size,
// then present, and last the boot options, which explain a hypervisor that is not running.
TEST(WindowsDecisions, HypervisorPreflight) {
  auto options = [](std::string text) {
    return [text]() -> base::Result<std::string> { return text; };
  };
  auto unreadable = []() -> base::Result<std::string> { return base::Fail("access denied"); };
  const std::string firmware =
      "Windows 虚拟化尚未就绪：请在固件中启用 CPU 虚拟化，启用 Windows Hypervisor Platform 并重启";
  const std::string not_running =
      "Windows 虚拟化尚未就绪：Windows 虚拟机监控程序没有运行，未能检查本次启动的 hypervisorlaunchtype";
  const std::string advice =
      "请在管理员终端运行只读命令 bcdedit /enum 查看当前启动项的 hypervisorlaunchtype；为 Off 时由管理员"
      "运行 bcdedit /set hypervisorlaunchtype auto，重启电脑后重新检测。Tolv 不会修改启动设置。";
  const std::string detail0 = "检测结果：WHvGetCapability HRESULT 0x00000000，written=4，present=0";
  EXPECT_EQ(hypervisorPreflight(false, 0, 0, 0, options("")).message(),
            "请启用 Windows Hypervisor Platform（Windows 虚拟机监控程序平台）并重启后再启动环境");
  EXPECT_EQ(hypervisorPreflight(true, 0x80070005u, 4, 1, options("")).message(),
            firmware + "\n检测结果：WHvGetCapability HRESULT 0x80070005，written=4，present=1");
  // present is a four-byte value, so with written=2 it cannot be relied on, although it is 1 and
  // the status is 0.
  EXPECT_EQ(hypervisorPreflight(true, 0, 2, 1, options("")).message(),
            firmware + "\n检测结果：WHvGetCapability HRESULT 0x00000000，written=2，present=1");
  EXPECT_FALSE(hypervisorPreflight(true, 0, 4, 1, options("")));
  EXPECT_EQ(hypervisorPreflight(true, 0, 4, 0, unreadable).message(),
            not_running + "\n" + advice + "\n" + detail0 + "；读取本次启动选项失败：access denied");
  // Off explains the stopped hypervisor and brings the bcdedit advice. With Auto the boot setting
  // is not the cause, so the firmware text is given instead. Another value, such as quiet, settles
  // nothing and is quoted in upper case.
  EXPECT_EQ(hypervisorPreflight(true, 0, 4, 0, options("HYPERVISORLAUNCHTYPE=Off")).message(),
            "Windows 虚拟化尚未就绪：本次启动的 hypervisorlaunchtype 为 Off，Windows "
            "虚拟机监控程序没有运行\n" + advice + "\n" + detail0);
  EXPECT_EQ(hypervisorPreflight(true, 0, 4, 0, options("hypervisorlaunchtype=Auto")).message(),
            firmware + "\n" + detail0 + "；本次启动的 hypervisorlaunchtype 为 Auto");
  EXPECT_EQ(hypervisorPreflight(true, 0, 4, 0, options("HYPERVISORLAUNCHTYPE=quiet")).message(),
            not_running + "\n" + advice + "\n" + detail0 + "；本次启动的 hypervisorlaunchtype 为 QUIET");
  EXPECT_EQ(hypervisorPreflight(true, 0, 4, 0, options("NOEXECUTE=OPTIN")).message(),
            not_running + "\n" + advice + "\n" + detail0 + "；本次启动选项未包含 hypervisorlaunchtype");
}

}  // namespace
}  // namespace tolv::platform
