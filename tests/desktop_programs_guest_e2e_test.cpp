// The account desktop program and the desktop application session run for
// real in the stand-in guest: each opens its transient unit through the
// guest's unit stand-ins (a notify unit with its runtime folder, private
// /tmp, environment and cgroup), its display, settings daemon, keyring and
// the fake Claude Desktop (tests/fixtures/fake_claude_desktop) or a plugin
// application, and closes it again through the unit's stop hook. Every
// wait is a generous bound, not a measure of speed.
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/text.h"
#include "internal/desktop/desktopapps/install.h"
#include "internal/desktop/desktopapps/session.h"
#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/guest/guestpayload/payload.h"
#include "tests/fixtures/process_probe.h"
#include "tests/fixtures/standin_suite.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kInstance[] = "0123456789abcdef01234567";
constexpr char kApp[] = "89abcdef0123456789abcdef";
constexpr char kKey[] = "test-workbench-key";

using e2e::WriteGuestFile;

class DesktopProgramsGuestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    guest_.Up(TOLV_STANDIN_GUEST_PATH, "desktop-programs-",
              R"({"overlays":["/usr/bin","/usr/lib","/opt"],"work_sudo":true})");
    if (!guest_.error().empty()) return;
    std::string setup =
        "set -e\ninstall -d -m 0755 /usr/local/lib /usr/local/libexec /etc/workbench\n";
    auto helpers = desktop::claudedesktop::AccountDesktopHelpersScript();
    if (!helpers) {
      setup_error_ = helpers.error().message();
      return;
    }
    setup += *helpers + "\n";
    for (const char* path :
         {"/usr/local/lib/desktop-identity.py", "/usr/local/lib/desktop-history.py"}) {
      if (std::optional<std::string_view> text = guest::guestpayload::Program(path))
        setup += WriteGuestFile(path, std::string(*text), "0644");
    }
    if (std::optional<std::string_view> text = guest::guestpayload::Program("/usr/local/libexec/profile-unlock"))
      setup += WriteGuestFile("/usr/local/libexec/profile-unlock", std::string(*text), "0755");
    const std::string fake =
        e2e::ReadAll(std::string(TOLV_FAKE_CLAUDE_DESKTOP) + "/claude-desktop");
    setup += WriteGuestFile("/usr/lib/claude-desktop/claude-desktop", fake, "0755");
    setup +=
        WriteGuestFile("/usr/bin/claude-desktop",
                       e2e::ReadAll(std::string(TOLV_FAKE_CLAUDE_DESKTOP) + "/launcher"), "0755");
    // The plugin application: the same window program under /opt.
    setup += WriteGuestFile("/opt/viewer/viewer", fake, "0755");
    setup += WriteGuestFile(
        "/usr/local/lib/desktop-apps/" + std::string(kApp) + "/app.json",
        R"({"source":"archive","version":"2.0","command":["/opt/viewer/viewer","--user-data-dir=/tmp/viewer-data"],"schemes":["viewer"],"vendor_files":[]})",
        "0644");
    const auto out = guest_.Run(setup);
    if (out.code != 0) setup_error_ = "guest set-up failed: " + out.err;
  }
  static void TearDownTestSuite() { guest_.Down(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_EQ(guest_.error(), "");
    ASSERT_EQ(setup_error_, "");
  }
  void TearDown() override {
    // Whatever a test left open closes before the next one.
    (void)guest_.Run("systemctl stop desktop-" + std::string(kInstance) + ".service desktop-" +
                     kApp +
                     ".service; rm -f /usr/lib/claude-desktop/fake.json /opt/viewer/fake.json "
                     "/etc/workbench/display-scale");
  }

  // Runs a command line as the work user with the key on its standard
  // input; its output and error, then "status=<code>".
  static e2e::GuestOutcome AsWorkUser(const std::string& command) {
    return guest_.Run(WriteGuestFile("/run/tests/command.sh", command, "0644") + "printf %s '" + kKey +
                          "' | sudo -u tolv -H bash /run/tests/command.sh 2>&1; echo \"status=$?\"\n",
                      120s);
  }
  static std::string Account(const std::string& action, const std::string& scope,
                             const std::string& timezone = "") {
    return desktop::claudedesktop::AccountDesktopCommand({kInstance, "default", scope, "legacy", action},
                                           timezone, "");
  }
  // What the unit stand-ins saw, for a failure's message.
  static std::string UnitLogs() {
    return guest_
        .Run("cd /run/standin; ls units unit-logs; tail -n 40 unit-logs/* systemctl.log; true")
        .out;
  }
  static bool EndsWithStatus(const e2e::GuestOutcome& o, int code) {
    return o.out.ends_with("status=" + std::to_string(code) + "\n");
  }
  static std::string Unit(const std::string& id) { return "desktop-" + id + ".service"; }
  static std::string Steer(const std::string& folder, const json& steering) {
    return WriteGuestFile(folder + "/fake.json", steering.dump(), "0644");
  }

  static inline e2e::SharedStandinGuest guest_;
  static inline std::string setup_error_;
};

// A start opens the unit with its display and the application, and a stop
// closes both; the region and the guest's density reach the session.
TEST_F(DesktopProgramsGuestTest, AnAccountDesktopRunsInItsUnitUntilItIsStopped) {
  struct Case {
    const char* name;
    const char* scale_file;  // /etc/workbench/display-scale, none when null
    const char* timezone;
    const char* want_tz;  // the application's TZ
    const char* want_scale;
    const char* want_dpi;
    int width, height;
  };
  const Case cases[] = {
      {"density 1.5 and a zone", "1.5", "Europe/Paris", "Europe/Paris", "1.5", "Xft/DPI 147456",
       1920, 1200},
      {"a zone with .. is dropped", nullptr, "Europe/../../etc/passwd", "", "2", "Xft/DPI 196608",
       2560, 1600},
  };
  const std::string unit = Unit(kInstance);
  const std::string runtime = "/run/desktop-" + std::string(kInstance);
  const std::string data =
      "/home/tolv/.local/share/desktop-profiles/" + std::string(kInstance) + "/data";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.scale_file) {
      ASSERT_EQ(
          guest_.Run(WriteGuestFile("/etc/workbench/display-scale", c.scale_file, "0644")).code, 0);
    }
    e2e::GuestOutcome o = AsWorkUser(Account("start", "shared", c.timezone));
    ASSERT_TRUE(EndsWithStatus(o, 0)) << o.out << o.err << UnitLogs();

    o = guest_.Run("set -e; systemctl is-active " + unit +
                   "\n"
                   "pid=$(systemctl show -p MainPID --value " +
                   unit +
                   "); grep '^0::' /proc/$pid/cgroup\n"
                   "cd " +
                   runtime +
                   "; stat -c '%U %a %F' . vnc.sock\n"
                   "tr -c '0-9a-f' '?' <password; echo; cat display-scale; test -s display; test "
                   "-s xsettings.pid\n"
                   "grep -x 'Xft/DPI [0-9]*' xsettings.conf\n");
    ASSERT_EQ(o.code, 0) << o.err;
    std::istringstream lines(o.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 7u) << o.out;
    EXPECT_EQ(got[0], "active");
    EXPECT_EQ(got[1], "0::/system.slice/" + unit);
    EXPECT_EQ(got[2], "tolv 700 directory");
    EXPECT_EQ(got[3], "tolv 600 socket");
    EXPECT_TRUE(got[4].size() == 8 && got[4].find('?') == std::string::npos) << got[4];
    EXPECT_EQ(got[5], c.want_scale);
    EXPECT_EQ(got[6], c.want_dpi);

    // The application saw its profile, its zone and the display's size.
    json marker;
    ASSERT_TRUE(e2e::Eventually(
        [&] {
          marker = json::parse(guest_.Read(data + "/fake-claude-desktop.json"), nullptr, false);
          return marker.is_object() && marker.contains("screen");
        },
        30s))
        << marker.dump();
    EXPECT_EQ(marker["env"].value("TZ", "?"), c.want_tz);
    EXPECT_EQ(marker["screen"], json::array({c.width, c.height}));
    EXPECT_EQ(marker["args"][0], "--user-data-dir=" + data);

    // A second start finds it running and changes nothing.
    const std::string main_pid = guest_.Run("systemctl show -p MainPID --value " + unit).out;
    o = AsWorkUser(Account("start", "shared", c.timezone));
    EXPECT_TRUE(EndsWithStatus(o, 0)) << o.out;
    EXPECT_EQ(guest_.Run("systemctl show -p MainPID --value " + unit).out, main_pid);

    o = AsWorkUser(Account("stop", "stop"));
    EXPECT_TRUE(EndsWithStatus(o, 0)) << o.out;
    o = guest_.Run("systemctl is-active " + unit + "; test -e " + runtime +
                   " && echo runtime left; "
                   "kill -0 " +
                   std::to_string(marker.value("pid", 0)) +
                   " 2>/dev/null && echo app left; "
                   "ls /run/standin/units; true");
    EXPECT_EQ(o.out, "inactive\n");
    (void)guest_.Run("rm -f /etc/workbench/display-scale " + data + "/fake-claude-desktop.json");
  }
}

// A guest renamed while its desktop ran: the profile's lock names the
// earlier host name, which would keep Claude Desktop from starting; a lock
// of this host is left to it.
TEST_F(DesktopProgramsGuestTest, AnAccountDesktopStartsOnAProfileLockedUnderAnEarlierHostName) {
  const std::string data =
      "/home/tolv/.local/share/desktop-profiles/" + std::string(kInstance) + "/data";
  std::string host = guest_.Run("uname -n").out;
  while (!host.empty() && host.back() == '\n') host.pop_back();
  ASSERT_FALSE(host.empty());
  const struct {
    const char* name;
    std::string lock;
    const char* want;
  } cases[] = {
      {"the earlier host name", "TOLV-EARLIER-4242", ""},
      {"this host", host + "-4242", "SingletonCookie\nSingletonLock\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(guest_.Run("set -e; sudo -u tolv mkdir -p " + data + "; cd " + data +
                         "; rm -f SingletonLock SingletonCookie fake-claude-desktop.json; sudo -u tolv ln -s '" +
                         c.lock + "' SingletonLock; sudo -u tolv ln -s earlier-cookie SingletonCookie")
                  .code,
              0);
    e2e::GuestOutcome o = AsWorkUser(Account("start", "shared"));
    ASSERT_TRUE(EndsWithStatus(o, 0)) << o.out << o.err << UnitLogs();
    ASSERT_TRUE(e2e::Eventually(
        [&] { return guest_.Run("test -s " + data + "/fake-claude-desktop.json").code == 0; }, 30s));
    EXPECT_EQ(guest_.Run("cd " + data + "; ls -A | grep '^Singleton'; true").out, c.want);
    o = AsWorkUser(Account("stop", "stop"));
    EXPECT_TRUE(EndsWithStatus(o, 0)) << o.out;
    (void)guest_.Run("rm -f " + data + "/Singleton* " + data + "/fake-claude-desktop.json");
  }
}

// An application that ends before it shows a window fails the start, with
// status 0 as with any other, and leaves no unit behind: the unit is
// ready only once a window is listed (its session bus reporting itself
// ready does not count).
TEST_F(DesktopProgramsGuestTest, AnApplicationThatEndsBeforeAWindowFailsTheStart) {
  const std::string unit = Unit(kInstance);
  for (int status : {0, 3}) {
    SCOPED_TRACE(status);
    ASSERT_EQ(guest_.Run(Steer("/usr/lib/claude-desktop", {{"exit", status}})).code, 0);
    e2e::GuestOutcome o = AsWorkUser(Account("start", "shared"));
    EXPECT_FALSE(EndsWithStatus(o, 0)) << o.out;
    o = guest_.Run("systemctl is-active " + unit +
                   "; ls /run/standin/units; "
                   "test -e /run/desktop-" +
                   std::string(kInstance) + " && echo runtime left; true");
    EXPECT_EQ(o.out, "inactive\n");
  }
}

// A "dedicated" scope runs the unit in the instance's network namespace,
// with its resolver file bound over the guest's.
TEST_F(DesktopProgramsGuestTest, ADedicatedScopeRunsInItsOwnNetwork) {
  const std::string ns = "desktop-" + std::string(kInstance);
  ASSERT_EQ(guest_
                .Run("set -e; ip netns add " + ns + "; mkdir -p /etc/netns/" + ns +
                     "; echo 'nameserver 192.0.2.53' >/etc/netns/" + ns + "/resolv.conf")
                .code,
            0);
  e2e::GuestOutcome o = AsWorkUser(Account("start", "dedicated"));
  ASSERT_TRUE(EndsWithStatus(o, 0)) << o.out;
  const std::string unit = Unit(kInstance);
  o = guest_.Run("pid=$(systemctl show -p MainPID --value " + unit +
                 ")\n"
                 "[ \"$(readlink /proc/$pid/ns/net)\" = \"$(readlink /proc/self/ns/net)\" ] && "
                 "echo shared net\n"
                 "[ \"$(stat -L -c %i /run/netns/" +
                 ns +
                 ")\" = \"$(stat -L -c %i /proc/$pid/ns/net)\" ] && echo own net\n"
                 "nsenter -t $pid -m cat /etc/resolv.conf\n");
  EXPECT_EQ(o.out, "own net\nnameserver 192.0.2.53\n") << o.err;
  o = AsWorkUser(Account("stop", "stop"));
  EXPECT_TRUE(EndsWithStatus(o, 0)) << o.out;
  (void)guest_.Run("ip netns delete " + ns);
}

// The plugin application's session: its unit, display, keyring and
// application open with the key and close with a stop; a missing program
// is named before anything starts.
TEST_F(DesktopProgramsGuestTest, ADesktopApplicationOpensAndCloses) {
  const std::string unit = Unit(kApp);
  const std::string runtime = "/run/desktop-" + std::string(kApp);
  e2e::GuestOutcome o = AsWorkUser(desktop::desktopapps::SessionCommand(kApp, "start"));
  ASSERT_TRUE(EndsWithStatus(o, 0)) << o.out << UnitLogs();
  o = guest_.Run("set -e; systemctl is-active " + unit + "; cd " + runtime +
                 "; test -e keyring-ready; test -s display; app=$(cat app-pid); "
                 "grep '^0::' /proc/$app/cgroup\n");
  EXPECT_EQ(o.out, "active\n0::/system.slice/" + unit + "\n") << o.err;
  o = AsWorkUser(desktop::desktopapps::SessionCommand(kApp, "stop"));
  EXPECT_TRUE(EndsWithStatus(o, 0)) << o.out;
  EXPECT_EQ(
      guest_.Run("systemctl is-active " + unit + "; test -e " + runtime + " && echo left; true")
          .out,
      "inactive\n");

  ASSERT_EQ(guest_.Run("mv /opt/viewer/viewer /opt/viewer/viewer.away").code, 0);
  o = AsWorkUser(desktop::desktopapps::SessionCommand(kApp, "start"));
  (void)guest_.Run("mv /opt/viewer/viewer.away /opt/viewer/viewer");
  EXPECT_TRUE(EndsWithStatus(o, 1)) << o.out;
  EXPECT_NE(o.out.find("应用程序缺失，请修复安装"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace tolv

namespace tolv {
namespace {

// The Claude Desktop install script and the desktop application download
// in the stand-in guest against the fake vendor site (tests/fixtures/fake_vendor_site: local HTTPS
// with a throw-away certificate the guest trusts, serving an OpenPGP key made here) and the fake
// APT, whose install of claude-desktop is a real dpkg -i of a package of the fake Claude Desktop
// built here.
class VendorSiteGuestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    guest_.Up(
        TOLV_STANDIN_GUEST_PATH, "desktop-install-",
        R"({"overlays":["/usr/bin","/usr/lib","/usr/share","/opt","/var/lib/dpkg"],"work_sudo":true})");
    if (!guest_.error().empty()) return;
    const std::string fixtures = TOLV_FAKE_VENDOR_SITE;
    const std::string fake = TOLV_FAKE_CLAUDE_DESKTOP;
    std::string setup =
        "set -e\ninstall -d -m 0755 /usr/local/sbin /run/fake-apt /run/site/claude-desktop "
        "/run/site-tls\n";
    setup += WriteGuestFile("/usr/local/sbin/apt-get", e2e::ReadAll(fixtures + "/apt-get"), "0755");
    setup +=
        WriteGuestFile("/run/site-tls/server.py", e2e::ReadAll(fixtures + "/server.py"), "0755");
    // The package: the fake Claude Desktop at its packaged paths.
    setup += WriteGuestFile("/root/pkg/usr/lib/claude-desktop/claude-desktop",
                            e2e::ReadAll(fake + "/claude-desktop"), "0755");
    setup += WriteGuestFile("/root/pkg/usr/bin/claude-desktop", e2e::ReadAll(fake + "/launcher"),
                            "0755");
    setup +=
        "mkdir -p /root/pkg/DEBIAN\n"
        "printf 'Package: claude-desktop\\nVersion: 1.4.2-test\\nArchitecture: %s\\n"
        "Maintainer: Test <test@example.test>\\nDescription: stand-in Claude Desktop\\n' "
        "\"$(dpkg --print-architecture)\" >/root/pkg/DEBIAN/control\n"
        "dpkg-deb --root-owner-group --build /root/pkg /run/fake-apt/claude-desktop.deb "
        ">/dev/null\n"
        // The vendor's key.
        "export GNUPGHOME=$(mktemp -d)\n"
        "gpg --batch --passphrase '' --quick-gen-key 'Test Vendor <vendor@example.test>' ed25519 "
        "sign never 2>/dev/null\n"
        "gpg --batch --armor --export vendor@example.test >/run/site/claude-desktop/key.asc\n"
        "gpg --batch --with-colons --fingerprint vendor@example.test | awk -F: '$1==\"fpr\"{print "
        "$10; exit}' "
        ">/run/site-tls/fingerprint\n"
        "gpgconf --kill all\n"
        // The site's certificate, trusted by the guest alone.
        "cd /run/site-tls\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1 -subj "
        "/CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1,DNS:downloads.example.test "
        "-addext basicConstraints=critical,CA:TRUE 2>/dev/null\n"
        "cat cert.pem >>/etc/ssl/certs/ca-certificates.crt\n"
        "echo '127.0.0.1 downloads.example.test' >>/etc/hosts\n"
        // A plugin application's release, on the vendor's own port.
        "mkdir -p /run/site/viewer; head -c 300000 /dev/urandom "
        ">/run/site/viewer/viewer-2.0.tar.gz\n"
        "setsid /usr/bin/python3 server.py /run/site cert.pem key.pem port-release log-release "
        "--port 443 "
        "</dev/null >/dev/null 2>&1 &\n"
        // Two sites: one that takes TLS 1.2, one that takes 1.3 only.
        "for site in open:1.2 strict:1.3; do\n"
        "  setsid /usr/bin/python3 server.py /run/site cert.pem key.pem port-${site%%:*} "
        "log-${site%%:*} "
        "--tls-min ${site#*:} </dev/null >/dev/null 2>&1 &\n"
        "done\n"
        "for i in $(seq 100); do [ -s port-open ] && [ -s port-strict ] && [ -s port-release ] && "
        "break; sleep 0.05; done\n"
        "cat fingerprint; cat port-open; echo; cat port-strict; echo\n";
    const auto out = guest_.Run(setup);
    std::istringstream lines(out.out);
    std::getline(lines, fingerprint_);
    std::getline(lines, open_port_);
    std::getline(lines, strict_port_);
    if (out.code != 0 || fingerprint_.size() != 40 || strict_port_.empty())
      setup_error_ = "guest set-up failed: " + out.out + out.err;
  }
  static void TearDownTestSuite() { guest_.Down(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_EQ(guest_.error(), "");
    ASSERT_EQ(setup_error_, "");
  }

  // The install script as the work user; its output and error, then
  // "status=<code>".
  static e2e::GuestOutcome Install(const std::string& port, const std::string& fingerprint,
                                   bool tls12) {
    desktop::claudedesktop::Settings settings;
    settings.download_host = "https://127.0.0.1:" + port;
    settings.key_fingerprint = fingerprint;
    return guest_.Run(
        WriteGuestFile("/run/tests/install.sh", desktop::claudedesktop::ClaudeDesktopInstallScript(settings, tls12),
                       "0644") +
            ": >/run/site-tls/log-open; : >/run/site-tls/log-strict; : >/run/fake-apt/calls\n"
            "sudo -u tolv -H bash /run/tests/install.sh </dev/null 2>&1; echo \"status=$?\"\n",
        240s);
  }

  // The desktop application install's download function as the work
  // user, for the release at the vendor site, in the site's mode; its
  // output, then the release file's digest or "no file", then
  // "status=<code>". The pauses between attempts are left out.
  static e2e::GuestOutcome Download(const std::string& mode, const std::string& digest) {
    std::string program(desktop::desktopapps::InstallProgram());
    const std::string last = "desktop_app_main\n";
    if (!program.ends_with("\n" + last)) return {};
    program.resize(program.size() - last.size());
    const std::string script =
        guest::guestpayload::ToolLibrary() + "\n" + program +
        "sleep() { :; }\ndesktop_app_tmp=$(mktemp -d)\napp_id=" + kApp +
        "\nrelease_version=2.0\n"
        "release_url=https://downloads.example.test/viewer/viewer-2.0.tar.gz\n"
        "release_sha256=" +
        digest +
        "\n"
        "desktop_app_download\nsha256sum <\"$release_file\" | cut -c1-64\n";
    return guest_.Run(
        WriteGuestFile("/run/tests/download.sh", script, "0644") + "printf %s " +
            base::ShellSingleQuote(mode) +
            " >/run/site/.mode\n"
            ": >/run/site-tls/log-release\n"
            "sudo -u tolv -H bash /run/tests/download.sh </dev/null 2>&1; echo \"status=$?\"\n"
            "rm -f /run/site/.mode\n",
        120s);
  }
  // The GET lines of the release site's log.
  static std::string ReleaseGets() {
    return guest_.Run("grep ' GET ' /run/site-tls/log-release; true").out;
  }

  static inline e2e::SharedStandinGuest guest_;
  static inline std::string setup_error_, fingerprint_, open_port_, strict_port_;
};

TEST_F(VendorSiteGuestTest, TheSignedSourceInstallsThePackageAndAnyOtherKeyStopsIt) {
  const std::string files =
      "ls /etc/apt/sources.list.d/claude-desktop.list "
      "/usr/share/keyrings/claude-desktop-archive-keyring.asc "
      "2>/dev/null; dpkg-query -W -f='${Status} ${Version}\\n' claude-desktop 2>/dev/null; true";

  // The pinned vendor fingerprint is not the test key's.
  e2e::GuestOutcome o = Install(open_port_, desktop::claudedesktop::Settings{}.key_fingerprint, false);
  EXPECT_TRUE(o.out.ends_with("status=1\n")) << o.out;
  EXPECT_NE(o.out.find("Anthropic signing key did not match; installation stopped."),
            std::string::npos)
      << o.out;
  EXPECT_EQ(guest_.Run(files).out, "");
  // The downloader asks for the size first, then takes the key whole.
  EXPECT_EQ(guest_.Read("/run/site-tls/log-open"),
            "TLSv1.3 HEAD /claude-desktop/key.asc\nTLSv1.3 GET /claude-desktop/key.asc\n");

  // Held to TLS 1.2, a site that takes 1.3 only is refused.
  o = Install(strict_port_, fingerprint_, true);
  EXPECT_TRUE(o.out.ends_with("status=1\n")) << o.out;
  EXPECT_NE(o.out.find("Anthropic signing key could not be downloaded"), std::string::npos)
      << o.out;
  EXPECT_EQ(guest_.Run(files).out, "");

  // With the key's own fingerprint, the source is written and the package
  // installed; the key came over TLS 1.2.
  o = Install(open_port_, fingerprint_, true);
  ASSERT_TRUE(o.out.ends_with("status=0\n")) << o.out;
  EXPECT_NE(o.out.find("Claude Desktop 已安装。"), std::string::npos) << o.out;
  EXPECT_EQ(guest_.Read("/run/site-tls/log-open"),
            "TLSv1.2 HEAD /claude-desktop/key.asc\nTLSv1.2 GET /claude-desktop/key.asc\n");
  EXPECT_EQ(guest_.Run(files).out,
            "/etc/apt/sources.list.d/claude-desktop.list\n"
            "/usr/share/keyrings/claude-desktop-archive-keyring.asc\n"
            "install ok installed 1.4.2-test\n");
  EXPECT_EQ(guest_.Read("/etc/apt/sources.list.d/claude-desktop.list"),
            "deb [arch=amd64,arm64 "
            "signed-by=/usr/share/keyrings/claude-desktop-archive-keyring.asc] https://127.0.0.1:" +
                open_port_ + "/claude-desktop/apt/stable stable main\n");
  const std::string calls = guest_.Read("/run/fake-apt/calls");
  EXPECT_NE(calls.find("install -y --no-install-recommends claude-desktop\n"), std::string::npos)
      << calls;
  EXPECT_EQ(guest_.Run("test -x /usr/bin/claude-desktop && echo installed").out, "installed\n");
}

}  // namespace
}  // namespace tolv

namespace tolv {
namespace {

// A release comes down whole over HTTPS only: a cut body is resumed, a
// redirect to plain http and a failing site end the download with curl's
// status after the retries the table allows.
TEST_F(VendorSiteGuestTest, AnApplicationReleaseDownloadsWholeOverHttpsOnly) {
  const std::string digest =
      guest_.Run("sha256sum </run/site/viewer/viewer-2.0.tar.gz | cut -c1-64").out;
  ASSERT_EQ(digest.size(), 65u);
  const std::string want = digest.substr(0, 64);
  const std::string get = "TLSv1.3 GET /viewer/viewer-2.0.tar.gz\n";
  const std::string cache = "/home/tolv/.cache/desktop-apps/" + std::string(kApp);

  // Cut three times: the download ends with curl's 18, the part kept.
  e2e::GuestOutcome o = Download("cut", want);
  EXPECT_TRUE(o.out.ends_with("status=18\n")) << o.out;
  EXPECT_EQ(ReleaseGets(), get + get + get);
  EXPECT_EQ(guest_.Run("ls " + cache).out.find(".part"), 16u) << guest_.Run("ls -a " + cache).out;

  // The next run resumes from the part and checks the whole file.
  o = Download("", want);
  EXPECT_TRUE(o.out.ends_with(digest + "status=0\n")) << o.out;
  EXPECT_EQ(ReleaseGets(), get);

  // A redirect to http is not followed, and not retried.
  (void)guest_.Run("rm -rf " + cache);
  o = Download("redirect-http", want);
  EXPECT_TRUE(o.out.ends_with("status=1\n")) << o.out;
  EXPECT_EQ(ReleaseGets(), get);

  // A failing site is tried three times.
  o = Download("503", want);
  EXPECT_TRUE(o.out.ends_with("status=22\n")) << o.out;
  EXPECT_EQ(ReleaseGets(), get + get + get);
}

}  // namespace
}  // namespace tolv
