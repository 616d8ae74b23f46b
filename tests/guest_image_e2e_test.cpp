// The Debian guest image of scripts/build-guest-image, booted with a bare
// qemu-system-x86_64: a direct kernel boot of an overlay of the cached image,
// the seed volume made with the ISO 9660 writer, SSH through QEMU's own
// user-mode network against the pinned seeded host key, and an ACPI power
// down through the QMP monitor. Every wait is for an event (the SSH banner,
// a monitor answer, QEMU's exit) with a generous upper bound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/drivers/iso9660/writer.h"
#include "tests/fixtures/guest_image.h"

namespace tolv::guest_image_e2e {
namespace {

using Clock = std::chrono::steady_clock;
using platform::testing::ReadFile;

constexpr auto kBootLimit = std::chrono::minutes(10);
constexpr auto kPowerOffLimit = std::chrono::minutes(5);
constexpr const char* kHostName = "tolv-test-guest";

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Tail(const std::string& s, size_t n = 4000) { return s.size() > n ? s.substr(s.size() - n) : s; }

base::Result<proc::Output> RunFor(std::vector<std::string> argv, std::chrono::seconds limit) {
  proc::Command cmd;
  cmd.name = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto out = proc::Run(ctx, cmd);
  cancel();
  return out;
}

// A loopback TCP port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// What a server sends first on a fresh connection, within the limit; empty
// when it sends nothing or the connection closes.
std::string FirstBytes(int fd, std::chrono::milliseconds limit) {
  std::string got;
  pollfd p{fd, POLLIN, 0};
  auto end = Clock::now() + limit;
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string TcpBanner(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) got = FirstBytes(fd, std::chrono::seconds(5));
  ::close(fd);
  return got;
}

// A QMP session on QEMU's monitor socket.
class Qmp {
 public:
  ~Qmp() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connect(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof a.sun_path) return false;
    std::copy(path.begin(), path.end(), a.sun_path);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    return Reply().find("\"QMP\"") != std::string::npos;
  }
  // Sends one command and gives its answer (skipping events).
  std::string Execute(const std::string& command) {
    std::string line = "{\"execute\": \"" + command + "\"}\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    for (;;) {
      std::string r = Reply();
      if (r.empty() || r.find("\"event\"") == std::string::npos) return r;
    }
  }

 private:
  std::string Reply() {
    pollfd p{fd_, POLLIN, 0};
    auto end = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char b[4096];
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  int fd_ = -1;
  std::string buf_;
};

class GuestImageBoot : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* tool : {"qemu-system-x86_64", "qemu-img", "ssh", "ssh-keygen"}) {
      if (!proc::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto image = testing::GuestImagePath();
    if (!image) GTEST_SKIP() << "no guest image: the guest_image_build entry has not built one here";
    image_ = *image;
  }
  void TearDown() override {
    if (qemu_ && !qemu_->exited()) qemu_->Kill();
    qemu_.reset();
    if (out_fd_ >= 0) ::close(out_fd_);
    TempDirTest::TearDown();
  }

  void Keygen(const std::string& file, const std::string& comment) {
    auto r = RunFor({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", file}, std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error().message();
  }

  // KVM only when /dev/kvm opens, the processor has the extensions, and a
  // probe guest (the image's kernel, up to its first console line) really
  // runs under it; else software emulation.
  std::string Accel() {
    int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "tcg";
    ::close(fd);
    std::string cpu = ReadFile("/proc/cpuinfo");
    if (cpu.find(" vmx") == std::string::npos && cpu.find(" svm") == std::string::npos) return "tcg";
    const std::string log = Path("probe.log");
    proc::Command cmd;
    cmd.name = "qemu-system-x86_64";
    cmd.args = {"-accel", "kvm", "-machine", "q35", "-m", "256", "-display", "none", "-no-reboot",
                "-kernel", testing::GuestImageFile(image_, ".vmlinuz"), "-append", "console=ttyS0 panic=-1",
                "-serial", "file:" + log, "-monitor", "none"};
    auto probe = proc::Start(base::Context::Background(), cmd);
    if (!probe) return "tcg";
    bool ran = false;
    auto end = Clock::now() + std::chrono::seconds(15);
    while (!ran && Clock::now() < end) {
      if (!base::Is((*probe)->WaitFor(std::chrono::milliseconds(200)), base::ErrDeadlineExceeded())) break;
      ran = ReadFile(log).find("Linux version") != std::string::npos;
    }
    ran = ran || ReadFile(log).find("Linux version") != std::string::npos;
    (*probe)->Kill();
    (*probe)->Wait();
    return ran ? "kvm" : "tcg";
  }

  std::string Ssh(const std::string& known_hosts, const std::string& command, base::Error* err = nullptr) {
    auto r = RunFor({"ssh", "-F", "/dev/null", "-p", std::to_string(port_), "-i", Path("userkey"), "-o",
                     "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                     "UserKnownHostsFile=" + known_hosts, "-o", "GlobalKnownHostsFile=/dev/null", "-o",
                     "ConnectTimeout=60", "-o", "LogLevel=ERROR", "tolv@127.0.0.1", command},
                    std::chrono::seconds(180));
    if (err != nullptr) *err = r ? base::Error{} : r.error();
    EXPECT_TRUE(r || err != nullptr) << command << ": " << r.error().message();
    return r ? Trim(r->out) : "";
  }

  // Boots the overlay (with the seed volume or without any CD drive) and
  // waits for the SSH banner through the forwarded port while QEMU runs.
  void Boot(bool seeded) {
    ::unlink(Path("serial.log").c_str());
    proc::Command cmd;
    cmd.name = "qemu-system-x86_64";
    cmd.args = {"-machine", "q35",
                "-accel", accel_ == "kvm" ? "kvm" : "tcg,thread=multi",
                "-cpu", accel_ == "kvm" ? "host" : "max",
                "-smp", "2", "-m", "1024", "-display", "none", "-no-reboot",
                "-kernel", testing::GuestImageFile(image_, ".vmlinuz"),
                "-initrd", testing::GuestImageFile(image_, ".initrd"),
                "-append", ReadFile(testing::GuestImageFile(image_, ".cmdline")),
                "-drive", "file=" + Path("disk.qcow2") + ",if=none,id=disk0,format=qcow2",
                "-device", "virtio-blk-pci,drive=disk0",
                "-netdev", "user,id=net0,hostfwd=tcp:127.0.0.1:" + std::to_string(port_) + "-:22",
                "-device", "virtio-net-pci,netdev=net0",
                "-qmp", "unix:" + Path("qmp.sock") + ",server=on,wait=off",
                "-serial", "file:" + Path("serial.log"), "-monitor", "none"};
    if (seeded) {
      cmd.args.insert(cmd.args.end(), {"-drive", "id=cdrom0,if=none,format=raw,readonly=on,file=" + Path("cidata.iso"),
                                       "-device", "virtio-scsi-pci,id=scsi0", "-device",
                                       "scsi-cd,bus=scsi0.0,drive=cdrom0"});
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = ::open(Path("qemu.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cmd.out = proc::Sink::File(out_fd_);
    cmd.err = proc::Sink::SameAsStdout();
    const auto started = Clock::now();
    auto qemu = proc::Start(base::Context::Background(), cmd);
    ASSERT_TRUE(qemu) << qemu.error().message();
    qemu_ = std::move(*qemu);
    bool banner = false;
    while (!banner && Clock::now() - started < kBootLimit) {
      if (!base::Is(qemu_->WaitFor(std::chrono::milliseconds(250)), base::ErrDeadlineExceeded())) break;
      banner = TcpBanner(port_).rfind("SSH-2.0-", 0) == 0;
    }
    ASSERT_TRUE(banner) << (qemu_->exited() ? "QEMU ended: " + ReadFile(Path("qemu.out")) : "no SSH banner")
                        << "\n" << Tail(Serial());
    const auto boot = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    std::cerr << "guest image boot: SSH banner after " << boot.count() << " ms (" << accel_
              << (seeded ? ", seeded" : ", no seed") << ")\n";
    RecordProperty(seeded ? "ssh_banner_ms" : "ssh_banner_unseeded_ms", static_cast<int>(boot.count()));
  }

  // The ACPI power button through the QMP monitor; QEMU ends with the guest.
  void PowerOff() {
    Qmp qmp;
    ASSERT_TRUE(qmp.Connect(Path("qmp.sock")));
    EXPECT_NE(qmp.Execute("qmp_capabilities").find("\"return\""), std::string::npos);
    EXPECT_NE(qmp.Execute("system_powerdown").find("\"return\""), std::string::npos);
    const auto pressed = Clock::now();
    base::Error ended = qemu_->WaitFor(kPowerOffLimit);
    ASSERT_FALSE(base::Is(ended, base::ErrDeadlineExceeded())) << "QEMU still runs after the power button\n"
                                                               << Tail(Serial());
    EXPECT_FALSE(ended) << ended.message();
    std::cerr << "guest image boot: powered off "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed).count()
              << " ms after the button\n";
  }

  std::string Serial() { return ReadFile(Path("serial.log")); }

  std::string image_;
  std::string accel_ = "tcg";
  std::unique_ptr<proc::Child> qemu_;
  int out_fd_ = -1;
  int port_ = 0;
};

TEST_F(GuestImageBoot, BootsWithTheSeedAnswersSshAndPowersOffTwice) {
  for (const char* suffix : {".vmlinuz", ".initrd", ".cmdline", ".qcow2.sha256"}) {
    ASSERT_TRUE(platform::testing::Exists(testing::GuestImageFile(image_, suffix))) << suffix;
  }
  std::string digest = ReadFile(testing::GuestImageFile(image_, ".qcow2.sha256"));
  EXPECT_EQ(digest.rfind("sha256:", 0), 0u) << digest;
  EXPECT_EQ(digest.size(), 7u + 64u) << digest;

  // The keys and the seed volume.
  Keygen(Path("hostkey"), "host");
  Keygen(Path("userkey"), "user");
  Keygen(Path("otherkey"), "other");
  const std::string host_pub = Trim(ReadFile(Path("hostkey.pub")));
  ASSERT_FALSE(vm::drivers::iso9660::WriteISO(Path("cidata.iso"), "CIDATA",
                                              {{"HOSTNAME", kHostName},
                                               {"HOSTKEY", ReadFile(Path("hostkey"))},
                                               {"HOSTKEY.PUB", ReadFile(Path("hostkey.pub"))},
                                               {"AUTHKEYS", ReadFile(Path("userkey.pub"))},
                                               {"USER", "tolv"}}));

  // An overlay of the cached image: the image itself is never written.
  const std::string overlay = Path("disk.qcow2");
  // It is larger than the image, as an instance's disk may be.
  auto made = RunFor({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", image_, overlay, "12G"},
                     std::chrono::seconds(60));
  ASSERT_TRUE(made) << made.error().message();

  port_ = FreePort();
  ASSERT_GT(port_, 0);
  const std::string known = "[127.0.0.1]:" + std::to_string(port_) + " ";
  platform::testing::WriteFile(Path("known_hosts"), known + host_pub + "\n", 0600);
  platform::testing::WriteFile(Path("wrong_known_hosts"), known + Trim(ReadFile(Path("otherkey.pub"))) + "\n", 0600);

  accel_ = Accel();
  std::cerr << "guest image boot: " << image_ << " under " << accel_ << "\n";
  ASSERT_NO_FATAL_FAILURE(Boot(true));

  // The seeded identity, through the pinned host key.
  EXPECT_EQ(Ssh(Path("known_hosts"), "hostname"), kHostName) << Tail(Serial());
  EXPECT_EQ(Ssh(Path("known_hosts"), "cat /etc/hostname"), kHostName);
  EXPECT_EQ(Ssh(Path("known_hosts"), "getent hosts " + std::string(kHostName) + " | cut -d' ' -f1"), "127.0.1.1");
  EXPECT_EQ(Ssh(Path("known_hosts"), "id -u; id -g; echo $HOME"), "1000\n1000\n/home/tolv");
  EXPECT_EQ(Ssh(Path("known_hosts"), "sudo -n true && echo sudo-ok"), "sudo-ok");
  EXPECT_EQ(Ssh(Path("known_hosts"), "ls /etc/ssh | grep '^ssh_host_'"),
            "ssh_host_ed25519_key\nssh_host_ed25519_key.pub");
  EXPECT_EQ(Ssh(Path("known_hosts"), "sudo -n stat -c '%a %U' /etc/ssh/ssh_host_ed25519_key ~/.ssh ~/.ssh/authorized_keys"),
            "600 root\n700 tolv\n600 tolv");
  // The address, route and DNS server came from DHCP (QEMU's: 10.0.2.x).
  EXPECT_EQ(Ssh(Path("known_hosts"), "ip -4 route show default | cut -d' ' -f3"), "10.0.2.2");
  EXPECT_NE(Ssh(Path("known_hosts"), "cat /etc/resolv.conf").find("nameserver 10.0.2.3"), std::string::npos);
  // The browser's account is an ordinary one, as the browser services need.
  EXPECT_EQ(Ssh(Path("known_hosts"), "getent passwd tolv-browser | cut -d: -f3,6"),
            "1001:/home/tolv-browser");
  EXPECT_NE(Serial().find("tolv-seed: host name tolv-test-guest"), std::string::npos) << Tail(Serial());
  // The root file system grows to the larger disk once its unit has run.
  EXPECT_EQ(Ssh(Path("known_hosts"),
                "timeout 120 sh -c 'until systemctl is-active -q tolv-growfs.service; do sleep 0.2; done'; "
                "df -B1G --output=size / | tail -n1 | tr -d ' '"),
            "12");

  // Another pinned key is refused: the host key checking is real.
  base::Error refused;
  EXPECT_EQ(Ssh(Path("wrong_known_hosts"), "echo connected", &refused), "");
  EXPECT_TRUE(refused) << "a connection against the wrong pinned key succeeded";

  // The ACPI power button ends the guest, and QEMU with it.
  ASSERT_NO_FATAL_FAILURE(PowerOff());

  // A boot without the volume leaves everything as the last seed made it.
  ASSERT_NO_FATAL_FAILURE(Boot(false));
  EXPECT_NE(Serial().find("tolv-seed: no seed volume; nothing changed"), std::string::npos) << Tail(Serial());
  EXPECT_EQ(Ssh(Path("known_hosts"), "hostname; id -u"), std::string(kHostName) + "\n1000");
  EXPECT_EQ(Ssh(Path("known_hosts"), "ls /etc/ssh | grep '^ssh_host_'"),
            "ssh_host_ed25519_key\nssh_host_ed25519_key.pub");
  ASSERT_NO_FATAL_FAILURE(PowerOff());

  // The cached image is as it was built.
  auto sum = RunFor({"sha256sum", image_}, std::chrono::seconds(120));
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ("sha256:" + sum->out.substr(0, 64), digest);
}

}  // namespace
}  // namespace tolv::guest_image_e2e
