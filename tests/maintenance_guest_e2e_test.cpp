// Maintenance runs into the stand-in guest through a real `ssh -R`, as the
// service starts them: from a configuration directory whose config.json
// names the environment's SOCKS5 egress (a loopback stand-in that maps the
// test's software sources to local HTTP and HTTPS servers). The guest's
// downloads go through the install proxy on this machine, which dials them
// through that egress; the script runs under the stand-in's systemd-run as
// the work account, in the environment directory of the configuration.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/context.h"
#include "internal/guest/guestlink/link.h"
#include "internal/guest/maintenance/maintenance.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/web/test_certs.h"
#include "internal/foundation/web/test_server.h"
#include "internal/foundation/web/test_tls.h"
#include "tests/fixtures/guest_place.h"
#include "tests/fixtures/netfakes/netfakes.h"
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
    // The work account passes through the test folder into the environment
    // directory: for a configuration directory outside ~/.tolv, the folder
    // beside it with "-downloads" appended.
    ::chmod(guest_.root().c_str(), 0711);
    config_dir_ = guest_.root() + "/config";
    environment_dir_ = config_dir_ + "-downloads";
    ASSERT_FALSE(platform::EnsurePrivateDir(config_dir_));
    ::mkdir(environment_dir_.c_str(), 0777);
    ::chmod(environment_dir_.c_str(), 0777);
    place_ = std::make_unique<e2e::FixedGuestPlace>(guest_.instance(), "vuvu-standin");
    link_ = std::make_unique<guest::guestlink::Link>(*place_, "");
    auto ca = web::testing::MakeCA("maintenance CA");
    ASSERT_TRUE(ca);
    auto leaf = web::testing::MakeServerCert(*ca, "secure.example", "DNS:secure.example");
    ASSERT_TRUE(leaf);
    https_ = std::make_unique<web::testing::TLSTestServer>(
        web::TLSServerConfig{leaf->cert_pem, leaf->key_pem});
    netfakes::FakeProxy::Options egress;
    egress.kind = netfakes::FakeProxy::Kind::kSOCKS5;
    egress.port_map = {{80, http_.port()}, {443, https_->port()}};
    egress_ = std::make_unique<netfakes::FakeProxy>(egress);
    network::netconfig::Config config = network::netconfig::DefaultConfig();
    config.proxy_url = egress_->URL();
    config.proxy_revision = "r1";
    ASSERT_FALSE(records::WritePrivate(config_dir_ + "/config.json", config));
  }

  guest::maintenance::GuestAccess Guest() {
    guest::maintenance::GuestAccess g;
    guest::guestlink::Link* link = link_.get();
    g.ssh_command = [link](const std::vector<std::string>& args) -> base::Result<proc::Command> {
      return link->SSH(true, args);
    };
    g.ssh_target = [] { return base::Result<std::string>(std::string("vuvu-standin")); };
    g.run = [link](const base::Context& ctx, const std::string& script) {
      return link->Run(ctx, script);
    };
    return g;
  }

  guest::maintenance::RunOptions Options() {
    guest::maintenance::RunOptions o;
    o.tables = {{"plain.example"}, {}};
    o.extra_https_hosts = {"secure.example"};
    // The proxy store's answer: the configuration's proxy is the applied one.
    o.applied = [this](const std::string& dir, const std::string& url, const std::string& revision) {
      if (dir == config_dir_ && url == egress_->URL() && revision == "r1") return base::Error();
      return base::Error::New(std::string(network::netconfig::kProxyNotApplied));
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

  base::Error Run(const base::Context& ctx, const std::string& script,
                  const guest::maintenance::RunOptions& o) {
    return guest::maintenance::runInstallMaintenanceScript(ctx, config_dir_ + "/config.json", script, o,
                                                    Guest());
  }
  base::Error Run(const std::string& script) {
    return Run(base::Context::Background(), script, Options());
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
  std::string config_dir_, environment_dir_;
  std::unique_ptr<e2e::FixedGuestPlace> place_;
  std::unique_ptr<guest::guestlink::Link> link_;
  web::testing::TestServer http_{[](web::ResponseWriter& w, web::Request&) {
    (void)w.Write("plain file");
  }};
  std::unique_ptr<web::testing::TLSTestServer> https_;
  std::unique_ptr<netfakes::FakeProxy> egress_;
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
  auto err = Run(script);
  ASSERT_FALSE(err) << err.message() << "\n" << Output() << Status();
  const std::string out = Output();
  EXPECT_NE(out.find("user=tolv home=/home/tolv pwd=" + environment_dir_ + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("unit=maintenance-operation\n"), std::string::npos) << out;
  EXPECT_NE(out.find("plain=plain file\n"), std::string::npos) << out;
  EXPECT_NE(out.find("secure=secure\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n0\n"), std::string::npos) << "ALL_PROXY is removed: " << out;
  EXPECT_EQ(Status().find("安装代理已拒绝"), std::string::npos);
  // Both downloads left through the configuration's egress.
  std::vector<std::string> targets;
  for (const netfakes::ProxySeen& seen : egress_->seen()) targets.push_back(seen.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"plain.example:80", "secure.example:443"}));
}

// Without the applied managed proxy nothing reaches the guest or the egress.
TEST_F(MaintenanceGuestTest, ARunNeedsTheAppliedManagedProxy) {
  auto o = Options();
  o.applied = [](const std::string&, const std::string&, const std::string&) {
    return base::Error::New(std::string(network::netconfig::kProxyNotApplied));
  };
  auto err = Run(base::Context::Background(), "echo reached\n", o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), std::string(network::netconfig::kProxyNotApplied));
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(egress_->connections(), 0);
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
    auto err = Run(base::Context::Background(), script, o);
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
  auto err = Run("curl -s -o /dev/null http://refused.example/file; exit 3\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("安装代理"), std::string::npos) << err.message();
  EXPECT_TRUE(err.message().starts_with("安装或更新环境软件失败：")) << err.message();
}

TEST_F(MaintenanceGuestTest, CancelStopsTheUnitAndASecondRunCannotForward) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error first;
  std::thread run([&, c = ctx] {
    first = Run(c, "echo $$ > \"$PWD/unit.pid\"\necho started\nexec sleep 60\n", Options());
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
  auto second = Run("echo never\n");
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
                            "kill -0 \"$(cat " + environment_dir_ + "/unit.pid)\" 2>/dev/null && echo alive || "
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
