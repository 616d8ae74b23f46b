// The real guest through the real `tolv serve`: the shared guest of the
// real-guest program (tests/fixtures/real_guest_service.h) is started as a
// person starts it, and these tests check what that start left, a shell
// terminal over it, and its lifecycle through the service's routes (a stop
// and a warm start, a killed keeper, a host key the guest changed). A test
// that changes the guest's lifecycle brings it back with EnsureReady() at
// its end, so the tests run in any order. Waits are for events (a process
// ending, a status changing, a command answering) with generous bounds.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/drivers/imgutil/imgutil.h"
#include "internal/foundation/web/test_client.h"
#include "tests/fixtures/guest_image.h"
#include "tests/fixtures/real_guest.h"
#include "tests/fixtures/real_guest_service.h"
#include "tests/fixtures/websocket_frames.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using realguest::Ran;
using realguest::ServiceGuest;
using realguest::SharedGuestTest;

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

// The tolv the no-QEMU test runs: the build's, or TOLV_REAL_GUEST_TOLV
// (another build of it).
const char* TolvProgram() {
  const char* other = ::getenv("TOLV_REAL_GUEST_TOLV");
  return other && *other ? other : TOLV_PATH;
}

class RealGuestLifecycleTest : public SharedGuestTest {
 protected:
  // Whatever a test did to the guest (and wherever it stopped, a failed
  // assertion included), the next test and the later suites find it
  // running and ready.
  void TearDown() override {
    if (g_) g_->EnsureReady();
  }

  // The type and key of the first public key line in text, without its
  // comment: "ssh-ed25519 AAAA...".
  static std::string PublicKey(const std::string& text) {
    const size_t at = text.find("ssh-ed25519 ");
    if (at == std::string::npos) return "";
    const size_t key = at + std::string_view("ssh-ed25519 ").size();
    size_t end = key;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    return end > key ? text.substr(at, end - at) : "";
  }

  std::string File(const std::string& name) const { return g_->instance_dir() + "/" + name; }

  // The instance runs: one keeper, one QEMU, a live record, the service
  // ready, the guest answers over the pinned ssh.config.
  void ExpectRunning() {
    EXPECT_TRUE(realguest::RecordLive(g_->instance_dir()));
    EXPECT_EQ(realguest::Keepers(g_->instance_dir()).size(), 1u);
    EXPECT_EQ(realguest::Qemus(g_->instance_name()).size(), 1u);
    json s = g_->Status();
    EXPECT_TRUE(s.value("vm_running", false)) << s.dump();
    EXPECT_TRUE(s.value("ready", false)) << s.dump();
    Ran host = g_->InGuest("echo alive");
    EXPECT_EQ(host.code, 0) << host.out;
    EXPECT_EQ(std::string(base::TrimSpace(host.out)), "alive");
  }

  // Nothing of the instance runs any more, and the service says so.
  void ExpectStopped() {
    EXPECT_TRUE(RealGuestEventually([&] { return realguest::Keepers(g_->instance_dir()).empty(); }, 60s));
    EXPECT_TRUE(RealGuestEventually([&] { return realguest::Qemus(g_->instance_name()).empty(); }, 60s));
    EXPECT_FALSE(realguest::RecordLive(g_->instance_dir()));
  }

};

TEST_F(RealGuestLifecycleTest, TheStartShowsItsStepsAndLeavesAReadyPinnedGuest) {
  const realguest::StartRecord& start = g_->first_start();
  EXPECT_TRUE(start.ended) << start.job.dump();
  // It ends successfully: its network check passed (the exit services are
  // the shared guest's own, reached through the proxy core), so the gate
  // is open for the guest.
  EXPECT_FALSE(start.job.value("network_check_failed", false)) << start.job.dump();
  EXPECT_EQ(start.job.value("error", ""), "") << start.job.dump();
  EXPECT_NE(start.job.value("message", ""), "环境已启动，联网检查未通过") << start.job.dump();
  // The steps in their order; the first preparation only when this run set
  // the environment up (a kept folder starts warm).
  std::vector<std::string> want = {"正在验证代理出口…"};
  if (g_->first_start_was_cold()) want.push_back("首次准备 Linux 环境与开发工具，可能需要数分钟…");
  want.push_back("正在启动本机环境与共享文件…");
  size_t at = 0;
  for (const std::string& m : start.messages) {
    if (at < want.size() && m == want[at]) ++at;
  }
  std::string seen;
  for (const std::string& m : start.messages) seen += m + "\n";
  EXPECT_EQ(at, want.size()) << "the start's messages:\n" << seen;
  if (!::getenv("TOLV_REAL_GUEST_DIR")) {
    EXPECT_TRUE(g_->first_start_was_cold()) << seen;
  }

  ExpectRunning();
  for (const char* f : {"vuvu.yaml", "tolv-running.json", "ssh.config", "known_hosts", "tolv-gate.json"}) {
    EXPECT_FALSE(realguest::ReadText(File(f)).empty()) << f;
  }
  struct stat gate {};
  ASSERT_EQ(::stat(File("tolv-gate.json").c_str(), &gate), 0);
  EXPECT_EQ(gate.st_mode & 0777, 0600u);
  const std::string config = realguest::ReadText(File("ssh.config"));
  EXPECT_NE(config.find("Host " + g_->alias() + "\n"), std::string::npos) << config;
  EXPECT_NE(config.find("StrictHostKeyChecking yes"), std::string::npos) << config;
  EXPECT_EQ(config.find("StrictHostKeyChecking no"), std::string::npos) << config;
  EXPECT_NE(config.find("UserKnownHostsFile " + File("known_hosts")), std::string::npos) << config;
  // known_hosts pins exactly the host key made at setup.
  const std::string pub = realguest::ReadText(File("host_ed25519.pub"));
  ASSERT_FALSE(pub.empty());
  const std::string key = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
  EXPECT_NE(realguest::ReadText(File("known_hosts")).find(key), std::string::npos);
  // The work user ssh.config names is the one the guest logs in as.
  Ran who = g_->InGuest("id -un");
  EXPECT_EQ(who.code, 0) << who.out;
  EXPECT_NE(config.find("User " + std::string(base::TrimSpace(who.out)) + "\n"), std::string::npos) << config;
}

// What setup made for the instance: its keys, seed and SSH files private,
// and its disk an overlay over the image, which stays as it was built.
TEST_F(RealGuestLifecycleTest, TheInstanceFilesArePrivateAndItsDiskOverlaysTheImage) {
  for (const char* f : {"cidata.iso", "host_ed25519", "user_ed25519", "ssh.config", "known_hosts"}) {
    struct stat st {};
    ASSERT_EQ(::stat(File(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  const std::string image = g_->image();
  ASSERT_FALSE(image.empty());
  auto info = vm::drivers::imgutil::GetInfo(base::Context::Background(), File("disk"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->backing_filename.value_or(""), image);
  EXPECT_NE(realguest::ReadText(File("vuvu.yaml")).find(image), std::string::npos);
}

// A shell terminal of the page: POST /api/terminals, then its stream
// over the WebSocket the page opens, typed into.
TEST_F(RealGuestLifecycleTest, AShellTerminalEchoesWhatIsTypedOverTheRealGuest) {
  web::testing::Reply r = g_->Post("/api/terminals", {{"kind", "shell"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = json::parse(r.body).value("id", "");
  ASSERT_FALSE(id.empty()) << r.body;
  web::testing::RawClient ws(g_->serve().control().port);
  auto head = ws.RoundTrip("GET /api/terminals/" + id + "/stream HTTP/1.1\r\nHost: " + g_->serve().host() +
                               "\r\nOrigin: " + g_->origin() + "\r\nCookie: " + g_->cookie() +
                               "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                               "Sec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                           true);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 101);
  ASSERT_TRUE(ws.Send(e2e::ClientFrame(0x2, "echo MARK-$((6*7)); hostname; tty\r")));
  std::string got;
  auto read_until = [&](const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (got.find(want) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      auto f = e2e::ReadFrame(ws);
      if (!f) return false;
      if (f->opcode == 0x2) got += f->payload;
      if (f->opcode == 0x8) return false;
    }
    return true;
  };
  EXPECT_TRUE(read_until("MARK-42")) << got;
  EXPECT_TRUE(read_until("/dev/pts/")) << got;
  // The terminal runs in the guest: the guest's host name, not this one's.
  Ran host = g_->InGuest("hostname");
  ASSERT_EQ(host.code, 0) << host.out;
  EXPECT_NE(got.find(std::string(base::TrimSpace(host.out))), std::string::npos) << got;
  ASSERT_TRUE(ws.Send(e2e::ClientFrame(0x2, "exit\r")));
  EXPECT_EQ(g_->Send("DELETE", "/api/terminals/" + id, "", {}).status, 200);
}

TEST_F(RealGuestLifecycleTest, StopPowersTheGuestOffAndAWarmStartComesBack) {
  ASSERT_EQ(realguest::Qemus(g_->instance_name()).size(), 1u);
  ASSERT_EQ(g_->Stop(), "");
  ExpectStopped();
  json s = g_->Status();
  EXPECT_FALSE(s.value("vm_running", true)) << s.dump();
  EXPECT_FALSE(s.value("ready", true)) << s.dump();
  EXPECT_FALSE(platform::testing::Exists(File("tolv-gate.json"))) << "the gate closes with the guest";
  EXPECT_NE(realguest::ReadText(File("keeper.log")).find("QEMU has exited"), std::string::npos)
      << "the guest powered off on the button: " << realguest::ReadText(File("keeper.log"));
  realguest::StartRecord again = g_->Start(20min);
  ASSERT_EQ(again.why, "");
  std::string seen;
  for (const std::string& m : again.messages) seen += m + "\n";
  EXPECT_EQ(seen.find("首次准备"), std::string::npos) << "a warm start sets nothing up:\n" << seen;
  EXPECT_NE(seen.find("正在验证代理出口…"), std::string::npos) << seen;
  EXPECT_FALSE(again.job.value("network_check_failed", false)) << again.job.dump();
  ExpectRunning();
  g_->EnsureReady();
}

TEST_F(RealGuestLifecycleTest, AKilledKeeperTakesQemuWithItAndTheNextStartWorks) {
  auto keepers = realguest::Keepers(g_->instance_dir());
  ASSERT_EQ(keepers.size(), 1u);
  ASSERT_EQ(realguest::Qemus(g_->instance_name()).size(), 1u);
  ASSERT_EQ(::kill(keepers[0], SIGKILL), 0);
  EXPECT_TRUE(RealGuestEventually([&] { return realguest::Qemus(g_->instance_name()).empty(); }, 60s))
      << "QEMU outlived its keeper";
  EXPECT_FALSE(realguest::RecordLive(g_->instance_dir())) << "a dead keeper's record is not live";
  EXPECT_TRUE(RealGuestEventually(
      [&] {
        json s = g_->Status();
        return s.is_object() && !s.value("vm_running", true);
      },
      60s))
      << g_->Status().dump();
  realguest::StartRecord again = g_->Start(20min);
  EXPECT_EQ(again.why, "");
  EXPECT_FALSE(again.job.value("network_check_failed", false)) << again.job.dump();
  ExpectRunning();
  g_->EnsureReady();
}

// A guest whose host key changed is never trusted: the pinned ssh and the
// service's attach both fail against it (a start first attaches to the
// running guest, and fails with the attach's own text), nothing connects,
// and a stop and a start bring the pinned guest back: the seed reader
// installs the pinned key again at boot.
TEST_F(RealGuestLifecycleTest, AChangedHostKeyFailsTheAttachAndAStopAndStartBringThePinnedGuestBack) {
  ASSERT_TRUE(realguest::RecordLive(g_->instance_dir()));
  // The key setup made, as known_hosts pins it ("ssh-ed25519 AAAA..."). The
  // file itself is written again at each start (its forward port), so the
  // pinned key is what must stay.
  const std::string pinned = PublicKey(realguest::ReadText(File("host_ed25519.pub")));
  ASSERT_FALSE(pinned.empty());
  ASSERT_NE(realguest::ReadText(File("known_hosts")).find(pinned), std::string::npos);
  Ran rewrite = g_->InGuest(
      "sudo -n rm -f /etc/ssh/ssh_host_ed25519_key /etc/ssh/ssh_host_ed25519_key.pub && "
      "sudo -n ssh-keygen -q -t ed25519 -N '' -f /etc/ssh/ssh_host_ed25519_key && "
      "cat /etc/ssh/ssh_host_ed25519_key.pub && "
      "(sudo -n systemctl reload ssh || sudo -n systemctl restart ssh) >/dev/null 2>&1");
  ASSERT_EQ(rewrite.code, 0) << rewrite.out;
  const std::string changed = PublicKey(rewrite.out);
  ASSERT_FALSE(changed.empty()) << rewrite.out;
  ASSERT_NE(changed, pinned);
  // Nothing of this computer ever trusts the changed key: known_hosts keeps
  // the pinned key and never names the new one.
  auto pin_holds = [&] {
    const std::string now = realguest::ReadText(File("known_hosts"));
    EXPECT_NE(now.find(pinned), std::string::npos) << now;
    EXPECT_EQ(now.find(changed), std::string::npos) << "the changed key was pinned: " << now;
  };
  // Once sshd answers with its new key, the pinned ssh refuses it; no
  // attempt ever succeeds.
  Ran refused;
  bool accepted = false;
  EXPECT_TRUE(RealGuestEventually(
      [&] {
        refused = g_->InGuest("true", std::nullopt, 30s);
        accepted = accepted || refused.code == 0;
        return refused.out.find("Host key verification failed") != std::string::npos ||
               refused.out.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos;
      },
      60s))
      << refused.out;
  EXPECT_FALSE(accepted) << "the guest's new key was accepted";
  // The service's attach to the running guest fails the start.
  realguest::StartRecord start = g_->Start(10min);
  EXPECT_NE(start.why, "");
  const std::string error = start.job.value("error", "");
  EXPECT_NE(error.find("连接环境控制通道失败"), std::string::npos) << start.job.dump();
  EXPECT_NE(error.find("environment.control.attach"), std::string::npos) << start.job.dump();
  json s = g_->Status();
  EXPECT_FALSE(s.value("ready", true)) << s.dump();
  // The pin never moved, and the changed key was never accepted.
  pin_holds();
  Ran still = g_->InGuest("true", std::nullopt, 30s);
  EXPECT_NE(still.code, 0) << "the guest's new key was accepted: " << still.out;
  // A stop and a start: the guest boots with the pinned key again.
  EXPECT_EQ(g_->Stop(), "");
  ExpectStopped();
  g_->EnsureReady();
  ExpectRunning();
  pin_holds();
  Ran key = g_->InGuest("cat /etc/ssh/ssh_host_ed25519_key.pub");
  EXPECT_EQ(PublicKey(key.out), pinned) << key.out;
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
  const std::string name = guest::environment::InstanceName(config_dir, guest::environment::EnvironmentDir(config_dir));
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
  Ran start = realguest::RunTolv(TolvProgram(), config_dir + "/config.json", {"vm-start"}, {"PATH=" + bin},
                                 std::chrono::seconds(120));
  EXPECT_EQ(start.code, 1) << start.out;
  EXPECT_NE(start.out.find("Error: QEMU 启动失败："), std::string::npos) << start.out;
  EXPECT_TRUE(RealGuestEventually([&] { return realguest::Keepers(instance).empty(); }, 30s));
  EXPECT_TRUE(realguest::Qemus(name).empty());
  EXPECT_FALSE(realguest::RecordLive(instance));
  EXPECT_FALSE(platform::testing::Exists(instance + "/tolv-running.json"));
  // Nothing runs, so a stop succeeds at once.
  Ran stop = realguest::RunTolv(TolvProgram(), config_dir + "/config.json", {"stop", "--keep-proxy"}, {"PATH=" + bin});
  EXPECT_EQ(stop.code, 0) << stop.out;
}

}  // namespace
}  // namespace tolv
