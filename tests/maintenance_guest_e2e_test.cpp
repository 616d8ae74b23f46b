// Maintenance runs into the stand-in guest through a real `ssh -R`: the
// guest's downloads go through the install proxy on this machine, whose fake
// egress maps the test's software sources to local HTTP and HTTPS servers.
// The script runs under the stand-in's systemd-run as the work account.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/guestlink/link.h"
#include "internal/maintenance/maintenance.h"
#include "internal/proc/proc.h"
#include "internal/web/dialer.h"
#include "internal/web/test_certs.h"
#include "internal/web/test_server.h"
#include "internal/web/test_tls.h"
#include "tests/fixtures/guest_place.h"
#include "tests/fixtures/standin_suite.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;

class MaintenanceGuestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    guest_.Up(TOLV_STANDIN_GUEST_PATH, "tolv-maint-e2e");
    if (!guest_.error().empty()) return;
    // The work account runs its privileged steps through sudo, as in the
    // base image.
    auto rule = guest_.Run(
        "printf 'tolv ALL=(ALL:ALL) NOPASSWD: ALL\\n' > /etc/sudoers.d/maintenance-test"
        " && chmod 0440 /etc/sudoers.d/maintenance-test && echo ok");
    if (rule.out != "ok\n") sudo_error_ = "cannot give the work account its sudo rule: " + rule.err;
  }
  static void TearDownTestSuite() { guest_.Down(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_EQ(guest_.error(), "");
    ASSERT_EQ(sudo_error_, "");
    // The work account passes through the test folder into its workspace.
    ::chmod(guest_.root().c_str(), 0711);
    workspace_ = guest_.root() + "/workspace";
    ::mkdir(workspace_.c_str(), 0777);
    ::chmod(workspace_.c_str(), 0777);
    place_ = std::make_unique<e2e::FixedGuestPlace>(guest_.instance(), "vuvu-standin");
    link_ = std::make_unique<guestlink::Link>(*place_, "");
    auto ca = web::testing::MakeCA("maintenance CA");
    ASSERT_TRUE(ca);
    auto leaf = web::testing::MakeServerCert(*ca, "secure.example", "DNS:secure.example");
    ASSERT_TRUE(leaf);
    https_ = std::make_unique<web::testing::TLSTestServer>(
        web::TLSServerConfig{leaf->cert_pem, leaf->key_pem});
  }

  maintenance::GuestAccess Guest() {
    maintenance::GuestAccess g;
    guestlink::Link* link = link_.get();
    g.ssh_command = [link](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      return link->SSH(true, args);
    };
    g.ssh_target = [] { return base::Result<std::string>(std::string("vuvu-standin")); };
    g.run = [link](const base::Context& ctx, const std::string& script) {
      return link->Run(ctx, script);
    };
    g.workspace = workspace_;
    return g;
  }

  maintenance::RunOptions Options() {
    maintenance::RunOptions o;
    o.tables = {{"plain.example"}, {}};
    o.extra_https_hosts = {"secure.example"};
    o.dial = [this](const base::Context& ctx, std::string_view,
                    std::string_view address) -> base::Result<std::unique_ptr<web::Conn>> {
      if (address == "plain.example:80")
        return web::DialTCP(ctx, "127.0.0.1:" + std::to_string(http_.port()), 5s);
      if (address == "secure.example:443")
        return web::DialTCP(ctx, "127.0.0.1:" + std::to_string(https_->port()), 5s);
      return base::Fail(std::string("no route to ") + std::string(address));
    };
    o.output = [this](std::string_view d) {
      std::lock_guard lock(mu_);
      output_ += d;
    };
    o.status = [this](std::string_view d) {
      std::lock_guard lock(mu_);
      status_ += d;
    };
    return o;
  }

  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  std::string Status() {
    std::lock_guard lock(mu_);
    return status_;
  }

  static e2e::SharedStandinGuest guest_;
  static std::string sudo_error_;
  std::string workspace_;
  std::unique_ptr<e2e::FixedGuestPlace> place_;
  std::unique_ptr<guestlink::Link> link_;
  web::testing::TestServer http_{[](web::ResponseWriter& w, web::Request&) {
    (void)w.Write("plain file");
  }};
  std::unique_ptr<web::testing::TLSTestServer> https_;
  std::mutex mu_;
  std::string output_, status_;
};

e2e::SharedStandinGuest MaintenanceGuestTest::guest_;
std::string MaintenanceGuestTest::sudo_error_;

TEST_F(MaintenanceGuestTest, DownloadsPassTheProxyAsTheWorkAccount) {
  const std::string script =
      "echo \"user=$(id -un) home=$HOME pwd=$PWD\"\n"
      "test -e /run/standin/units/maintenance-operation.pgid && echo unit=maintenance-operation\n"
      "echo \"plain=$(curl -fsS http://plain.example/file)\"\n"
      "echo \"secure=$(curl -fsSk https://secure.example/file)\"\n"
      "env | grep -c -i '^all_proxy=' || true\n";
  auto err = maintenance::runMaintenanceScript(base::Context::Background(), script, Options(), Guest());
  ASSERT_FALSE(err) << err.message() << "\n" << Output() << Status();
  const std::string out = Output();
  EXPECT_NE(out.find("user=tolv home=/home/tolv pwd=" + workspace_ + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("unit=maintenance-operation\n"), std::string::npos) << out;
  EXPECT_NE(out.find("plain=plain file\n"), std::string::npos) << out;
  EXPECT_NE(out.find("secure=secure\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n0\n"), std::string::npos) << "ALL_PROXY is removed: " << out;
  EXPECT_EQ(Status().find("安装代理已拒绝"), std::string::npos);
}

TEST_F(MaintenanceGuestTest, RefusedSourceIsNamed) {
  const std::string script = "curl -fsS http://refused.example/file\n";
  for (const std::string plugin : {std::string(), std::string("codex")}) {
    auto o = Options();
    o.plugin_name = plugin;
    {
      std::lock_guard lock(mu_);
      status_.clear();
    }
    auto err = maintenance::runMaintenanceScript(base::Context::Background(), script, o, Guest());
    ASSERT_TRUE(err);
    EXPECT_NE(Status().find("安装代理已拒绝未放行的下载源：refused.example:80\n"), std::string::npos)
        << Status();
    if (plugin.empty()) {
      EXPECT_TRUE(err.message().starts_with("安装或更新环境软件失败：安装代理已拦截未放行的下载源。安装代理已拒绝访问 refused.example:80（"))
          << err.message();
    } else {
      EXPECT_NE(err.message().find("插件 codex 的当前版本"), std::string::npos) << err.message();
    }
  }
  // Refused, but the output names no refusal: the ordinary failure.
  auto err = maintenance::runMaintenanceScript(
      base::Context::Background(), "curl -s -o /dev/null http://refused.example/file; exit 3\n",
      Options(), Guest());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("安装代理"), std::string::npos) << err.message();
  EXPECT_TRUE(err.message().starts_with("安装或更新环境软件失败：")) << err.message();
}

TEST_F(MaintenanceGuestTest, CancelStopsTheUnitAndASecondRunCannotForward) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error first;
  std::thread run([&, c = ctx] {
    first = maintenance::runMaintenanceScript(
        c, "echo $$ > \"$PWD/unit.pid\"\necho started\nexec sleep 60\n", Options(), Guest());
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Output().find("started") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  if (Output().find("started") == std::string::npos) {
    cancel();
    run.join();
    FAIL() << "the first run did not start: " << first.message();
  }

  // The forward on guest port 18961 is held: another run fails at SSH.
  auto second = maintenance::runMaintenanceScript(base::Context::Background(), "echo never\n",
                                                  Options(), Guest());
  EXPECT_TRUE(second);
  EXPECT_EQ(Output().find("never"), std::string::npos);

  cancel();
  run.join();
  EXPECT_TRUE(base::Is(first, base::ErrCanceled())) << first.message();
  // The unit's process group is gone, and so is its record (the stand-in's
  // systemd-run notices its command's end right after the stop).
  std::string state;
  for (int i = 0; i < 50; ++i) {
    auto probe = link_->Run(base::Context::Background(),
                            "kill -0 \"$(cat " + workspace_ + "/unit.pid)\" 2>/dev/null && echo alive || "
                            "echo gone; ls /run/standin/units 2>/dev/null | wc -l");
    ASSERT_TRUE(probe) << probe.error().message();
    state = *probe;
    if (state == "gone\n0\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(state, "gone\n0\n");
}

}  // namespace
}  // namespace tolv
