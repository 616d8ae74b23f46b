/*
 * Checks the driver's functions without starting a real emulator: a shell script answers the
 * program probes, a thread plays the monitor, and files in a temporary directory stand for the
 * installation and the instance. Tests on QemuDirTest use dir_ both as the installation prefix,
 * with programs in dir_/bin, and as the instance directory that LaunchConfig points to. The log
 * sink, the accelerator override and the environment belong to the whole process, so a test that
 * changes them has to put them back before the next one runs. The disk and offline snapshot tests
 * run the real qemu-img and are skipped where it is not installed.
 */
#include "internal/vm/drivers/qemu/qemu.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/drivers/imgutil/imgutil.h"

namespace tolv::vm::drivers::qemu {
namespace {

using platform::testing::ReadFile;
using platform::testing::ScopedEnv;
using platform::testing::WriteFile;

// Collects log messages for as long as it is in scope. The sink is one per process, so two live
// objects would not both receive messages. The mutex lets lines be logged from another thread
// while a test reads them.
class LogLines {
 public:
  LogLines() {
    // Debug level lets the lower-level messages through to the sink as well.
    base::log::SetLevel(base::log::Level::kDebug);
    base::log::SetSink([this](const base::log::Entry& e) {
      std::lock_guard lock(mu_);
      lines_.push_back(e.message);
    });
  }
  ~LogLines() {
    // The sink holds a pointer to this object, so it is removed before the members are destroyed.
    // The level goes back to kInfo, whatever it was before.
    base::log::SetSink({});
    base::log::SetLevel(base::log::Level::kInfo);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Counts messages that begin with prefix, so a test can leave out a variable ending. Each
  // comparison adds 0 or 1.
  size_t Count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix);
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A stand-in emulator that answers the version and help probes.
std::string FakeQemu(const std::string& dir, const std::string& version = "7.2.0") {
  // The program sits in a bin directory so that dir looks like an installation prefix, which the
  // firmware search relies on.
  std::string bin = dir + "/bin";
  ::mkdir(bin.c_str(), 0755);
  std::string path = bin + "/qemu-system-x86_64";
  // The script matches on all its arguments joined by blanks. The help patterns accept other words
  // around them, while --version has to stand alone. Unknown arguments exit with 1, so an
  // unexpected probe shows up as a failure.
  WriteFile(path,
            "#!/bin/sh\n"
            "case \"$*\" in\n"
            "  --version) echo 'QEMU emulator version " + version + " (Debian 1:7.2+dfsg-7)'; echo 'Copyright';;\n"
            "  *'-accel help'*) printf 'Accelerators supported in QEMU binary:\\ntcg\\nkvm\\n';;\n"
            "  *'-netdev help'*) printf 'Available netdev backend types:\\nsocket\\nstream\\ndgram\\nuser\\n';;\n"
            "  *'-machine help'*) echo 'q35 Standard PC';;\n"
            "  *'-cpu help'*) printf 'x86 qemu64\\nx86 host\\nx86 max\\n';;\n"
            "  *) exit 1;;\n"
            "esac\n",
            0755);
  return path;
}

TEST(QemuArgsTest, ArgValue) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ArgValue(V{"-m", "4096"}, "-m"), std::make_pair(std::string("4096"), true));
  // The flag tells a key without a value (empty, true) from a missing key (empty, false).
  EXPECT_EQ(ArgValue(V{"-m"}, "-m"), std::make_pair(std::string(), true));
  // A following word that is itself an option is not taken as the value.
  EXPECT_EQ(ArgValue(V{"-m", "-cpu"}, "-m"), std::make_pair(std::string(), true));
  EXPECT_EQ(ArgValue(V{"-cpu", "host"}, "-m"), std::make_pair(std::string(), false));
}

TEST(QemuArgsTest, AppendArgsIfNoConflict) {
  LogLines log;
  std::vector<std::string> a = {"-cpu", "host"};
  // The value already present wins: the list keeps `host`, and the refused `max` appears only in
  // the log.
  EXPECT_EQ(AppendArgsIfNoConflict(a, "-cpu", "max"), a);
  EXPECT_EQ(log.Count("Not adding QEMU argument `-cpu` `max`, as it conflicts with `-cpu` `host`"), 1u);
  std::vector<std::string> b = {"-boot"};
  EXPECT_EQ(AppendArgsIfNoConflict(b, "-boot", ""), b);
  EXPECT_EQ(log.lines().size(), 1u) << "an empty value on a present key is silent";
  EXPECT_EQ(AppendArgsIfNoConflict({}, "-m", "1"), (std::vector<std::string>{"-m", "1"}));
}

TEST(QemuVersionTest, ParseFirstLineOnly) {
  // The text in parentheses after the number is not part of the version: 11.1.1 comes out without
  // the -dirty suffix.
  auto v = ParseQemuVersion("QEMU emulator version 11.1.1 (v11.1.1-dirty)\nCopyright\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(VersionString(*v), "11.1.1");
  // The second line would parse, but only the first counts. The error quotes the whole output,
  // later lines included.
  auto bad = ParseQemuVersion("qemu 1\nQEMU emulator version 9.0.0\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse qemu 1\nQEMU emulator version 9.0.0\n");
  auto [hard, soft] = MinimumQemuVersion();
  EXPECT_EQ(VersionString(hard), "7.2.0");
  EXPECT_EQ(VersionString(soft), "7.2.0");
}

class QemuDirTest : public platform::testing::TempDirTest {};

TEST_F(QemuDirTest, ExeNamesAndTheOverrideVariable) {
  std::string fake = FakeQemu(dir_);
  {
    // The value is split like a shell line: the first word becomes the program, the rest become
    // its extra arguments.
    ScopedEnv env("QEMU_SYSTEM_X86_64", fake + " -m 512");
    LogLines log;
    auto p = Exe("x86_64");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->path, fake);
    EXPECT_EQ(p->args, (std::vector<std::string>{"-m", "512"}));
    EXPECT_EQ(log.Count("Specifying args ([-m 512]) via $QEMU_SYSTEM_X86_64 is supported only for debugging!"), 1u);
  }
  {
    // Blanks alone split into no words, which leaves no program to name, and that is an error
    // rather than a fall back to the search in PATH.
    ScopedEnv env("QEMU_SYSTEM_X86_64", "   ");
    EXPECT_EQ(Exe("x86_64").error().message(), "QEMU_SYSTEM_X86_64 must name a QEMU executable");
  }
  {
    // The variable for ppc64le ends in PPC64. Finding the text at position 0 makes this a prefix
    // check, so the splitter's own reason may follow it.
    ScopedEnv env("QEMU_SYSTEM_PPC64", "'unterminated");
    EXPECT_EQ(Exe("ppc64le").error().message().rfind("failed to parse QEMU_SYSTEM_PPC64 value `'unterminated`: ", 0),
              0u);
  }
  // With PATH reduced to this directory, only the fake x86_64 program can be found.
  ScopedEnv path("PATH", dir_ + "/bin");
  EXPECT_FALSE(Exe("armv7l"));  // qemu-system-arm is not there
  ASSERT_TRUE(Exe("x86_64"));
  // Double quotes, single quotes and a backslash each keep a blank inside a word, so seven pieces
  // between blanks become four words.
  auto words = SplitWords(R"(a "b c" 'd e' f\ g)");
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::string>{"a", "b c", "d e", "f g"}));
}

TEST_F(QemuDirTest, CPUModelResolution) {
  // Fixes the host's answer so that the expected models do not depend on /dev/kvm of the machine
  // running the test.
  SetHostAccelerator("tcg");
  ZeviZEZI y;
  y.arch = "x86_64";
  LogLines log;
  EXPECT_EQ(ResolveCPUType(y, std::nullopt), "qemu64");
  // A config without CPU options is left untouched when the default is used.
  EXPECT_TRUE(y.vm_opts.empty());
  // One known and one unknown architecture: the first overrides its default, the second is
  // reported in the log and does not fail the call.
  y.vm_opts["qemu"] = json::Value::parse(R"({"cpuType":{"x86_64":"Haswell","sparc":"x"}})");
  EXPECT_EQ(ResolveCPUType(y, std::nullopt), "Haswell");
  EXPECT_EQ(log.Count("field `vmOpts.qemu.cpuType` uses unsupported arch `sparc`"), 1u);
  // The resolved table is written back into the config with the defaults filled in, so aarch64 is
  // there although the config never mentioned it.
  auto written = y.vm_opts["qemu"]["cpuType"];
  EXPECT_EQ(written.size(), 6u);
  EXPECT_EQ(written["aarch64"], "max");
  SetHostAccelerator("kvm");
  // A fresh config is needed here, because y now carries an explicit x86_64 model that would hide
  // the default.
  ZeviZEZI k;
  k.arch = "x86_64";
  EXPECT_EQ(ResolveCPUType(k, std::nullopt), "host");
  // Gives the choice back to the host. The checks above are all EXPECT, so a failing one still
  // gets here.
  SetHostAccelerator(std::nullopt);
}

TEST_F(QemuDirTest, FirmwareSearch) {
  // An empty home keeps firmware installed for the current user out of the search.
  ScopedEnv home("HOME", dir_ + "/home");
  WriteFile(dir_ + "/empty.fd", "", 0644);
  // Being readable is not enough: an empty file and a directory are both refused.
  EXPECT_FALSE(ReadableFirmware(dir_ + "/empty.fd"));
  EXPECT_FALSE(ReadableFirmware(dir_));
  std::string fake = FakeQemu(dir_);
  EXPECT_EQ(FindFirmware(fake, "s390x", {}).error().message(), "unexpected architecture: `s390x`");
  // The hint depends on the architecture: x86_64 can fall back to legacy BIOS, aarch64 is told
  // where to copy a file.
  EXPECT_EQ(FindFirmware(fake, "x86_64", {}).error().message(),
            "could not find firmware for `x86_64` (hint: try setting `firmware.legacyBIOS` to `true`)");
  EXPECT_EQ(FindFirmware(dir_ + "/bin/qemu-system-aarch64", "aarch64", {}).error().message(),
            "could not find firmware for `aarch64` (hint: try copying the `edk-aarch64-code.fd` firmware to "
            "$HOME/.local/share/qemu/)");
  ::mkdir((dir_ + "/share").c_str(), 0755);
  ::mkdir((dir_ + "/share/qemu").c_str(), 0755);
  // The search starts from the program's path: for dir_/bin/qemu-system-x86_64 it reaches
  // dir_/share/qemu.
  WriteFile(dir_ + "/share/qemu/edk2-x86_64-code.fd", "fw", 0644);
  auto found = FindFirmware(fake, "x86_64", {});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, dir_ + "/share/qemu/edk2-x86_64-code.fd");
  // An unusable packaged file stops the search.
  ::mkdir((dir_ + "/bin/share").c_str(), 0755);
  WriteFile(dir_ + "/bin/share/edk2-x86_64-code.fd", "", 0644);
  // The good file in share/qemu still exists, so this error also shows that bin/share is tried
  // before it.
  EXPECT_EQ(FindFirmware(fake, "x86_64", {}).error().message(),
            "packaged firmware \"" + dir_ + "/bin/share/edk2-x86_64-code.fd\" must be a readable, non-empty regular file");
  // For a directory with non-ASCII bytes the argument shrinks to the file name, and the directory
  // becomes the working directory that makes it resolve. A plain ASCII path needs no working
  // directory.
  EXPECT_EQ(WindowsFirmwareArgument("/opt/\xe5\x9b\xba\xe4\xbb\xb6/code.fd").argument, "code.fd");
  EXPECT_EQ(WindowsFirmwareArgument("/opt/\xe5\x9b\xba\xe4\xbb\xb6/code.fd").working_dir, "/opt/\xe5\x9b\xba\xe4\xbb\xb6");
  EXPECT_EQ(WindowsFirmwareArgument("/opt/code.fd").working_dir, "");
}

TEST_F(QemuDirTest, EnsureDiskFromImageAndFromAnInstaller) {
  if (!proc::LookPath("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
  ZeviZEZI y;
  y.disk = "64MiB";
  LaunchConfig cfg{"x", dir_, &y};
  WriteFile(dir_ + "/image", std::string(1 << 20, 'i'), 0644);
  // A base::Error is true when something failed, so ASSERT_FALSE here means success.
  ASSERT_FALSE(EnsureDisk(base::Context::Background(), cfg));
  // The image is not an ISO, so it becomes the disk itself and keeps its 1 MiB; the configured
  // 64MiB does not grow it here.
  EXPECT_EQ(ReadFile(dir_ + "/disk").size(), size_t{1} << 20);
  // With a disk present nothing is done.
  WriteFile(dir_ + "/image", "again", 0644);
  ASSERT_FALSE(EnsureDisk(base::Context::Background(), cfg));
  // The second image keeps its content and its name, so an existing disk is neither replaced nor
  // rebuilt.
  EXPECT_EQ(ReadFile(dir_ + "/image"), "again");
  // The first half has already passed, so without xorriso the test ends here as a success.
  if (!proc::LookPath("xorriso")) return;
  ::unlink((dir_ + "/disk").c_str());
  ::unlink((dir_ + "/image").c_str());
  WriteFile(dir_ + "/seed", "x", 0644);
  proc::Command iso;
  iso.name = "xorriso";
  // Builds a small real ISO from the seed file, so that the image is recognised by its content.
  iso.args = {"-as", "mkisofs", "-quiet", "-o", dir_ + "/image", dir_ + "/seed"};
  ASSERT_TRUE(proc::Run(base::Context::Background(), iso));
  ASSERT_FALSE(EnsureDisk(base::Context::Background(), cfg));
  struct stat st {};
  EXPECT_EQ(::stat((dir_ + "/iso").c_str(), &st), 0);
  auto info = imgutil::GetInfo(base::Context::Background(), dir_ + "/disk");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->format.value_or(""), "qcow2");
  // The new disk takes the configured size as its virtual size: 64MiB is 64 << 20, or 67108864
  // bytes.
  EXPECT_EQ(info->vsize.value_or(0), 64 << 20);
}

TEST_F(QemuDirTest, OfflineSnapshotsThroughQemuImg) {
  if (!proc::LookPath("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
  ZeviZEZI y;
  LaunchConfig cfg{"x", dir_, &y};
  proc::Command c;
  c.name = "qemu-img";
  // Internal snapshots need a format that can store them, hence qcow2 rather than a raw file.
  c.args = {"create", "-f", "qcow2", dir_ + "/disk", "16M"};
  ASSERT_TRUE(proc::Run(base::Context::Background(), c));
  auto ctx = base::Context::Background();
  ASSERT_FALSE(Save(ctx, false, "s1", cfg));
  auto list = List(ctx, false, cfg);
  ASSERT_TRUE(list);
  EXPECT_NE(list->find("s1"), std::string::npos);
  // The heading that qemu-img prints is removed from the result, while the snapshot rows stay.
  EXPECT_EQ(list->find("Snapshot list:"), std::string::npos);
  ASSERT_FALSE(Load(ctx, false, "s1", cfg));
  ASSERT_FALSE(Del(ctx, false, "s1", cfg));
  EXPECT_EQ(List(ctx, false, cfg)->find("s1"), std::string::npos);
  // Deleting an unknown tag is reported as an error, not ignored.
  EXPECT_TRUE(Del(ctx, false, "missing", cfg));
}

// A monitor that greets, accepts the capabilities and answers one human
// monitor command with the given text.
void ServeMonitor(int listener, const std::string& answer, std::string* seen) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  auto send = [&](const std::string& s) { (void)!::write(fd, s.data(), s.size()); };
  send(R"({"QMP": {"version": {}, "capabilities": []}})" "\n");
  std::string buf;
  int answered = 0;
  char tmp[4096];
  // Two replies make a whole session: one for the capabilities, one for the human monitor command.
  // A closed connection ends the loop early.
  while (answered < 2) {
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several lines or part of one, so whole lines are taken out and the rest
    // stays in buf.
    while ((nl = buf.find('\n')) != std::string::npos) {
      auto msg = json::Value::parse(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      // An event goes out before each reply, so the client has to skip it to find its answer.
      send(R"({"event": "SOMETHING"})" "\n");
      json::Value reply = json::Value::object();
      // The client matches replies by id, so the id is echoed unchanged.
      reply["id"] = msg["id"];
      if (msg["execute"] == "human-monitor-command") {
        *seen = msg["arguments"]["command-line"];
        reply["return"] = answer;
      } else {
        reply["return"] = json::Value::object();
      }
      send(reply.dump() + "\n");
      ++answered;
    }
  }
  ::close(fd);
}

TEST_F(QemuDirTest, LiveSnapshotListThroughTheMonitor) {
  ZeviZEZI y;
  LaunchConfig cfg{"x", dir_, &y};
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // This is the name the driver looks for in the instance directory.
  std::string path = dir_ + "/qmp.sock";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread does, so the client can connect even if accept has not been
  // reached yet.
  ASSERT_EQ(::listen(l, 4), 0);
  std::string seen;
  std::thread t([&] { ServeMonitor(l, "There is no snapshot available.\r\n", &seen); });
  auto list = List(base::Context::Background(), true, cfg);
  // Joining comes before the assertions: it makes reading seen safe from a race, and a thread
  // still joinable when an ASSERT returns would end the process.
  t.join();
  ASSERT_TRUE(list) << list.error().message();
  // The monitor's sentence for an empty list is turned into an empty string.
  EXPECT_EQ(*list, "");
  EXPECT_EQ(seen, "info snapshots");
  // The same listener serves again because each driver call opens a connection of its own. An
  // empty answer to savevm counts as success.
  std::thread t2([&] { ServeMonitor(l, "", &seen); });
  EXPECT_FALSE(Save(base::Context::Background(), true, "tag1", cfg));
  t2.join();
  EXPECT_EQ(seen, "savevm tag1");
  ::close(l);
}

TEST(QemuInstallDir, ProgramFilesJoinedWithQemu) {
  // Trailing separators of either kind are dropped before the name is added: `D:\Apps//` loses
  // both slashes, and the drive root `E:\` gives `E:\QEMU` with a single backslash.
  struct Case {
    const char* program_files;
    std::string want;
  } cases[] = {
      {nullptr, "C:\\Program Files\\QEMU"},
      {"", "C:\\Program Files\\QEMU"},
      {"D:\\Apps", "D:\\Apps\\QEMU"},
      {"D:\\Apps\\", "D:\\Apps\\QEMU"},
      {"D:\\Apps//", "D:\\Apps\\QEMU"},
      {"E:\\", "E:\\QEMU"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QemuDirFor(c.program_files), c.want) << (c.program_files ? c.program_files : "(unset)");
  }
  // Read once at start: a later change of the variable does not move it.
  const char* at_start = std::getenv("PROGRAMFILES");
  std::string first = QemuDir();
  EXPECT_EQ(first, QemuDirFor(at_start));
  ScopedEnv env("PROGRAMFILES", "Z:\\Elsewhere");
  EXPECT_EQ(QemuDir(), first);
}

TEST_F(QemuDirTest, WindowsStateAndPaths) {
  ZeviZEZI y;
  y.os = "Windows";
  LaunchConfig cfg{"x", dir_, &y};
  EXPECT_FALSE(IsWindowsBootDone(cfg));
  // The marker file counts by its presence; it is empty here. For a guest that is not Windows the
  // answer stays false even with the marker in place.
  WriteFile(dir_ + "/win-done-installation", "", 0644);
  EXPECT_TRUE(IsWindowsBootDone(cfg));
  y.os = "Linux";
  EXPECT_FALSE(IsWindowsBootDone(cfg));
  EXPECT_EQ(SocketDir(dir_), dir_);
  EXPECT_EQ(FinalLocalPath(dir_ + "/./"), dir_);
  base::Error e = base::Error::New("x");
  EXPECT_EQ(QemuExecutionError(e), e);
  // An empty error passes through as no error, so callers may hand over a result unchecked.
  EXPECT_FALSE(QemuExecutionError({}));
}

TEST_F(QemuDirTest, VirtiofsdSearch) {
  // The search reads descriptions below the home directory, so HOME is redirected to the one
  // prepared here.
  ScopedEnv home("HOME", dir_ + "/home");
  std::string vhost = dir_ + "/home/.local/share/qemu/vhost-user";
  std::filesystem::create_directories(vhost);
  WriteFile(dir_ + "/broken-virtiofsd", "#!/bin/sh\nexit 1\n", 0755);
  WriteFile(dir_ + "/good-virtiofsd", "#!/bin/sh\necho virtiofsd 1.0\n", 0755);
  WriteFile(vhost + "/10-broken.json", R"({"type":"fs","binary":")" + dir_ + R"(/broken-virtiofsd"})", 0644);
  WriteFile(vhost + "/20-good.json", R"({"type":"fs","binary":")" + dir_ + R"(/good-virtiofsd"})", 0644);
  // The expected result needs two candidates passed over: this one for its type, and the broken
  // one because its program exits with 1.
  WriteFile(vhost + "/05-gpu.json", R"({"type":"gpu","binary":"/nonexistent"})", 0644);
  auto found = FindVirtiofsd(base::Context::Background(), dir_ + "/prefix/bin/qemu-system-x86_64");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, dir_ + "/good-virtiofsd");
  ZeviZEZI y;
  y.mounts.push_back({});
  y.mounts[0].location = "/srv/share";
  LaunchConfig cfg{"x", dir_, &y};
  // Plays a socket left by an earlier run. Building the command line removes it, as the last check
  // shows, because a Unix socket cannot be bound to a path that exists.
  WriteFile(dir_ + "/virtiofsd-0.sock", "", 0644);
  // The index picks the mount and also names the socket: 0 gives mounts[0] and virtiofsd-0.sock.
  auto args = VirtiofsdCmdline(cfg, 0);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"--socket-path", dir_ + "/virtiofsd-0.sock", "--shared-dir", "/srv/share"}));
  struct stat st {};
  EXPECT_NE(::stat((dir_ + "/virtiofsd-0.sock").c_str(), &st), 0);
}

}  // namespace
}  // namespace tolv::vm::drivers::qemu
