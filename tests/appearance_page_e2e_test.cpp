// The appearance section of the workbench page in a real browser: headless
// Chromium opens the launch URL of tolv-fullmode-harness with the real
// workbench account and no guest running. The page reports the variant of
// the system's colour scheme under mode "system" (the browser's scheme is
// set through the DevTools protocol), saving dark mode changes the page's
// colours and what the guest is told, a refused save shows the service's
// text, and a custom theme is saved and deleted again. Every wait is a
// generous bound, not a measure of speed.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/fullmode_page_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kAppearancePagePassword[] = "appearance page e2e 8";

using e2e::Js;

class AppearancePageTest : public e2e::FullModePageTest {
 protected:
  AppearancePageTest() : FullModePageTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::access(e2e::kChromiumPath, X_OK) != 0) {
      GTEST_SKIP() << e2e::kChromiumPath << " is not installed (scripts/install-deps installs it)";
    }
    ASSERT_NO_FATAL_FAILURE(ServeWithRealAccount(kAppearancePagePassword));
    ASSERT_NO_FATAL_FAILURE(OpenPage());
    ASSERT_TRUE(Scheme("light"));
    ASSERT_TRUE(Wait("!!document.querySelector('.appearance-panel .appearance-save')"));
  }
  bool Scheme(const std::string& scheme) {
    return browser_
        .Call("Emulation.setEmulatedMedia",
              {{"features", json::array({{{"name", "prefers-color-scheme"}, {"value", scheme}}})}},
              page_)
        .has_value();
  }
  // The variant the guest was last told, from guest-theme.json.
  std::string GuestVariant() {
    json j = json::parse(platform::testing::ReadFile(Config("guest-theme.json")), nullptr, false);
    return j.is_object() ? j.value("variant", "") : "";
  }
  bool WaitVariant(const std::string& variant) {
    std::string last;
    const bool ok = Eventually([&] { return (last = GuestVariant()) == variant; });
    EXPECT_TRUE(ok) << "guest-theme.json says " << last << ", not " << variant;
    return ok;
  }
  // Sets a control of the section as a person would and says so.
  void Set(const std::string& selector, const std::string& value) {
    EXPECT_EQ(Eval("(() => { const n = document.querySelector(" + Js(selector) +
                   "); if (!n) return false; n.value = " + Js(value) +
                   "; n.dispatchEvent(new Event('change', { bubbles: true })); return true; })()"),
              true)
        << selector;
  }
  void Click(const std::string& selector) {
    EXPECT_EQ(Eval("(() => { const n = document.querySelector(" + Js(selector) +
                   "); if (!n || n.disabled) return false; n.click(); return true; })()"),
              true)
        << selector;
  }
  std::string PanelColour() {
    json v = Eval("getComputedStyle(document.querySelector('.workbench-header')).backgroundColor");
    return v.is_string() ? v.get<std::string>() : "";
  }

};

TEST_F(AppearancePageTest, ModesColoursThemesAndTheGuestVariant) {
  // Mode "system" on a light system: the page says light, before any save.
  EXPECT_EQ(Eval("document.querySelector('.appearance-mode').value"), "system");
  ASSERT_TRUE(WaitVariant("light"));
  EXPECT_EQ(PanelColour(), "rgb(255, 255, 255)");
  EXPECT_FALSE(std::filesystem::exists(Config("appearance.json")));
  // The system turns dark: the page follows and tells the guest.
  ASSERT_TRUE(Scheme("dark"));
  EXPECT_TRUE(Wait("document.documentElement.dataset.theme === 'dark'"));
  EXPECT_TRUE(WaitVariant("dark"));
  EXPECT_EQ(PanelColour(), "rgb(24, 24, 24)");

  // Saving light mode on the dark system: the page's colours follow the
  // mode, and the guest is told light.
  Set(".appearance-mode", "light");
  Click(".appearance-save");
  ASSERT_TRUE(Wait("!document.querySelector('.appearance-notice').hidden"));
  EXPECT_EQ(Eval("document.querySelector('.appearance-notice').textContent"), "外观设置已保存");
  EXPECT_TRUE(WaitVariant("light"));
  EXPECT_EQ(PanelColour(), "rgb(255, 255, 255)");
  json saved = json::parse(platform::testing::ReadFile(Config("appearance.json")), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["mode"], "light");
  // Then dark mode on a light system.
  ASSERT_TRUE(Scheme("light"));
  Set(".appearance-mode", "dark");
  Click(".appearance-save");
  EXPECT_TRUE(Wait("document.documentElement.dataset.theme === 'dark'"));
  EXPECT_TRUE(WaitVariant("dark"));
  EXPECT_EQ(PanelColour(), "rgb(24, 24, 24)");

  // A size out of range is refused with the service's text; nothing changes.
  Set(".appearance-ui-font-size", "30");
  Click(".appearance-save");
  EXPECT_TRUE(Wait("document.querySelector('.appearance-notice').textContent === " +
                   Js("界面字号范围为 12–24，代码字号范围为 10–24")));
  saved = json::parse(platform::testing::ReadFile(Config("appearance.json")), nullptr, false);
  EXPECT_EQ(saved["uiFontSize"], 14);

  // A custom theme is saved under its name (shown as text) and deleted.
  Set(".appearance-ui-font-size", "14");
  Set(".appearance-theme-name-input", "<b>夜间</b>");
  Click(".appearance-theme-save");
  ASSERT_TRUE(Wait("document.querySelectorAll('.appearance-theme').length === 1"));
  EXPECT_EQ(Eval("document.querySelector('.appearance-theme-name').textContent"), "<b>夜间</b>");
  saved = json::parse(platform::testing::ReadFile(Config("appearance.json")), nullptr, false);
  ASSERT_TRUE(saved["customThemes"].is_array() && saved["customThemes"].size() == 1) << saved.dump();
  EXPECT_EQ(saved["customThemes"][0]["name"], "<b>夜间</b>");
  Click(".appearance-theme-delete");
  ASSERT_TRUE(Wait("document.querySelectorAll('.appearance-theme').length === 0"));
  saved = json::parse(platform::testing::ReadFile(Config("appearance.json")), nullptr, false);
  EXPECT_FALSE(saved.contains("customThemes")) << saved.dump();
}

}  // namespace
}  // namespace tolv
