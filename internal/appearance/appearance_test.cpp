/*
 * Tests the defaults, the limits Validate sets and the reading of a saved file. The range test
 * makes one change to a fresh default value per case, and the file test goes from no file to a
 * partly readable one to one that is not JSON.
 */
#include "internal/appearance/appearance.h"

#include <fstream>

#include <gtest/gtest.h>

#include "internal/platform/test_util.h"

namespace tolv::appearance {
namespace {

TEST(Appearance, DefaultsPass) {
  Appearance a = DefaultAppearance();
  EXPECT_FALSE(Validate(a));
  EXPECT_EQ(a.lightTheme.surface, "#ffffff");
  EXPECT_EQ(a.darkTheme.surface, "#181818");
  EXPECT_EQ(a.lightTheme.ink, "#1a1c1f");
  EXPECT_EQ(a.darkTheme.ink, "#ffffff");
  EXPECT_EQ(a.darkTheme.accent, "#339cff");
  EXPECT_TRUE(a.fontSmoothing);
  EXPECT_TRUE(a.syncGuestTheme);
}

TEST(Appearance, ValidateRanges) {
  struct Case {
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(Appearance&);
    bool ok;
  };
  for (const Case& c : {
           Case{[](Appearance& a) { a.mode = "dark"; }, true},
           Case{[](Appearance& a) { a.mode = "sepia"; }, false},
           Case{[](Appearance& a) { a.uiFontSize = 12; }, true},
           Case{[](Appearance& a) { a.uiFontSize = 25; }, false},
           Case{[](Appearance& a) { a.uiFontSize = 11; }, false},
           Case{[](Appearance& a) { a.codeFontSize = 10; }, true},
           Case{[](Appearance& a) { a.codeFontSize = 9; }, false},
           Case{[](Appearance& a) { a.reducedMotion = "on"; }, true},
           Case{[](Appearance& a) { a.reducedMotion = "maybe"; }, false},
           Case{[](Appearance& a) { a.customThemes = {SavedTheme{"a", "名", {}, {}}}; }, true},
           Case{[](Appearance& a) { a.customThemes = {SavedTheme{"", "x", {}, {}}}; }, false},
           Case{[](Appearance& a) {
                  // Both names are valid, so the repeated id alone makes this fail.
                  a.customThemes = {SavedTheme{"a", "x", {}, {}}, SavedTheme{"a", "y", {}, {}}};
                },
                false},
           Case{[](Appearance& a) { a.customThemes = {SavedTheme{"a", "", {}, {}}}; }, false},
           Case{[](Appearance& a) {
                  std::string name;
                  // 80 characters but 240 bytes: this passes because the limit counts characters.
                  for (int i = 0; i < 80; ++i) name += "名";
                  a.customThemes = {SavedTheme{"a", name, {}, {}}};
                },
                true},
           Case{[](Appearance& a) { a.customThemes.resize(51, SavedTheme{"x", "x", {}, {}}); },
                false},
       }) {
    Appearance a = DefaultAppearance();
    c.change(a);
    EXPECT_EQ(!Validate(a), c.ok);
  }
}

class SavedAppearanceTest : public platform::testing::TempDirTest {};

TEST_F(SavedAppearanceTest, ReadsOverTheDefaults) {
  EXPECT_EQ(ReadSavedAppearance(dir_), DefaultAppearance());
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // read below.
  std::ofstream(Path("appearance.json")) << R"({"mode":"dark","uiFontSize":"big","codeFontSize":16})";
  Appearance a = ReadSavedAppearance(dir_);
  EXPECT_EQ(a.mode, "dark");
  // Text where a number belongs keeps the default 14, and codeFontSize after it still gets
  // through.
  EXPECT_EQ(a.uiFontSize, 14);
  EXPECT_EQ(a.codeFontSize, 16);
  std::ofstream(Path("appearance.json"), std::ios::trunc) << "not json";
  EXPECT_EQ(ReadSavedAppearance(dir_), DefaultAppearance());
}

}  // namespace
}  // namespace tolv::appearance
