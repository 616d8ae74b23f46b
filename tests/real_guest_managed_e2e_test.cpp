// A managed host's guest on the real Debian guest of
// scripts/build-guest-image, through the real `tolv` environment commands
// (the words `tolv serve` runs): setup and vm-start make the guest
// profile's work user and the control account tolv-ctl; the instance's
// ssh.config logs in as tolv-ctl, which alone has sudo and may log in; the
// work user's work runs through sudo as that user, and the environment
// folder's share shows its files as the work user's. A stop and a second
// start keep it so, and `tolv serve`'s start attaches to the guest through
// that login and its stop takes the guest down. It pays for a cold setup of
// its own guest (it runs where the suite runs, see
// tests/support/real-guest-capacity;
// TOLV_REAL_GUEST_MANAGED_DIR keeps its folder for a warm run).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/guest/environment/attach.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/foundation/json/nlohmann.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/guest_image.h"
#include "tests/fixtures/real_guest.h"
#include "tests/fixtures/serve_harness.h"
#include "tests/fixtures/service_jobs.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using realguest::Ran;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

class RealGuestManagedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = realguest::CapacityProblem(testing::SourceDir()); !why.empty())
      GTEST_SKIP() << why;
    auto image = testing::GuestImagePath(true);
    if (!image) image = testing::GuestImagePath();
    if (!image) image = realguest::CachedImage();
    if (!image) GTEST_SKIP() << "no guest image in " << realguest::ImageCacheDir();
    for (const char* tool : {"qemu-system-x86_64", "qemu-img", "ssh", "ssh-keygen"}) {
      if (!proc::LookPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    }
    if (const char* dir = ::getenv("TOLV_REAL_GUEST_MANAGED_DIR"); dir && *dir) {
      root_ = dir;
      keep_ = true;
      std::filesystem::create_directories(root_);
    } else {
      char tmpl[] = "/tmp/tolv-rgm-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      root_ = tmpl;
      keep_ = ::getenv("TOLV_KEEP_REAL_GUEST") != nullptr;
    }
    config_dir_ = root_ + "/cfg";
    config_path_ = config_dir_ + "/config.json";
    if (!std::filesystem::exists(config_path_)) {
      ASSERT_FALSE(realguest::PrepareConfigDir(config_dir_, relay_.URL()));
      // The managed host's configuration: its egress is the relay.
      nlohmann::json config = nlohmann::json::parse(realguest::ReadText(config_path_));
      config["managed_host"] = true;
      ASSERT_FALSE(platform::WritePrivateFile(config_path_, config.dump(2)));
      ASSERT_FALSE(realguest::BindImage(config_dir_, *image));
      auto profile = guest::guestprofile::Create(
          config_dir_, {.hostname = "ops-box", .username = "robin07", .browser_username = "sage12"});
      ASSERT_TRUE(profile) << profile.error().message();
    }
    instance_name_ = guest::environment::InstanceName(config_dir_, guest::environment::EnvironmentDir(config_dir_));
    instance_ = config_dir_ + "/state/vuvu/" + instance_name_;
  }
  void TearDown() override {
    if (root_.empty()) return;
    if (!instance_.empty()) {
      (void)Tolv({"stop", "--keep-proxy"}, 600s);
      for (int pid : realguest::Keepers(instance_)) ::kill(pid, SIGKILL);
      for (int pid : realguest::Qemus(instance_name_)) ::kill(pid, SIGKILL);
    }
    if (!keep_) (void)platform::RemoveAllWritable(root_);
  }

  Ran Tolv(const std::vector<std::string>& words, std::chrono::seconds limit) {
    return realguest::RunTolv(TOLV_PATH, config_path_, words, {}, limit);
  }
  Ran InGuest(const std::string& command) {
    return realguest::GuestSSH(instance_, "vuvu-" + instance_name_, command, 120s);
  }
  // A command's trimmed output, the test failing when it did not succeed.
  std::string Out(const std::string& command) {
    Ran r = InGuest(command);
    EXPECT_EQ(r.code, 0) << command << ": " << r.out;
    return Trim(r.out);
  }

  // What a managed host's guest is after every start.
  void ExpectTheControlAccountAndAPlainWorkUser() {
    EXPECT_EQ(Out("id -un; id -u; id -g; echo \"$HOME\""), "tolv-ctl\n1099\n1099\n/home/tolv-ctl");
    EXPECT_EQ(Out("getent passwd tolv-ctl | cut -d: -f3,4,6,7; stat -c '%a %U' /home/tolv-ctl"),
              "1099:1099:/home/tolv-ctl:/bin/sh\n700 tolv-ctl");
    EXPECT_EQ(Out("sudo -n id -un"), "root");
    EXPECT_EQ(Out("sudo -n cat /etc/sudoers.d/tolv-ctl; stat -c %a /etc/sudoers.d/tolv-ctl; "
                  "sudo -n test -e /etc/sudoers.d/tolv || echo no-work-grant"),
              "tolv-ctl ALL=(ALL:ALL) NOPASSWD: ALL\n440\nno-work-grant");
    EXPECT_EQ(Out("grep '^AllowUsers' /etc/ssh/sshd_config.d/10-tolv.conf"), "AllowUsers tolv-ctl");
    // The work user: the profile's, with its home, no privilege left.
    EXPECT_EQ(Out("sudo -n -u robin07 -H -- sh -c 'id -un; id -u; echo \"$HOME\"'"), "robin07\n1000\n/home/robin07");
    EXPECT_EQ(Out("sudo -n -u robin07 -H -- sh -c 'sudo -n true 2>/dev/null && echo admin || echo plain'"), "plain");
    EXPECT_EQ(Out("id -nG robin07 | tr ' ' '\\n' | grep -x -e sudo -e wheel -e adm || echo none"), "none");
    EXPECT_EQ(Out("sudo -n passwd -S robin07 | cut -d' ' -f2; sudo -n passwd -S root | cut -d' ' -f2"), "L\nL");
    EXPECT_EQ(Out("getent passwd tolv || echo no-tolv"), "no-tolv");
    // The host side names the control account.
    const std::string config = realguest::ReadText(instance_ + "/ssh.config");
    EXPECT_NE(config.find("User tolv-ctl\n"), std::string::npos) << config;
    EXPECT_EQ(Trim(realguest::ReadText(instance_ + "/guest-login")), "tolv-ctl");
    // The work user cannot log in over SSH.
    Ran as_work = realguest::GuestSSH(instance_, "robin07@vuvu-" + instance_name_, "true", 60s);
    EXPECT_NE(as_work.code, 0) << as_work.out;
    // The environment folder's share shows its files as the work user's.
    const std::string mounts = Out("findmnt -rn -t fuse.sshfs -o TARGET");
    ASSERT_FALSE(mounts.empty()) << "the environment folder is shared";
    const std::string target = mounts.substr(0, mounts.find('\n'));
    EXPECT_EQ(Out("stat -c %U " + base::ShellQuote(target)), "robin07");
    // The start script's components are in place.
    EXPECT_EQ(Out("sudo -n test -s /etc/workbench/components.json && echo there"), "there");
  }

  realguest::SocksRelay relay_;
  std::string root_, config_dir_, config_path_, instance_name_, instance_;
  bool keep_ = false;
};

TEST_F(RealGuestManagedHostTest, TheGuestLogsInAsTheControlAccountAndTheWorkUserKeepsNoPrivilege) {
  if (!guest::environment::VuvuInstanceReady(instance_)) {
    Ran setup = Tolv({"setup"}, 75min);
    ASSERT_EQ(setup.code, 0) << setup.out;
  }
  Ran start = Tolv({"vm-start"}, 30min);
  ASSERT_EQ(start.code, 0) << start.out << "\nkeeper.log:\n" << realguest::ReadText(instance_ + "/keeper.log");
  EXPECT_NE(start.out.find("Linux 环境的控制账户：tolv-ctl（工作账户 robin07）"), std::string::npos) << start.out;
  ExpectTheControlAccountAndAPlainWorkUser();

  // A stop and a second start: the guest boots with the control account's
  // login and is put in the same state again.
  Ran stop = Tolv({"stop", "--keep-proxy"}, 600s);
  ASSERT_EQ(stop.code, 0) << stop.out;
  EXPECT_FALSE(realguest::RecordLive(instance_));
  start = Tolv({"vm-start"}, 30min);
  ASSERT_EQ(start.code, 0) << start.out << "\nkeeper.log:\n" << realguest::ReadText(instance_ + "/keeper.log");
  ExpectTheControlAccountAndAPlainWorkUser();
  stop = Tolv({"stop", "--keep-proxy"}, 600s);
  ASSERT_EQ(stop.code, 0) << stop.out;

  // The service on this configuration: its start attaches to the guest
  // through the control account's login, and its stop takes it down.
  ASSERT_FALSE(platform::WritePrivateFile(config_dir_ + "/workbench.json",
                                          R"({"auto_timezone":false,"auto_language":false})"));
  e2e::ServeHarness serve(TOLV_PATH);
  ASSERT_EQ(serve.PrepareIn(root_), "");
  ASSERT_EQ(serve.Start({"serve"}), "");
  const std::string cookie = serve.SessionCookie();
  ASSERT_NE(cookie, "");
  auto made = serve.PostJSON("/api/account/create",
                             R"({"username":"tester","password":"managed host 8","confirm_password":"managed host 8"})",
                             cookie);
  // A managed host's service makes its local account at its first start:
  // the page's session then needs none of its own.
  ASSERT_TRUE(made) << "no answer";
  if (made->status != 200) {
    EXPECT_TRUE(platform::testing::Exists(config_dir_ + "/account.json")) << made->status << " " << made->body;
  }
  nlohmann::json job = e2e::PostAndFinish(serve, cookie, "/api/start", nlohmann::json::object(), 30min);
  // The network check is not this test's: a start whose check failed has
  // still attached.
  EXPECT_TRUE(job.value("error", "").empty() || job.value("network_check_failed", false)) << job.dump();
  nlohmann::json status = e2e::StatusOf(serve, cookie);
  EXPECT_EQ(status.value("ready", false), true) << status.dump() << "\n" << serve.OutputLines(60);
  EXPECT_EQ(status.value("vm_running", false), true) << status.dump();
  EXPECT_EQ(Out("id -un"), "tolv-ctl");
  job = e2e::PostAndFinish(serve, cookie, "/api/stop", nlohmann::json::object(), 10min);
  EXPECT_EQ(job.value("error", ""), "") << job.dump();
  EXPECT_FALSE(realguest::RecordLive(instance_));
  serve.Stop();
}

}  // namespace
}  // namespace tolv
