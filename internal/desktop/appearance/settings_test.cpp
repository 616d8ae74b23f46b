/*
 * Runs the three appearance handlers against a temporary directory and checks status, body, file
 * contents and the on_saved callback. Call builds a new Settings for each request, so whatever one
 * request leaves for the next must have passed through the disk or the fixture's fields. Most
 * bodies are made by editing kDefaults, which keeps each case one change away from a valid record.
 * The Codex tests write their own home folder below the same directory.
 */
#include "internal/desktop/appearance/settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/test_request.h"

namespace tolv::desktop::appearance {
namespace {

using platform::testing::Exists;
using platform::testing::ModeOf;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// The exact bytes of a default answer, key order and final newline included. Tests below search it
// for literal fragments, so a changed default has to be changed in those fragments too.
constexpr const char* kDefaults =
    "{\"mode\":\"system\","
    "\"lightTheme\":{\"preset\":\"codex\",\"accent\":\"#339cff\",\"surface\":\"#ffffff\","
    "\"ink\":\"#1a1c1f\",\"contrast\":45,\"opaqueWindows\":false,\"fonts\":{}},"
    "\"darkTheme\":{\"preset\":\"codex\",\"accent\":\"#339cff\",\"surface\":\"#181818\","
    "\"ink\":\"#ffffff\",\"contrast\":60,\"opaqueWindows\":false,\"fonts\":{}},"
    "\"uiFontSize\":14,\"codeFontSize\":13,\"pointerCursors\":false,\"fontSmoothing\":true,"
    "\"reducedMotion\":\"system\",\"syncGuestTheme\":true,\"blurStatusNetwork\":false}\n";

class SettingsTest : public platform::testing::TempDirTest {
 protected:
  // Both callbacks capture the fixture, so home_ is read when the route runs and a test may set it
  // at any time before the call. saved_ gathers the mode of each reported save across instances.
  Settings Make() {
    Core core;
    core.config_dir = dir_;
    core.home = [this] { return home_; };
    core.on_saved = [this](const Appearance& a) { saved_.push_back(a.mode); };
    return Settings(std::move(core));
  }
  // The body selects the method: an empty one sends GET, anything else POST. An empty POST cannot
  // be expressed through this helper.
  web::ResponseRecorder Call(void (Settings::*route)(web::ResponseWriter&, web::Request&),
                             const std::string& body = "") {
    Settings s = Make();
    web::testing::RequestWithBody req(body.empty() ? "GET" : "POST", body);
    web::ResponseRecorder w;
    (s.*route)(w, req.r);
    return w;
  }
  std::string home_;
  std::vector<std::string> saved_;
};

TEST_F(SettingsTest, AFreshConfigurationAnswersTheDefaultsAndWritesNothing) {
  web::ResponseRecorder w = Call(&Settings::GetAppearance);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), kDefaults);
  // Reading the defaults must not create the file, or a fresh configuration would afterwards count
  // as saved.
  EXPECT_FALSE(Exists(dir_ + "/appearance.json"));
  Loaded loaded = LoadSavedAppearance(dir_);
  EXPECT_FALSE(loaded.saved);
  EXPECT_FALSE(loaded.err);
}

TEST_F(SettingsTest, ASaveIsCheckedWrittenPrivatelyAndReported) {
  // A body without syncGuestTheme saves true.
  std::string body = kDefaults;
  body.replace(body.find("\"mode\":\"system\""), 15, "\"mode\":\"dark\"");
  // 22 characters are the leading comma, the quoted key, the colon and true. Taking the comma
  // along keeps the remaining JSON valid.
  body.erase(body.find(",\"syncGuestTheme\":true"), 22);
  web::ResponseRecorder w = Call(&Settings::SaveAppearance, body);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_NE(w.body().find("\"mode\":\"dark\""), std::string::npos);
  EXPECT_NE(w.body().find("\"syncGuestTheme\":true"), std::string::npos);
  const std::string file = ReadFile(dir_ + "/appearance.json");
  // The file is indented while the HTTP answer is compact, so the two are checked separately and
  // not compared as text.
  EXPECT_TRUE(file.starts_with("{\n  \"mode\": \"dark\",\n")) << file;
  EXPECT_TRUE(file.ends_with("}\n"));
  EXPECT_EQ(ModeOf(dir_ + "/appearance.json"), 0600u);
  EXPECT_EQ(saved_, std::vector<std::string>{"dark"});
  // The next GET goes through the file, so equal bodies show that the write and the read lose
  // nothing.
  EXPECT_EQ(Call(&Settings::GetAppearance).body(), w.body());

  // Refusals write nothing: each answers its rule's text.
  struct Case {
    std::string from, to, text;
  };
  // Each case replaces the first match in kDefaults. The accent and fonts fragments occur in both
  // themes, and the light one comes first, so those cases break the light theme.
  for (const Case& c : std::vector<Case>{
           {"\"mode\":\"system\"", "\"mode\":\"sepia\"", "请选择跟随系统、浅色或深色外观"},
           {"\"mode\":\"system\",", "", "请选择跟随系统、浅色或深色外观"},
           {"\"uiFontSize\":14", "\"uiFontSize\":25", "界面字号范围为 12–24，代码字号范围为 10–24"},
           {"\"reducedMotion\":\"system\"", "\"reducedMotion\":\"always\"", "减少动态效果选项无效"},
           {"\"accent\":\"#339cff\"", "\"accent\":\"#fff\"", "颜色须为六位十六进制值，例如 #fdf6e3"},
           {"\"contrast\":45", "\"contrast\":-1", "对比度范围为 0–100"},
           {"\"fonts\":{}", "\"fonts\":{\"ui\":\"a;b\"}", "字体名称无效"},
           {"\"fonts\":{}", "\"fonts\":{},\"colors\":{\"paper\":\"#000000\"}",
            "元素颜色无效或包含不支持的颜色项目"},
       }) {
    std::string bad = kDefaults;
    bad.replace(bad.find(c.from), c.from.size(), c.to);
    // The file still holds the dark record saved above. Comparing it around the request shows that
    // a refusal neither rewrites nor empties it.
    const std::string before = ReadFile(dir_ + "/appearance.json");
    web::ResponseRecorder refused = Call(&Settings::SaveAppearance, bad);
    EXPECT_EQ(refused.status(), 400) << c.to;
    EXPECT_EQ(refused.body(), c.text + "\n") << c.to;
    EXPECT_EQ(ReadFile(dir_ + "/appearance.json"), before);
  }
  // An unknown key is the strict reader's refusal.
  std::string unknown = kDefaults;
  // Position 1 is just after the opening brace, giving {"paper":1,"mode":... with every valid key
  // still present, so the unknown key is the one possible reason for the refusal.
  unknown.insert(1, "\"paper\":1,");
  web::ResponseRecorder refused = Call(&Settings::SaveAppearance, unknown);
  EXPECT_EQ(refused.status(), 400);
  EXPECT_NE(refused.body().find("paper"), std::string::npos);
  // Still the single entry of the first save: none of the refused bodies reached on_saved.
  EXPECT_EQ(saved_.size(), 1u);
}

TEST_F(SettingsTest, AHandEditedFileThatBreaksARuleAnswersThatRule) {
  // The unknown key is there on purpose. The answer must name the mode rule, which shows that
  // reading the file tolerates extra keys where a posted body does not.
  WriteFile(dir_ + "/appearance.json", "{\"mode\":\"sepia\",\"other\":1}", 0600);
  web::ResponseRecorder w = Call(&Settings::GetAppearance);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "请选择跟随系统、浅色或深色外观\n");
  // Truncated JSON fails in decoding, before any rule is checked, so the general read error is
  // expected.
  WriteFile(dir_ + "/appearance.json", "{\"mode\":", 0600);
  w = Call(&Settings::GetAppearance);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "无法读取已保存的外观设置\n");
  // Keys missing from the file keep their defaults.
  WriteFile(dir_ + "/appearance.json", "{\"mode\":\"light\",\"unknown\":true}", 0600);
  Loaded loaded = LoadSavedAppearance(dir_);
  EXPECT_TRUE(loaded.saved);
  EXPECT_EQ(loaded.record.mode, "light");
  EXPECT_EQ(loaded.record.uiFontSize, 14);
}

TEST_F(SettingsTest, TheCodexImportMapsTheDesktopTable) {
  home_ = dir_ + "/home";
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  // The home folder exists but has no .codex directory yet, so this reaches the missing
  // configuration error and not the one for an unknown home.
  web::ResponseRecorder w = Call(&Settings::CodexAppearance);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "未找到本机 Codex 配置\n");
  ASSERT_EQ(::mkdir((home_ + "/.codex").c_str(), 0700), 0);
  WriteFile(home_ + "/.codex/config.toml", "[desktop\nbroken = ", 0600);
  w = Call(&Settings::CodexAppearance);
  EXPECT_EQ(w.body(), "无法解析本机 Codex 配置\n");

  WriteFile(home_ + "/.codex/config.toml", "model = \"x\"\n", 0600);
  // Valid TOML without a desktop table skips the whole mapping. What remains is the defaults with
  // the import's own code size of 12 in place of 13.
  auto [plain, plain_err] = ReadCodexAppearance(home_ + "/.codex/config.toml");
  EXPECT_FALSE(plain_err);
  Appearance expected = DefaultAppearance();
  expected.codeFontSize = 12;
  EXPECT_EQ(plain, expected);

  // Leaves out codeFontSize and everything for the light theme, so the checks below cover values
  // carried over as well as values that must stay. The upper-case ink also has to pass the colour
  // rule.
  WriteFile(home_ + "/.codex/config.toml",
            "[desktop]\nappearanceTheme = \"dark\"\nsansFontSize = 16\n"
            "appearanceDarkCodeThemeId = \"night\"\nusePointerCursors = true\n"
            "useFontSmoothing = false\n"
            "[desktop.appearanceDarkChromeTheme]\naccent = \"#112233\"\nsurface = \"#000000\"\n"
            "ink = \"#FFFFFF\"\ncontrast = 70\nopaqueWindows = true\n"
            "fonts = { ui = \"Inter\", code = \"Fira Code\" }\n",
            0600);
  WriteFile(home_ + "/.codex/.codex-global-state.json", "{\"reduced-motion-preference\":\"on\"}", 0600);
  auto [a, err] = ReadCodexAppearance(home_ + "/.codex/config.toml");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(a.mode, "dark");
  EXPECT_EQ(a.uiFontSize, 16);
  EXPECT_EQ(a.codeFontSize, 12);
  EXPECT_TRUE(a.pointerCursors);
  EXPECT_FALSE(a.fontSmoothing);
  EXPECT_EQ(a.reducedMotion, "on");
  // Without a light table or preset id the light theme keeps its colours, and its preset falls
  // back to codex.
  EXPECT_EQ(a.lightTheme, DefaultAppearance().lightTheme);
  EXPECT_EQ(a.darkTheme.preset, "night");
  EXPECT_EQ(a.darkTheme.accent, "#112233");
  EXPECT_EQ(a.darkTheme.contrast, 70);
  EXPECT_TRUE(a.darkTheme.opaqueWindows);
  EXPECT_EQ(a.darkTheme.fonts.code, "Fira Code");
  w = Call(&Settings::CodexAppearance);
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(Exists(dir_ + "/appearance.json"));  // nothing saved

  // A chrome theme without surface fails the colour rule.
  WriteFile(home_ + "/.codex/config.toml",
            "[desktop.appearanceLightChromeTheme]\naccent = \"#112233\"\nink = \"#000000\"\n", 0600);
  // The absent surface arrives as an empty string, not as the default white, and so breaks the
  // rule.
  w = Call(&Settings::CodexAppearance);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "颜色须为六位十六进制值，例如 #fdf6e3\n");
}

}  // namespace
}  // namespace tolv::desktop::appearance
