// The workbench's light or dark look carried into a running guest:
// tolv-fullmode-harness with the stand-in guest and its stand-in browser
// controller, the guest's own theme program run as the work user. Every
// wait is a generous bound, not a measure of speed.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/fullmode_test.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using nlohmann::json;

constexpr char kAppearancePassword[] = "appearance e2e 8";

class GuestThemeTest : public e2e::FullModeTest {
 protected:
  GuestThemeTest() : FullModeTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest needs root";
    ASSERT_NO_FATAL_FAILURE(ServeWithRealAccount(kAppearancePassword));
    ASSERT_NO_FATAL_FAILURE(StartGuest());
  }

  std::string ControllerLog() {
    return platform::testing::ReadFile(InstanceDir() + "/browser-controller.jsonl");
  }
  size_t ThemeRequests(const std::string& variant) {
    const std::string want = json{{"variant", variant}}.dump();
    size_t n = 0;
    std::istringstream in(ControllerLog());
    for (std::string line; std::getline(in, line);) {
      json entry = json::parse(line, nullptr, false);
      n += entry.is_object() && entry["path"] == "/theme" && entry["body"].dump() == want;
    }
    return n;
  }
  // The guest's variant file of the SSH login (the work user on a guest of
  // its own) and its mode ("" when missing).
  std::string GuestVariant() {
    auto [code, out, err] = InGuest(
        "f=$HOME/.config/workbench/theme-variant; [ -f $f ] && stat -c %a $f && cat $f");
    return code == 0 ? out : "";
  }
};

TEST_F(GuestThemeTest, TheSavedModeAndTheReportedVariantReachTheGuest) {
  auto defaults = Get("/api/appearance");
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  json record = json::parse(defaults.body);
  record["mode"] = "dark";
  auto saved = Post("/api/appearance", record);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(Eventually([&] { return ThemeRequests("dark") >= 1; })) << ControllerLog();
  EXPECT_TRUE(Eventually([&] { return GuestVariant() == "600\ndark\n"; })) << GuestVariant();

  // The page's effective variant, reported while sync is on.
  auto reported = Post("/api/appearance/guest-theme", {{"variant", "light"}});
  ASSERT_EQ(reported.status, 200) << reported.body;
  EXPECT_EQ(json::parse(reported.body), json({{"ok", true}, {"variant", "light"}, {"synced", true}}));
  EXPECT_EQ(GuestVariant(), "600\nlight\n");

  // A browser that refuses the theme: not synced, and the guest keeps its file.
  std::ofstream(InstanceDir() + "/browser-controller-script.json")
      << json{{"POST /theme", {{"status", 500}, {"body", "no"}}}}.dump();
  auto refused = Post("/api/appearance/guest-theme", {{"variant", "dark"}});
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["synced"], false) << refused.body;
}

}  // namespace
}  // namespace tolv
