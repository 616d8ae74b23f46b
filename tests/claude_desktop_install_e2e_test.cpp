// The Claude Desktop install job through the service against the stand-in
// guest, as a user starts it: the job runs the guest's install script in
// the maintenance unit behind the service's install proxy, which reaches the
// fake vendor site on this machine through the environment's egress (a
// SOCKS5 stand-in). The site serves a test signing key whose fingerprint
// the service is given as the pinned one; the guest's apt-get is the fake
// one, installing the site's package with dpkg into the guest's private
// package database. Every wait is a generous bound, not a measure of speed.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/service_jobs.h"
#include "tests/fixtures/vendor_site.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;

constexpr char kDebVersion[] = "2.0.1-test";
constexpr char kSourceList[] = "/etc/apt/sources.list.d/claude-desktop.list";

class ClaudeDesktopInstallE2ETest : public e2e::FullModeTest {
 protected:
  ClaudeDesktopInstallE2ETest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(PrepareHarness());
    host_package_ = HostPackage();
    const std::string arch(base::TrimSpace(e2e::OnHost("dpkg --print-architecture").out));
    ASSERT_FALSE(arch.empty());
    ASSERT_NO_FATAL_FAILURE(site_.Start(h_.root()));
    fingerprint_ = site_.MakeKey("Test Vendor <vendor@example.test>", "claude-desktop/key.asc");
    const std::string& fingerprint = fingerprint_;
    ASSERT_EQ(fingerprint.size(), 40u);
    const std::string deb =
        e2e::BuildDeb(h_.root(), arch, "claude-desktop", kDebVersion, "/usr/bin/claude-desktop");
    ASSERT_NO_FATAL_FAILURE(WriteConfig(
        "harness.json", {{"account", "real"},
                         {"proxy_port", site_.egress_port()},
                         {"maintenance_hosts", {"downloads.example.test"}},
                         {"claude_desktop_host", "https://downloads.example.test"},
                         {"claude_desktop_fingerprint", fingerprint}}));
    // The package database and the shared data (the vendor's keyring) of
    // the guest are its own.
    ASSERT_NO_FATAL_FAILURE(WriteConfig(
        "standin-guest.json",
        {{"overlays", {"/usr/bin", "/usr/lib", "/usr/share", "/var/lib/dpkg"}},
         {"work_sudo", true},
         {"login", "tolv"}}));
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(CreateAccount("correct horse battery"));
    ASSERT_NO_FATAL_FAILURE(StartGuest());
    ASSERT_EQ(InGuest("sudo install -D -m 0755 /dev/stdin /usr/local/sbin/apt-get && echo ok",
                      e2e::ReadAll(std::string(TOLV_FAKE_VENDOR_SITE) + "/apt-get"))
                  .out,
              "ok\n");
    ASSERT_EQ(InGuest("sudo tee -a /etc/ssl/certs/ca-certificates.crt >/dev/null && echo ok",
                      site_.ca_pem())
                  .out,
              "ok\n");
    ASSERT_EQ(InGuest("sudo install -D -m 0644 /dev/stdin /run/fake-apt/claude-desktop.deb && echo ok",
                      e2e::ReadAll(deb))
                  .out,
              "ok\n");
  }
  void TearDown() override {
    (void)InGuest("for u in /run/standin/units/desktop-*.service.json; do [ -e \"$u\" ] && "
                  "sudo systemctl stop \"$(basename \"$u\" .json)\"; done; true");
    FullModeTest::TearDown();
    site_.Stop();
    // The guest's package work never reached this machine's database.
    if (!host_package_.empty()) {
      EXPECT_EQ(HostPackage(), host_package_);
    }
  }

  // What this machine's package database says of claude-desktop.
  static std::string HostPackage() {
    e2e::GuestOutcome o = e2e::OnHost("dpkg -s claude-desktop 2>&1; echo \"exit $?\"");
    return o.out;
  }
  // A guest file as root; "" when it is missing.
  std::string GuestFile(const std::string& path) {
    return InGuest("sudo cat " + base::ShellSingleQuote(path) + " 2>/dev/null; true").out;
  }
  // The units the stand-in knows and their states, for a failure's message.
  std::string Units() {
    return InGuest("cd /run/standin/units && for u in *; do echo \"$u $(systemctl is-active "
                   "\"${u%.json}\")\"; done; ls -la /run/ | grep desktop; true")
        .out;
  }
  // A unit of this name that runs until stopped, as a session's would.
  void RunUnit(const std::string& name) {
    e2e::GuestOutcome g =
        InGuest("sudo systemd-run --quiet --unit=" + name + " /bin/sleep 600 && systemctl is-active " + name);
    ASSERT_EQ(g.out, "active\n") << g.err;
  }
  void StopUnit(const std::string& name) {
    ASSERT_EQ(InGuest("sudo systemctl stop " + name).code, 0);
  }
  json Install() { return e2e::PostAndFinish(h_, cookie_, "/api/claude-desktop/install", json::object()); }

  e2e::VendorSite site_;
  std::string host_package_;
  std::string fingerprint_;
};

// The install from the signed source: the key comes from the vendor host
// through the egress, its fingerprint matches, the source list names the
// vendor's keyring, and the package lands in the guest. A browser-only
// account desktop that runs does not stop it. The state then reports the
// package's version.
TEST_F(ClaudeDesktopInstallE2ETest, TheSignedSourceInstallsThroughTheInstallProxy) {
  e2e::Reply r = Get("/api/claude-desktop");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r).value("installed", true), false) << r.body;

  const std::string id = "0123456789abcdef01234567";
  ASSERT_EQ(InGuest("sudo install -d /run/desktop-" + id + " && sudo touch /run/desktop-" + id +
                    "/browser-only")
                .code,
            0);
  ASSERT_NO_FATAL_FAILURE(RunUnit("desktop-" + id + ".service"));

  const json job = Install();
  EXPECT_EQ(job.value("kind", ""), "claude-desktop-install") << job.dump();
  ASSERT_EQ(job.value("error", ""), "") << job.dump() << Units();
  EXPECT_EQ(job.value("message", ""), "已完成") << job.dump();
  const std::string log = job.value("log", "");
  EXPECT_NE(log.find("正在验证 Anthropic 安装源…"), std::string::npos) << log;
  EXPECT_NE(log.find("Claude Desktop 已安装。"), std::string::npos) << log;

  // The key came from the vendor host, through the egress.
  EXPECT_NE(e2e::ReadAll(site_.log()).find("/claude-desktop/key.asc"), std::string::npos);
  bool through_egress = false;
  for (const netfakes::ProxySeen& seen : site_.egress().seen())
    through_egress = through_egress || seen.target == "downloads.example.test:443";
  EXPECT_TRUE(through_egress);
  const std::string keyring = "/usr/share/keyrings/claude-desktop-archive-keyring.asc";
  // The keyring holds the served key, exported alone.
  EXPECT_EQ(InGuest("gpg --batch --show-keys --with-colons " + keyring +
                    " 2>/dev/null | awk -F: '$1==\"pub\"{p=1;next} $1==\"fpr\"&&p{print $10;p=0}'")
                .out,
            fingerprint_ + "\n");
  EXPECT_EQ(GuestFile(kSourceList),
            "deb [arch=amd64,arm64 signed-by=" + keyring +
                "] https://downloads.example.test/claude-desktop/apt/stable stable main\n");
  EXPECT_NE(GuestFile("/run/fake-apt/calls").find("install -y --no-install-recommends claude-desktop"),
            std::string::npos);
  // The install ran in the environment directory (beside the configuration
  // folder), not in the work account's home.
  const std::string cwd = GuestFile("/run/fake-apt/cwd");
  EXPECT_FALSE(cwd.empty());
  for (std::string_view rest = cwd; !rest.empty();) {
    const size_t end = rest.find('\n');
    EXPECT_EQ(rest.substr(0, end), h_.config_dir() + "-downloads") << cwd;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  EXPECT_EQ(InGuest("dpkg-query -W -f='${Status} ${Version}' claude-desktop").out,
            std::string("install ok installed ") + kDebVersion);

  r = Get("/api/claude-desktop");
  ASSERT_EQ(r.status, 200) << r.body;
  const json state = Parse(r);
  EXPECT_EQ(state.value("installed", false), true) << r.body;
  EXPECT_EQ(state.value("version", ""), kDebVersion) << r.body;
  EXPECT_EQ(state.value("running", true), false) << r.body;
}

// What stops the install before the package list, the key or any source
// list: another install holding the lock, the default session, and an
// account desktop that is not browser-only.
TEST_F(ClaudeDesktopInstallE2ETest, AHeldLockOrARunningSessionStopsTheInstallFirst) {
  const std::string id = "89abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::string start;  // what runs during the install, in the guest
    std::string unit;   // a session's unit that runs, "" for none
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the lock",
       "sudo -u tolv -H bash -c 'mkdir -p ~/.config/workbench; setsid flock -o "
       "~/.config/workbench/desktop-install.lock sleep 600 </dev/null >/dev/null 2>&1 & "
       "echo $! >~/lock-holder'",
       "", "Claude Desktop installation is already running."},
      {"the default session", "true", "desktop-session.service",
       "请先保存工作并关闭 Claude Desktop，再更新或修复安装。"},
      {"an account desktop", "sudo install -d /run/desktop-" + id, "desktop-" + id + ".service",
       "请先保存工作并关闭 Claude Desktop，再更新或修复安装。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(InGuest(c.start).code, 0);
    if (!c.unit.empty()) {
      ASSERT_NO_FATAL_FAILURE(RunUnit(c.unit));
    }
    const json job = Install();
    EXPECT_EQ(job.value("kind", ""), "claude-desktop-install") << job.dump();
    EXPECT_NE(job.value("error", ""), "") << job.dump();
    EXPECT_NE(job.value("log", "").find(c.text), std::string::npos) << job.dump();
    EXPECT_EQ(job.value("log", "").find("正在准备安装依赖…"), std::string::npos) << job.dump();
    if (c.unit.empty()) {
      ASSERT_EQ(InGuest("kill $(cat ~/lock-holder)").code, 0);
    } else {
      ASSERT_NO_FATAL_FAILURE(StopUnit(c.unit));
    }
  }
  // Nothing was fetched or written.
  EXPECT_EQ(e2e::ReadAll(site_.log()).find("/claude-desktop/key.asc"), std::string::npos);
  EXPECT_EQ(GuestFile(kSourceList), "");
  EXPECT_EQ(GuestFile("/run/fake-apt/calls"), "");
  EXPECT_EQ(Parse(Get("/api/claude-desktop")).value("installed", true), false);
}

}  // namespace
}  // namespace tolv
