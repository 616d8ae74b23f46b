// The guest scripts in the real Debian guest of scripts/build-guest-image,
// booted with a bare qemu-system-x86_64 on an overlay of the cached image:
// setup and start run through the runner over SSH against the pinned seeded
// host key; the guest's own network is cut off (QEMU's user network with
// restrict=on), so every package reaches it through the install proxy's
// reverse forward. The start writes the components manifest of the current
// revision, and the account launcher answers there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/guest/components/components.h"
#include "internal/network/egress/test_config.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/drivers/iso9660/writer.h"
#include "internal/vm/provision/runner.h"
#include "internal/foundation/web/dialer.h"
#include "tests/fixtures/guest_image.h"

namespace tolv::provision_real_guest {
namespace {

using Clock = std::chrono::steady_clock;
using platform::testing::ReadFile;

constexpr auto kBootLimit = std::chrono::minutes(10);

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Tail(const std::string& s, size_t n = 6000) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

base::Result<proc::Output> RunFor(std::vector<std::string> argv, std::chrono::seconds limit,
                                  std::string input = "") {
  proc::Command cmd;
  cmd.name = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  if (!input.empty()) cmd.in = proc::Input::Data(std::move(input));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto out = proc::Run(ctx, cmd);
  cancel();
  return out;
}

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

std::string TcpBanner(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// KVM when /dev/kvm opens and a probe guest really runs under it; else TCG.
std::string Accel(const std::string& kernel, const std::string& log) {
  int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "tcg";
  ::close(fd);
  proc::Command cmd;
  cmd.name = "qemu-system-x86_64";
  cmd.args = {"-accel", "kvm", "-machine", "q35", "-m", "256", "-display", "none", "-no-reboot",
              "-kernel", kernel, "-append", "console=ttyS0 panic=-1", "-serial", "file:" + log,
              "-monitor", "none"};
  auto probe = proc::Start(base::Context::Background(), cmd);
  if (!probe) return "tcg";
  bool ran = false;
  auto end = Clock::now() + std::chrono::seconds(15);
  while (!ran && Clock::now() < end) {
    if (!base::Is((*probe)->WaitFor(std::chrono::milliseconds(200)), base::ErrDeadlineExceeded())) break;
    ran = ReadFile(log).find("Linux version") != std::string::npos;
  }
  (*probe)->Kill();
  (void)(*probe)->Wait();
  return ran ? "kvm" : "tcg";
}

// The output of a run, kept in a file beside the test and counted.
class RunLog {
 public:
  explicit RunLog(std::string path) : path_(std::move(path)) {}
  void Add(std::string_view text) {
    std::lock_guard lock(mu_);
    std::ofstream(path_, std::ios::app) << text;
    text_.append(text);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string path_;
  std::string text_;
};

class ProvisionRealGuest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the real guest's test runs as root";
    for (const char* tool : {"qemu-system-x86_64", "qemu-img", "ssh", "ssh-keygen"}) {
      if (!proc::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto image = testing::GuestImagePath();
    if (!image) GTEST_SKIP() << "no guest image: the guest_image_build entry has not built one here";
    image_ = *image;
  }
  void TearDown() override {
    if (qemu_ && !qemu_->exited()) qemu_->Kill();
    if (qemu_) (void)qemu_->Wait();
    qemu_.reset();
    if (out_fd_ >= 0) ::close(out_fd_);
    TempDirTest::TearDown();
  }

  void Keygen(const std::string& file) {
    auto r = RunFor({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", file}, std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error().message();
  }

  // Boots the guest with the seed; the instance's ssh.config names it.
  void Boot() {
    Keygen(Path("hostkey"));
    Keygen(Path("userkey"));
    ASSERT_FALSE(vm::drivers::iso9660::WriteISO(
        Path("cidata.iso"), "CIDATA",
        {{"HOSTNAME", "tolv-provision"},
         {"HOSTKEY", ReadFile(Path("hostkey"))},
         {"HOSTKEY.PUB", ReadFile(Path("hostkey.pub"))},
         {"AUTHKEYS", ReadFile(Path("userkey.pub"))},
         {"USER", "tolv"}}));
    const std::string overlay = Path("disk.qcow2");
    auto made = RunFor({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", image_,
                        overlay, "16G"},
                       std::chrono::seconds(60));
    ASSERT_TRUE(made) << made.error().message();
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    platform::testing::WriteFile(Path("known_hosts"), "[127.0.0.1]:" + std::to_string(port_) +
                                                          " " + Trim(ReadFile(Path("hostkey.pub"))) +
                                                          "\n",
                                 0600);
    platform::testing::WriteFile(
        Path("ssh.config"),
        "Host vuvu-provision\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) +
            "\n  User tolv\n  IdentityFile " + Path("userkey") +
            "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + Path("known_hosts") +
            "\n  StrictHostKeyChecking yes\n  BatchMode yes\n",
        0600);
    accel_ = Accel(testing::GuestImageFile(image_, ".vmlinuz"), Path("probe.log"));
    proc::Command cmd;
    cmd.name = "qemu-system-x86_64";
    cmd.args = {"-machine", "q35", "-accel", accel_ == "kvm" ? "kvm" : "tcg,thread=multi",
                "-cpu", accel_ == "kvm" ? "host" : "max", "-smp", "4", "-m", "3072",
                "-display", "none", "-no-reboot",
                "-kernel", testing::GuestImageFile(image_, ".vmlinuz"),
                "-initrd", testing::GuestImageFile(image_, ".initrd"),
                "-append", ReadFile(testing::GuestImageFile(image_, ".cmdline")),
                "-drive", "file=" + overlay + ",if=none,id=disk0,format=qcow2",
                "-device", "virtio-blk-pci,drive=disk0",
                "-drive", "id=cdrom0,if=none,format=raw,readonly=on,file=" + Path("cidata.iso"),
                "-device", "virtio-scsi-pci,id=scsi0", "-device", "scsi-cd,bus=scsi0.0,drive=cdrom0",
                // The guest reaches nothing but its SSH forward: its
                // downloads can only take the install proxy.
                "-netdev", "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:" + std::to_string(port_) + "-:22",
                "-device", "virtio-net-pci,netdev=net0",
                "-serial", "file:" + Path("serial.log"), "-monitor", "none"};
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
    ASSERT_TRUE(banner) << ReadFile(Path("qemu.out")) << Tail(ReadFile(Path("serial.log")));
    std::cerr << "provision real guest: SSH after "
              << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
              << " s under " << accel_ << "\n";
  }

  // A command in the guest as the work user, through the pinned key.
  std::string Guest(const std::string& command, std::string input = "", const std::string& login = "tolv") {
    auto r = RunFor({"ssh", "-F", Path("ssh.config"), "-o", "LogLevel=ERROR", "-l", login, "vuvu-provision",
                     command},
                    std::chrono::seconds(300), std::move(input));
    if (!r) return "<failed: " + r.error().message() + ">";
    return Trim(r->out);
  }

  // The client's configuration: its proxy is never dialled here (the
  // install proxy dials the sources directly).
  std::string WriteConfig() {
    const std::string dir = Path("cfg");
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    auto text = json::Encode(network::egress::testing::ConfigFor("socks5://tolv:secret@127.0.0.1:9"));
    EXPECT_TRUE(text);
    platform::testing::WriteFile(dir + "/config.json", text ? *text : "", 0600);
    return dir + "/config.json";
  }

  std::string image_, accel_;
  std::unique_ptr<proc::Child> qemu_;
  int out_fd_ = -1;
  int port_ = 0;
};

TEST_F(ProvisionRealGuest, SetupAndStartCompleteAndWriteTheManifest) {
  // Setup installs the desktop, browser and runtime packages into the
  // base image: about 19 minutes under TCG on a 15-core machine, start 2
  // more. The environment commands' own real-guest suite pays that once;
  // this test runs when asked.
  const char* wanted = std::getenv("TOLV_REAL_GUEST_PROVISION");
  if (wanted == nullptr || std::string(wanted) != "1") {
    GTEST_SKIP() << "set TOLV_REAL_GUEST_PROVISION=1 to run setup and start in the real guest "
                    "(about 20 minutes under TCG)";
  }
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string config = WriteConfig();
  // A guest profile, as the service draws one before the environment is
  // made: its accounts, homes, display and audio names replace the base
  // image's.
  auto profile = guest::guestprofile::Create(Path("cfg"), {.hostname = "dev-box", .username = "robin07",
                                                    .browser_username = "sage12"});
  ASSERT_TRUE(profile) << profile.error().message();
  const std::string work = "robin07";
  std::mutex mu;
  std::vector<std::string> dialled;
  vm::provision::Seams seams;
  seams.dial = [&](const base::Context& c, std::string_view, std::string_view address) {
    {
      std::lock_guard lock(mu);
      if (dialled.empty() || dialled.back() != address) dialled.emplace_back(address);
    }
    return web::DialTCP(c, address, std::chrono::seconds(20));
  };
  const vm::provision::Guest guest{.ssh_config = Path("ssh.config"), .alias = "vuvu-provision"};
  EXPECT_EQ(Guest("hostname"), "tolv-provision");
  EXPECT_EQ(Guest("curl -s --max-time 10 -o /dev/null http://deb.debian.org/ && echo reached || echo cut-off"),
            "cut-off")
      << "the guest's own network must not reach the mirror";

  RunLog setup_log(Path("setup.log"));
  vm::provision::Options opts{.config_path = config, .workdir = "/nonexistent/env",
                              .out = [&](std::string_view t) { setup_log.Add(t); }};
  auto t0 = Clock::now();
  base::Error setup = vm::provision::Run(base::Context::Background(), vm::provision::Kind::kSetup,
                                         guest, opts, seams);
  const auto setup_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
  std::cerr << "provision real guest: setup " << (setup ? "failed" : "done") << " in " << setup_s
            << " s under " << accel_ << "\n";
  RecordProperty("setup_seconds", static_cast<int>(setup_s));
  ASSERT_FALSE(setup) << setup.message() << "\n" << Tail(setup_log.Text());
  EXPECT_NE(setup_log.Text().find("The environment directory /nonexistent/env is not in the guest; "
                                  "working in /home/robin07."),
            std::string::npos);
  EXPECT_EQ(Guest("id -un; echo $HOME", "", work), "robin07\n/home/robin07");
  EXPECT_EQ(Guest("getent passwd sage12 | cut -d: -f6"), "/home/sage12");
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/Xtigervnc", "/usr/bin/openbox", "/usr/bin/node"}) {
    EXPECT_EQ(Guest(std::string("test -x ") + tool + " && echo yes"), "yes") << tool;
  }
  {
    std::lock_guard lock(mu);
    bool mirror = false;
    for (const auto& d : dialled) mirror = mirror || d.starts_with("deb.debian.org:");
    EXPECT_TRUE(mirror) << "the packages came through the install proxy";
  }

  RunLog start_log(Path("start.log"));
  opts.out = [&](std::string_view t) { start_log.Add(t); };
  t0 = Clock::now();
  base::Error start = vm::provision::Run(base::Context::Background(), vm::provision::Kind::kStart,
                                         guest, opts, seams);
  const auto start_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
  std::cerr << "provision real guest: start " << (start ? "failed" : "done") << " in " << start_s
            << " s under " << accel_ << "\n";
  RecordProperty("start_seconds", static_cast<int>(start_s));
  ASSERT_FALSE(start) << start.message() << "\n" << Tail(start_log.Text());
  EXPECT_NE(start_log.Text().find("Services ready."), std::string::npos) << Tail(start_log.Text());
  auto manifest = guest::components::ReadManifest(Guest("cat /etc/workbench/components.json"), false);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->revision, guest::components::CurrentRevision());
  EXPECT_EQ(Guest("test -e /etc/workbench/components.updating && echo marker || echo none"), "none");
  EXPECT_EQ(start_log.Text().find("The components are in place"), std::string::npos)
      << "the first start applies the components in full";

  // A second start with nothing changed takes the quick way and still
  // brings the browser services up; one in another working directory
  // applies the components in full again.
  for (const bool changed : {false, true}) {
    if (changed) opts.workdir = "/nonexistent/other";
    RunLog again_log(Path(changed ? "start-changed.log" : "start-again.log"));
    opts.out = [&](std::string_view t) { again_log.Add(t); };
    t0 = Clock::now();
    base::Error again = vm::provision::Run(base::Context::Background(), vm::provision::Kind::kStart,
                                           guest, opts, seams);
    const auto again_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
    std::cerr << "provision real guest: " << (changed ? "changed" : "unchanged") << " start "
              << (again ? "failed" : "done") << " in " << again_s << " s\n";
    ASSERT_FALSE(again) << again.message() << "\n" << Tail(again_log.Text());
    EXPECT_EQ(again_log.Text().find("The components are in place") != std::string::npos, !changed)
        << Tail(again_log.Text());
    EXPECT_NE(again_log.Text().find("Services ready."), std::string::npos) << Tail(again_log.Text());
    EXPECT_EQ(Guest("systemctl is-active browser-session.service code-editor.socket"), "active\nactive");
    EXPECT_EQ(Guest("test -e /etc/workbench/components.updating && echo marker || echo none"), "none");
  }
  // The profile's display and audio identity in the guest's services.
  const std::string size = std::to_string(profile->options().display_width) + "x" +
                           std::to_string(profile->options().display_height);
  EXPECT_NE(Guest("cat /etc/systemd/system/browser-display.service").find("-geometry " + size),
            std::string::npos);
  EXPECT_NE(Guest("cat /etc/workbench/audio.pa").find("sink_name=" + profile->options().audio_name),
            std::string::npos);
  EXPECT_EQ(Guest("stat -c %U /etc/workbench/browser-control.json; stat -c %G /etc/workbench/browser-control.json"),
            "root\nsage12");

  // The account launcher, with a stand-in CLI in the work user's own
  // folder.
  Guest("mkdir -p ~/.local/bin && cat >~/.local/bin/claude && chmod 0755 ~/.local/bin/claude",
        "#!/bin/sh\necho \"cli $* config=${CLAUDE_CONFIG_DIR-unset}\"\n", work);
  EXPECT_EQ(Guest("/usr/local/libexec/claude-account statusline default </dev/null", "", work), "未登录");
  EXPECT_EQ(Guest("ACCOUNT_SUBJECT=" + std::string(64, 'a') +
                  " /usr/local/libexec/claude-account run default 2>&1; echo rc=$?", "", work),
            "此项目未使用所选 Claude 订阅。请检查项目配置和账号登录状态。\nrc=1");
  EXPECT_EQ(Guest("/usr/local/libexec/claude-account login default 2>&1", "", work),
            "cli /login config=unset");
}

TEST_F(ProvisionRealGuest, ScriptsRunAsTheProfilesWorkAccount) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string config = WriteConfig();
  auto profile = guest::guestprofile::Create(Path("cfg"), {.hostname = "dev-box", .username = "robin07",
                                                    .browser_username = "sage12"});
  ASSERT_TRUE(profile) << profile.error().message();
  const vm::provision::Guest guest{.ssh_config = Path("ssh.config"), .alias = "vuvu-provision"};
  vm::provision::Seams seams;
  seams.dial = [](const base::Context& c, std::string_view, std::string_view address) {
    return web::DialTCP(c, address, std::chrono::seconds(20));
  };
  RunLog log(Path("account.log"));
  vm::provision::Options opts{.config_path = config, .workdir = "",
                              .out = [&](std::string_view t) { log.Add(t); }};
  network::netconfig::Config loaded = network::egress::testing::ConfigFor("socks5://tolv:secret@127.0.0.1:9");
  // Made by the base image's login, as setup's first step does.
  base::Error err = vm::provision::RunScript(base::Context::Background(), guest, opts, loaded,
                                             vm::provision::WorkAccountStep(&*profile), "准备 Linux 环境",
                                             seams);
  ASSERT_FALSE(err) << err.message() << "\n" << log.Text();
  // Then every script logs in as it, through the same pinned key.
  err = vm::provision::RunScript(base::Context::Background(), guest, opts, loaded,
                                 "echo \"user=$(id -un) home=$HOME\"\nsudo -n true && echo sudo-ok\n",
                                 "启动环境", seams, "robin07");
  ASSERT_FALSE(err) << err.message() << "\n" << log.Text() << "\n"
                    << Guest("sudo -n journalctl -u ssh --no-pager -n 15 2>&1");
  EXPECT_NE(log.Text().find("user=robin07 home=/home/robin07\n"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("sudo-ok\n"), std::string::npos) << log.Text();
  // The base image's login still works.
  EXPECT_EQ(Guest("id -un"), "tolv");
}

// The connection step in the real guest, through the guest link's own SSH
// process: the login's user manager is kept, the SSH session shows no
// message of the day, sshd lets many connections wait for their login, and
// a second run finds everything in place and runs no program.
TEST_F(ProvisionRealGuest, TheConnectionStepMakesEveryLaterConnectionCheaper) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string config = WriteConfig();
  const vm::provision::Guest guest{.ssh_config = Path("ssh.config"), .alias = "vuvu-provision"};
  vm::provision::Seams seams;
  seams.dial = [](const base::Context& c, std::string_view, std::string_view address) {
    return web::DialTCP(c, address, std::chrono::seconds(20));
  };
  network::netconfig::Config loaded = network::egress::testing::ConfigFor("socks5://tolv:secret@127.0.0.1:9");
  for (int round = 0; round < 2; ++round) {
    RunLog log(Path("connections-" + std::to_string(round) + ".log"));
    vm::provision::Options opts{.config_path = config, .workdir = "",
                                .out = [&](std::string_view t) { log.Add(t); }};
    // The second run traces its commands: none of them may start a program.
    const std::string script = (round == 0 ? "" : "set -x\n") + vm::provision::ConnectionStep() +
                               "set +x\necho connection-step-done\n";
    base::Error err = vm::provision::RunScript(base::Context::Background(), guest, opts, loaded, script,
                                               "启动环境", seams);
    ASSERT_FALSE(err) << err.message() << "\n" << log.Text();
    EXPECT_NE(log.Text().find("connection-step-done"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("SSH sessions:"), std::string::npos) << log.Text();
    if (round == 1) {
      for (const char* program : {"+ sudo ", "+ systemd-detect-virt", "+ id ", "+ systemctl "}) {
        EXPECT_EQ(log.Text().find(program), std::string::npos) << program << "\n" << log.Text();
      }
    }
  }
  EXPECT_EQ(Guest("loginctl show-user tolv -p Linger"), "Linger=yes");
  EXPECT_EQ(Guest("grep -cE '^[[:space:]]*session[[:space:]]+optional[[:space:]]+pam_(motd|mail)' "
                  "/etc/pam.d/sshd; grep -cE '^#session[[:space:]]+optional[[:space:]]+pam_(motd|mail)' /etc/pam.d/sshd"),
            "0\n3");
  EXPECT_EQ(Guest("sudo -n sshd -t && echo accepted"), "accepted");
  EXPECT_EQ(Guest("systemctl is-active ssh.service"), "active");
  // sshd lets many connections wait for their login, and the running one
  // was told so.
  EXPECT_EQ(Guest("sudo -n sshd -T | grep -i '^maxstartups '"), "maxstartups 100:30:200");
  EXPECT_EQ(Guest("sudo -n journalctl -q -u ssh --no-pager | grep -q 'Received SIGHUP' && echo reloaded"),
            "reloaded");
  // A terminal's login (a pseudo-terminal) shows no message of the day.
  auto tty = RunFor({"ssh", "-F", Path("ssh.config"), "-o", "LogLevel=ERROR", "-tt", "vuvu-provision",
                     "echo tty-ok"},
                    std::chrono::seconds(300));
  ASSERT_TRUE(tty) << tty.error().message();
  EXPECT_NE(tty->out.find("tty-ok"), std::string::npos) << tty->out;
  EXPECT_EQ(tty->out.find("ABSOLUTELY NO WARRANTY"), std::string::npos) << tty->out;
}

}  // namespace
}  // namespace tolv::provision_real_guest
