// The page's display viewer in a real browser: headless Chromium opens the
// launch URL of tolv-fullmode-harness with the stand-in guest running and
// shows the environment browser's display (/api/vnc, a real Xtigervnc on
// the guest's :77, reached by the service through ssh -W) in the open
// workbench's section for it, with the page's viewer, noVNC's RFB client as
// the page embeds it. The display's root window is painted one colour with
// xsetroot; the viewer's canvas shows that colour, and shows the next one
// after a repaint; the section's button hides it again. Every wait is a
// generous bound, not a measure of speed.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include "internal/json/nlohmann.h"

#include "tests/fixtures/fullmode_page_test.h"
#include "tests/fixtures/guest_displays.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kDesktopViewPagePassword[] = "desktop view page e2e 8";

// The colour of the middle of the viewer's canvas as "r,g,b".
constexpr char kMiddle[] = R"js((() => {
  const canvas = document.querySelector('.desktop-view canvas');
  if (!canvas || !canvas.width) return '';
  const [r, g, b] = canvas.getContext('2d').getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
  return `${r},${g},${b}`;
})())js";

class DesktopViewPageTest : public e2e::FullModePageTest {
 protected:
  DesktopViewPageTest() : FullModePageTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest needs root";
    for (const char* tool : {e2e::kChromiumPath, "/usr/bin/Xtigervnc", "/usr/bin/xsetroot"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    }
    ASSERT_NO_FATAL_FAILURE(ServeWithRealAccount(kDesktopViewPagePassword));
  }
  // The browser display, its socket in the guest's own folder and no lock
  // file (guest_displays.h); its RFB port is on the guest's own loopback.
  void StartDisplay() {
    auto [code, out, err] = InGuest(
        "set -e\n" + e2e::PrivateXSocketsScript() +
        "setsid Xtigervnc :77 -rfbport 15900 -localhost -SecurityTypes None -nolock "
        "-geometry 640x480 >/dev/null 2>&1 </dev/null &\n"
        "for i in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/15900) 2>/dev/null && exit 0; "
        "sleep 0.05; done; exit 1");
    ASSERT_EQ(code, 0) << out << err;
  }
  void Paint(const std::string& colour) {
    auto [code, out, err] = InGuest("DISPLAY=:77 xsetroot -solid '" + colour + "'");
    ASSERT_EQ(code, 0) << out << err;
  }
  bool WaitMiddle(const std::string& rgb) {
    return Wait(std::string("(") + kMiddle + ") === '" + rgb + "'", 60s, kMiddle);
  }
};

TEST_F(DesktopViewPageTest, TheViewerShowsTheGuestDisplaysColours) {
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  ASSERT_NO_FATAL_FAILURE(StartDisplay());
  ASSERT_NO_FATAL_FAILURE(Paint("#3366cc"));

  ASSERT_NO_FATAL_FAILURE(OpenPage());
  const std::string toggle = "document.querySelector('.browser-display-panel .browser-display-toggle')";
  ASSERT_TRUE(Wait("!!" + toggle));
  EXPECT_EQ(Eval(toggle + ".textContent"), "显示画面");
  EXPECT_EQ(Eval("document.querySelectorAll('.desktop-view').length"), 0) << "nothing shown unasked";
  Eval(toggle + ".click(); true");

  ASSERT_TRUE(Wait("!!document.querySelector('.desktop-view') && "
                   "document.querySelector('.desktop-view-status').hidden",
                   60s, "document.querySelector('.desktop-view-status').textContent"));
  EXPECT_TRUE(WaitMiddle("51,102,204"));
  EXPECT_EQ(Eval(toggle + ".textContent"), "隐藏画面");
  // A repaint in the guest reaches the open view.
  ASSERT_NO_FATAL_FAILURE(Paint("#cc6633"));
  EXPECT_TRUE(WaitMiddle("204,102,51"));
  Eval(toggle + ".click(); true");
  EXPECT_TRUE(Wait("document.querySelectorAll('.desktop-view').length === 0"));
  EXPECT_EQ(Eval(toggle + ".textContent"), "显示画面");
}

}  // namespace
}  // namespace tolv
