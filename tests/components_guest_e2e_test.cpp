// The guest component scripts run in the stand-in guest as root through
// SSH: the start frame's update marker and manifest, the browser control
// credentials, the APT bootstrap on Debian 12 and the Debian mirror step.
// Everything they write lands in the guest's own /etc overlay.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/context.h"
#include "internal/guest/components/components.h"
#include "internal/foundation/proc/proc.h"
#include "tests/fixtures/standin_suite.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;

using Outcome = e2e::GuestOutcome;

class ComponentsGuestTest : public ::testing::Test {
 protected:
  // googletest calls this once before the first SetUp, so it runs ahead of the root check there. A
  // start that fails does not stop the suite here; it shows up when SetUp compares guest_.error()
  // with the empty string.
  static void SetUpTestSuite() { guest_.Up(TOLV_STANDIN_GUEST_PATH, "tolv-components"); }
  static void TearDownTestSuite() { guest_.Down(); }
  // Both the skip and a failed assertion return from SetUp, and googletest then does not run the
  // test body. The order matters: the root check comes before anything is run in the guest.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private stand-in guest needs root";
    ASSERT_EQ(guest_.error(), "");
    // Each test starts without the files of the others.
    ASSERT_EQ(Guest("rm -rf /etc/workbench /etc/tolv /etc/apt/mirrors").code, 0);
  }

  static Outcome Guest(const std::string& script) { return guest_.Run(script); }
  static std::string Read(const std::string& path) { return guest_.Read(path); }

  // Static because googletest builds a new fixture object for each test, while the guest has to
  // last from SetUpTestSuite to TearDownTestSuite.
  static e2e::SharedStandinGuest guest_;
};

e2e::SharedStandinGuest ComponentsGuestTest::guest_;

TEST_F(ComponentsGuestTest, FailedComponentScriptLeavesTheMarkerAndTheManifest) {
  // The old manifest is seeded with a recognisable value, so the check below can tell "left
  // untouched" from "removed" or "rewritten".
  ASSERT_EQ(Guest("mkdir -p /etc/workbench && printf old > /etc/workbench/components.json").code,
            0);
  // The failing command sits between two writes: "before" must reach the steps file and "after"
  // must not, which shows that the first failure ends the script.
  auto run = Guest(guest::components::markGuestStart(
      "echo before > /etc/workbench/steps\nfalse\necho after >> /etc/workbench/steps\n",
      "0.2.5"));
  EXPECT_NE(run.code, 0);
  EXPECT_EQ(Read("/etc/workbench/steps"), "before\n") << "the frame stops at the failing step";
  EXPECT_EQ(Read("/etc/workbench/components.json"), "old");
  // The marker must still exist and be empty. If it were missing, test would fail, stat would not
  // run and the output would be empty instead of "0".
  EXPECT_EQ(Guest("test -f /etc/workbench/components.updating && stat -c %s "
                  "/etc/workbench/components.updating")
                .out,
            "0\n");
}

TEST_F(ComponentsGuestTest, SuccessfulComponentScriptWritesTheManifest) {
  // Markers are seeded in both directories, since a successful run has to clear the one in
  // /etc/tolv as well as the one in /etc/workbench.
  ASSERT_EQ(Guest("mkdir -p /etc/tolv /etc/workbench && : > /etc/tolv/components.updating && "
                  ": > /etc/workbench/components.updating")
                .code,
            0);
  auto run = Guest(guest::components::markGuestStart("echo component\n", "0.2.5"));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "component\n");
  // This compares the exact text, so key order, spacing and the absence of a final newline all
  // count. The second raw string starts with the quote that closes the revision value.
  EXPECT_EQ(Read("/etc/workbench/components.json"),
            R"({"protocol":1,"revision":")" + guest::components::CurrentRevision() +
                R"(","app_version":"0.2.5"})");
  EXPECT_EQ(Guest("stat -c '%a %U' /etc/workbench/components.json").out, "644 root\n");
  // With -A hidden names are listed too, so a leftover dot file would also fail this. The two
  // listings are joined, and the second must add nothing.
  EXPECT_EQ(Guest("ls -A /etc/workbench; ls -A /etc/tolv").out, "components.json\n")
      << "both markers and no temporary file are left";
  auto manifest = guest::components::ReadManifest(Read("/etc/workbench/components.json"), false);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->Current());
}

TEST_F(ComponentsGuestTest, BrowserControlKeepsItsTokenAndReadsTheScale) {
  // The editor password is seeded in code-server.yaml; the same value is expected later as
  // editorPassword in browser-control.json.
  ASSERT_EQ(Guest("install -d -o tolv -g tolv /home/tolv/.config/workbench && "
                  "printf 'auth: password\\npassword: 0123abcd\\ncert: false\\n' > "
                  "/home/tolv/.config/workbench/code-server.yaml")
                .code,
            0);
  // Puts the shell options and the two variables in front of the script text. An empty scale
  // leaves out the export altogether, so that case tests a variable not set here rather than one
  // set to an empty string.
  auto control = [](const std::string& scale) {
    std::string script = "set -euo pipefail\ntolv_workspace=/srv/work\ntolv_user_home=/home/tolv\n";
    if (!scale.empty()) script += "export TOLV_DISPLAY_SCALE=" + scale + "\n";
    return Guest(script + guest::components::AssembledText("browser_control.sh"));
  };
  auto first = control("1.5");
  ASSERT_EQ(first.code, 0) << first.err;
  // With exceptions turned off, bad or missing JSON gives a discarded value, which the is_object
  // check turns into a plain test failure.
  auto parsed = nlohmann::json::parse(Read("/etc/workbench/browser-control.json"), nullptr, false);
  ASSERT_TRUE(parsed.is_object());
  const std::string token = parsed.value("token", "");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(parsed["display_scale"], 1.5);
  EXPECT_EQ(parsed["workspace"], "/srv/work");
  EXPECT_EQ(parsed["editorPassword"], "0123abcd");
  // The stand-in shares this machine's /usr/bin: the scale follows the view
  // only where xsettingsd is installed.
  const bool xsettingsd = Guest("test -x /usr/bin/xsettingsd").code == 0;
  EXPECT_EQ(parsed["dynamic_scale"], xsettingsd);
  EXPECT_EQ(Guest("stat -c '%a %U %G' /etc/workbench/browser-control.json").out,
            "640 root tolv-browser\n");
  EXPECT_EQ(Read("/etc/workbench/display-scale"), "1.5\n");
  EXPECT_EQ(Read("/etc/workbench/desktop-downloads.json"), R"({"workspace": "/srv/work"})");

  // All three runs must end at 2. "1.50" equals 1.5 as a number but is not taken as 1.5, so the
  // spelling counts; a missing scale and "3" give 2 as well. The files held 1.5 before the first
  // pass, so that pass also shows that an earlier scale is replaced.
  for (const std::string scale : {"1.50", "", "3"}) {
    auto again = control(scale);
    ASSERT_EQ(again.code, 0) << again.err;
    auto next = nlohmann::json::parse(Read("/etc/workbench/browser-control.json"), nullptr, false);
    EXPECT_EQ(next.value("token", ""), token) << "the token survives every start";
    EXPECT_EQ(next["display_scale"], 2) << scale;
    EXPECT_EQ(Read("/etc/workbench/display-scale"), "2\n");
  }
}

TEST_F(ComponentsGuestTest, AptBootstrapLeavesDebian12Alone) {
  ASSERT_NE(Read("/etc/os-release").find("VERSION_ID=\"12\""), std::string::npos)
      << "the stand-in is this machine's Debian 12";
  auto run = Guest(guest::components::AptBootstrapStep());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // sudo's complaint about the stand-in's host name is the only message.
  std::string err = run.err;
  const std::string noise = "sudo: unable to resolve host tolv-guest: Name or service not known\n";
  // Only one copy at the very start is removed. Where the host name does resolve, err is already
  // empty and the check below still holds; any other message fails it.
  if (err.starts_with(noise)) err.erase(0, noise.size());
  EXPECT_EQ(err, "");
}

TEST_F(ComponentsGuestTest, MirrorStepRewritesOnlyManagedLists) {
  // The two mirrors use different loopback addresses so that the output shows which was tried, and
  // in what order.
  const guest::components::DebianSources sources{"https://deb.example", "http://127.0.0.1:9",
                                          "http://127.0.0.2:9"};
  // The first list holds just the official address without the managed header, and is still
  // expected to be rewritten. The second names another host, which marks it as the user's own.
  ASSERT_EQ(Guest("mkdir -p /etc/apt/mirrors && printf 'https://deb.example/debian\\n' > "
                  "/etc/apt/mirrors/debian.list && printf 'https://mine.example/x\\n' > "
                  "/etc/apt/mirrors/debian-security.list")
                .code,
            0);
  auto official = Guest(guest::components::DebianMirrorStep("official", sources));
  ASSERT_EQ(official.code, 0) << official.err;
  EXPECT_EQ(Read("/etc/apt/mirrors/debian.list"),
            "# Managed Debian mirrors\nhttps://deb.example/debian\tpriority:1\n");
  EXPECT_EQ(Guest("stat -c %a /etc/apt/mirrors/debian.list").out, "644\n");
  EXPECT_EQ(Read("/etc/apt/mirrors/debian-security.list"), "https://mine.example/x\n")
      << "a list of the user's own is left alone";
  EXPECT_EQ(Read("/etc/workbench/debian-mirror"), "official\n");

  // Neither domestic mirror answers: both are named, the official source stays.
  auto nju = Guest(guest::components::DebianMirrorStep("nju", sources));
  ASSERT_EQ(nju.code, 0) << nju.err;
  // The chosen mirror is tried first and the other one second. Running out of mirrors is not an
  // error: the exit code above is 0.
  EXPECT_EQ(nju.out,
            "Debian mirror unavailable; using the next source: http://127.0.0.1:9/debian\n"
            "Debian mirror unavailable; using the next source: http://127.0.0.2:9/debian\n");
  EXPECT_EQ(Read("/etc/apt/mirrors/debian.list"),
            "# Managed Debian mirrors\nhttps://deb.example/debian\tpriority:1\n");
  // The saved value is the choice, not the source that ended up in use: it says nju although the
  // list holds the official address.
  EXPECT_EQ(Read("/etc/workbench/debian-mirror"), "nju\n");

  // Without a host choice the saved one is used.
  auto saved = Guest(guest::components::DebianMirrorStep("", sources));
  ASSERT_EQ(saved.code, 0) << saved.err;
  // The address of the nju mirror in the output shows that the empty choice picked up "nju" from
  // the run before, so this step depends on that order.
  EXPECT_NE(saved.out.find("127.0.0.1:9"), std::string::npos);

  auto invalid = Guest(guest::components::DebianMirrorStep("fast", sources));
  EXPECT_EQ(invalid.code, 1);
  EXPECT_NE(invalid.err.find("Invalid Debian mirror choice: use auto, official, nju or ustc."),
            std::string::npos)
      << invalid.err;
  EXPECT_EQ(Read("/etc/workbench/debian-mirror"), "nju\n") << "an invalid choice is not saved";

  // Overwrites the saved choice directly, so the empty choice below has to read a bad value. The
  // error then names the file instead of the choice, unlike the invalid argument above.
  ASSERT_EQ(Guest("printf 'fast\\n' > /etc/workbench/debian-mirror").code, 0);
  auto bad_saved = Guest(guest::components::DebianMirrorStep("", sources));
  EXPECT_EQ(bad_saved.code, 1);
  EXPECT_NE(bad_saved.err.find("Invalid /etc/workbench/debian-mirror: use auto, official, nju or "
                               "ustc."),
            std::string::npos)
      << bad_saved.err;
}

}  // namespace
}  // namespace tolv
