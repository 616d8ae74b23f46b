/*
 * Pins down the default look, the validation rules and the tolerant reading of appearance.json.
 * The validation table starts each case from fresh defaults, changes one setting and compares the
 * exact message, so a reworded error in the validator must be changed here too. The file test goes
 * from no file to a partly readable one and then to one that is not JSON.
 */
#include "internal/desktop/appearance/appearance.h"

#include <fstream>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::desktop::appearance {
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

// A custom theme with the default colours.
SavedTheme Custom(std::string id, std::string name) {
  // The themes come from the defaults, so they pass the colour rules and a failing case can be
  // traced to the id, the name or the value that the case itself changes.
  const Appearance d = DefaultAppearance();
  return SavedTheme{std::move(id), std::move(name), d.lightTheme, d.darkTheme};
}

TEST(Appearance, ValidateGivesTheFirstBrokenRule) {
  struct Case {
    // A plain function pointer, so the lambdas in the table must not capture; they build their
    // values inside their own bodies.
    void (*change)(Appearance&);
    const char* error;  // "" when it passes
  };
  const char* kMode = "请选择跟随系统、浅色或深色外观";
  const char* kSizes = "界面字号范围为 12–24，代码字号范围为 10–24";
  const char* kColor = "颜色须为六位十六进制值，例如 #fdf6e3";
  const char* kElements = "元素颜色无效或包含不支持的颜色项目";
  const char* kId = "自定义主题标识无效或重复";
  const char* kName = "请输入 1–80 个字符的主题名称";
  for (const Case& c : {
           // Size limits are tried on both sides: interface size 24 passes and 25 fails, 12 passes
           // and 11 fails, and for the code size 10 passes and 9 fails.
           Case{[](Appearance& a) { a.mode = "dark"; }, ""},
           Case{[](Appearance& a) { a.mode = "sepia"; }, kMode},
           Case{[](Appearance& a) { a.mode = ""; }, kMode},
           Case{[](Appearance& a) { a.uiFontSize = 12; }, ""},
           Case{[](Appearance& a) { a.uiFontSize = 24; }, ""},
           Case{[](Appearance& a) { a.uiFontSize = 25; }, kSizes},
           Case{[](Appearance& a) { a.uiFontSize = 11; }, kSizes},
           Case{[](Appearance& a) { a.codeFontSize = 10; }, ""},
           Case{[](Appearance& a) { a.codeFontSize = 9; }, kSizes},
           Case{[](Appearance& a) { a.reducedMotion = "on"; }, ""},
           Case{[](Appearance& a) { a.reducedMotion = "always"; }, "减少动态效果选项无效"},
           Case{[](Appearance& a) { a.lightTheme.accent = "#FDF6E3"; }, ""},
           Case{[](Appearance& a) { a.lightTheme.accent = "#fff"; }, kColor},
           Case{[](Appearance& a) { a.darkTheme.ink = "339cff"; }, kColor},
           Case{[](Appearance& a) { a.darkTheme.contrast = -1; }, "对比度范围为 0–100"},
           Case{[](Appearance& a) { a.darkTheme.contrast = 101; }, "对比度范围为 0–100"},
           Case{[](Appearance& a) { a.lightTheme.preset = std::string(81, 'p'); }, "主题名称过长"},
           Case{[](Appearance& a) { a.lightTheme.fonts.ui = "a;b"; }, "字体名称无效"},
           Case{[](Appearance& a) { a.lightTheme.fonts.code = std::string(201, 'f'); }, "字体名称无效"},
           Case{[](Appearance& a) { a.lightTheme.colors = {{"sidebar", "#000000"}}; }, ""},
           Case{[](Appearance& a) { a.lightTheme.colors = {{"paper", "#000000"}}; }, kElements},
           Case{[](Appearance& a) { a.darkTheme.terminal = {{"brightCyan", "#00ffff"}}; }, ""},
           Case{[](Appearance& a) { a.darkTheme.terminal = {{"sidebar", "#00ffff"}}; }, kElements},
           Case{[](Appearance& a) { a.darkTheme.terminal = {{"red", "red"}}; }, kElements},
           Case{[](Appearance& a) { a.customThemes = {Custom("a_b-1", "名")}; }, ""},
           Case{[](Appearance& a) { a.customThemes = {Custom("", "x")}; }, kId},
           Case{[](Appearance& a) { a.customThemes = {Custom("a b", "x")}; }, kId},
           Case{[](Appearance& a) { a.customThemes = {Custom("a", "x"), Custom("a", "y")}; }, kId},
           Case{[](Appearance& a) { a.customThemes = {Custom("a", "")}; }, kName},
           Case{[](Appearance& a) { a.customThemes = {Custom("a", "   ")}; }, kName},
           Case{[](Appearance& a) {
                  // This character takes three bytes in UTF-8, so 80 of them are 240 bytes; the
                  // case passes because the limit counts characters, not bytes.
                  std::string name;
                  for (int i = 0; i < 80; ++i) name += "名";
                  a.customThemes = {Custom("a", name)};
                },
                ""},
           Case{[](Appearance& a) {
                  SavedTheme t = Custom("a", "x");
                  // Five hex digits instead of six. The rest of the record is valid, so the colour
                  // message proves that themes inside customThemes are checked as well.
                  t.darkTheme.surface = "#12345";
                  a.customThemes = {t};
                },
                kColor},
           Case{[](Appearance& a) {
                  // The ids "0" to "50" are distinct and well formed, so the 51 entries break the
                  // count rule alone.
                  for (int i = 0; i < 51; ++i) a.customThemes.push_back(Custom(std::to_string(i), "x"));
                },
                "最多保存 50 个自定义主题，请先删除不需要的主题"},
       }) {
    Appearance a = DefaultAppearance();
    c.change(a);
    base::Error err = Validate(a);
    EXPECT_EQ(err ? err.message() : "", c.error);
  }
}

class SavedAppearanceTest : public platform::testing::TempDirTest {};

TEST_F(SavedAppearanceTest, ReadsOverTheDefaults) {
  EXPECT_EQ(ReadSavedAppearance(dir_), DefaultAppearance());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read. "big" is no number, so uiFontSize keeps its default 14 while the
  // members around it are taken.
  std::ofstream(Path("appearance.json")) << R"({"mode":"dark","uiFontSize":"big","codeFontSize":16})";
  Appearance a = ReadSavedAppearance(dir_);
  EXPECT_EQ(a.mode, "dark");
  EXPECT_EQ(a.uiFontSize, 14);
  EXPECT_EQ(a.codeFontSize, 16);
  std::ofstream(Path("appearance.json"), std::ios::trunc) << "not json";
  EXPECT_EQ(ReadSavedAppearance(dir_), DefaultAppearance());
}

}  // namespace
}  // namespace tolv::desktop::appearance
