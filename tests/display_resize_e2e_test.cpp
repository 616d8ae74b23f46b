// The desktop display's resize against a running guest:
// tolv-fullmode-harness with the stand-in guest, POST
// /api/claude-desktop/resize, and in the guest a real Xtigervnc on :78 (its
// RFB on /run/desktop-session/vnc.sock, its VNC-0 output taking RandR
// modes), xrandr, and a real xsettingsd as the session's settings manager.
// Every wait is a generous bound, not a measure of speed.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "tests/fixtures/fullmode_test.h"
#include "tests/fixtures/guest_displays.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;

constexpr char kDisplayResizePassword[] = "display resize e2e 8";
constexpr char kDir[] = "/run/desktop-session";

class DisplayResizeTest : public e2e::FullModeTest {
 protected:
  DisplayResizeTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest needs root";
    for (const char* tool : {"/usr/bin/Xtigervnc", "/usr/bin/xrandr", "/usr/bin/xsettingsd"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    }
    ASSERT_NO_FATAL_FAILURE(ServeWithRealAccount(kDisplayResizePassword));
    ASSERT_NO_FATAL_FAILURE(StartGuest());
    // The desktop session's display, open to the work account (-ac). It
    // runs as root because only root may keep no lock file, which would
    // land in this machine's /tmp (guest_displays.h).
    Guest("set -e\n" + e2e::PrivateXSocketsScript() +
          "install -d -m 0755 -o tolv " + kDir +
          "\nsetsid Xtigervnc :78 -rfbport -1 -rfbunixpath " + kDir +
          "/vnc.sock -SecurityTypes None -ac -nolock -geometry 1024x768 >" + kDir + "/x.log 2>&1 </dev/null &\n"
          "for i in $(seq 200); do DISPLAY=:78 xdpyinfo >/dev/null 2>&1 && exit 0; sleep 0.05; done\n"
          "cat " + kDir + "/x.log >&2; exit 1");
  }

  std::string Guest(const std::string& script) {
    auto [code, out, err] = InGuest(script);
    EXPECT_EQ(code, 0) << script << "\n" << out << err;
    return out;
  }
  // The settings manager of the session, its pid recorded as the session
  // records it.
  void StartSettingsManager() {
    Guest(std::string("set -e; cd ") + kDir +
          "; printf 'Xft/DPI 196608\\n' > xsettings.conf; chown tolv xsettings.conf\n"
          "setsid runuser -u tolv -- sh -c 'echo $$ > xsettings.pid; exec env DISPLAY=:78 "
          "xsettingsd -c " + kDir + "/xsettings.conf' >/dev/null 2>&1 </dev/null &\n"
          "for i in $(seq 100); do [ \"$(cat /proc/$(cat xsettings.pid 2>/dev/null)/comm 2>/dev/null)\" = xsettingsd ] "
          "&& exit 0; sleep 0.05; done; exit 1");
  }
  e2e::Reply Resize(const json& body) { return Post("/api/claude-desktop/resize", body); }
  // The output's current size and the modes the server holds.
  std::string Current() {
    return Guest("DISPLAY=:78 xrandr --query | awk '$1 == \"VNC-0\" { print $3 }'");
  }
  std::string Modes() {
    return Guest("DISPLAY=:78 xrandr --query | awk '$1 ~ /^(mode-|tolv-)/ { print $1 }'");
  }
  std::string Read(const std::string& name) {
    return Guest(std::string("cat ") + kDir + "/" + name + " 2>/dev/null || true");
  }
};

TEST_F(DisplayResizeTest, TheDisplayTakesTheViewsSizeAndDensity) {
  // Without a settings manager: the size only, and no scale in the reply.
  e2e::Reply r = Resize({{"width", 1280}, {"height", 800}, {"scale", 1.5}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), json({{"ok", true}}));
  EXPECT_EQ(Current(), "1280x800+0+0\n");
  EXPECT_EQ(Modes(), "mode-1280x800\n");
  EXPECT_EQ(Read("desktop-size"), "1280 800 \n");
  // A second size replaces the first mode.
  r = Resize({{"width", 1024}, {"height", 640}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Current(), "1024x640+0+0\n");
  EXPECT_EQ(Modes(), "mode-1024x640\n");

  // With xsettingsd: the density is written first in the settings, the
  // manager is told, and the reply names it.
  ASSERT_NO_FATAL_FAILURE(StartSettingsManager());
  r = Resize({{"width", 1280}, {"height", 800}, {"scale", 1.5}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), json({{"ok", true}, {"scale", 1.5}}));
  const std::string conf = Read("xsettings.conf");
  EXPECT_TRUE(conf.starts_with("Xft/DPI 147456\nGdk/WindowScalingFactor 1\nGdk/UnscaledDPI 147456\n"))
      << conf;
  EXPECT_NE(conf.find("Gtk/DecorationLayout \":\"\n"), std::string::npos) << conf;
  EXPECT_EQ(Read("display-scale"), "1.5\n");
  EXPECT_EQ(Read("desktop-size"), "1280 800 1.5\n");
  // The manager reloads on the hang-up rather than ending.
  EXPECT_EQ(Guest(std::string("cat /proc/$(cat ") + kDir + "/xsettings.pid)/comm"), "xsettingsd\n");
  // The same density again rewrites nothing, and the reply still has it.
  const std::string stamp = Guest(std::string("stat -c %Y.%i ") + kDir + "/xsettings.conf");
  Guest("sleep 1.1");
  r = Resize({{"width", 1280}, {"height", 800}, {"scale", 1.5}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), json({{"ok", true}, {"scale", 1.5}}));
  EXPECT_EQ(Guest(std::string("stat -c %Y.%i ") + kDir + "/xsettings.conf"), stamp);

  // While the phone shows the desktop, only the size record changes.
  Guest("mkdir -p /run/phone-desktop && echo '{}' > /run/phone-desktop/layout.json");
  r = Resize({{"width", 1600}, {"height", 900}, {"scale", 2}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Read("desktop-size"), "1600 900 2\n");
  EXPECT_EQ(Current(), "1280x800+0+0\n");
  EXPECT_EQ(Read("display-scale"), "1.5\n");
}

}  // namespace
}  // namespace tolv
