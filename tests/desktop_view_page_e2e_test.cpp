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
#include "internal/foundation/json/nlohmann.h"

#include "tests/fixtures/fullmode_page_test.h"
#include "tests/fixtures/guest_displays.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kDesktopViewPagePassword[] = "desktop view page e2e 8";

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
  // The middle of the viewer's canvas shows the colour rgb ("r,g,b").
  bool WaitMiddle(const std::string& rgb) {
    return Wait(std::string("(") + e2e::kDisplayMiddleColour + ") === '" + rgb + "'", 60s,
                e2e::kDisplayMiddleColour);
  }
};

TEST_F(DesktopViewPageTest, TheViewerShowsTheGuestDisplaysColours) {
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  ASSERT_NO_FATAL_FAILURE(StartBrowserDisplay());
  ASSERT_NO_FATAL_FAILURE(PaintBrowserDisplay("#3366cc"));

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
  ASSERT_NO_FATAL_FAILURE(PaintBrowserDisplay("#cc6633"));
  EXPECT_TRUE(WaitMiddle("204,102,51"));
  Eval(toggle + ".click(); true");
  EXPECT_TRUE(Wait("document.querySelectorAll('.desktop-view').length === 0"));
  EXPECT_EQ(Eval(toggle + ".textContent"), "显示画面");
}

}  // namespace
}  // namespace tolv
