/*
 * The code supplies the default appearance, checks a complete one against its limits, and loads
 * the saved one from the configuration directory. Validation stops at the first broken rule and
 * returns its message for the user, while an empty error means the value is acceptable. Loading
 * reports no errors: it starts from the defaults and lays over them each saved member that can be
 * decoded.
 */
#include "internal/desktop/appearance/appearance.h"

#include <cctype>
#include <fstream>
#include <set>

namespace tolv::desktop::appearance {

namespace {

constexpr int64_t kMaxAppearanceBytes = 1 << 20;

// Characters of UTF-8 text (continuation bytes are not counted).
size_t Characters(std::string_view s) {
  // Limits on names count characters, not bytes: "é" is C3 A9, and A9 is a continuation byte, so
  // it counts once.
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

Theme DefaultTheme(bool dark) {
  Theme t;
  t.preset = "codex";
  t.accent = "#339cff";
  t.surface = dark ? "#181818" : "#ffffff";
  t.ink = dark ? "#ffffff" : "#1a1c1f";
  t.contrast = dark ? 60 : 45;
  return t;
}

}  // namespace

Appearance DefaultAppearance() {
  Appearance a;
  a.mode = "system";
  a.uiFontSize = 14;
  a.codeFontSize = 13;
  a.pointerCursors = false;
  a.fontSmoothing = true;
  a.reducedMotion = "system";
  a.syncGuestTheme = true;
  a.lightTheme = DefaultTheme(false);
  a.darkTheme = DefaultTheme(true);
  return a;
}

namespace {

constexpr std::string_view kInterfaceColorKeys[] = {
    "sidebar", "sidebarInk", "toolbar", "toolbarInk", "chrome",   "chromeDark", "strong", "muted",
    "line",    "input",      "button",  "buttonInk",  "accentInk", "link",      "focus",  "hover",
    "selected", "selection", "success", "warning",    "danger",    "inactive"};
constexpr std::string_view kTerminalColorKeys[] = {
    "background", "foreground",  "cursor",      "cursorAccent", "selectionBackground",
    "black",      "red",         "green",       "yellow",       "blue",
    "magenta",    "cyan",        "white",       "brightBlack",  "brightRed",
    "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan",
    "brightWhite"};

bool IsColor(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  // Only the long form passes: "#fdf6e3" is accepted and "#fff" fails on its length. The cast is
  // needed because isxdigit is undefined for negative char values.
  for (char ch : c.substr(1)) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

bool ValidFont(std::string_view font) {
  // An empty font name passes both checks.
  if (Characters(font) > 200) return false;
  return font.find_first_of(";{}<>\r\n") == std::string_view::npos;
}

template <size_t N>
bool ValidColorMap(const std::map<std::string, std::string>& colors,
                   const std::string_view (&keys)[N]) {
  // The map may hold any subset of the known keys, even none, but one unknown key or malformed
  // colour rejects it whole.
  for (const auto& [key, value] : colors) {
    bool known = false;
    for (std::string_view k : keys) known = known || k == key;
    if (!known || !IsColor(value)) return false;
  }
  return true;
}

bool ValidThemeID(std::string_view id) {
  // Only ASCII is let through below, so here 80 bytes are also 80 characters.
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

// The preset is checked for length only, so an unknown or empty name is accepted.
base::Error ValidateTheme(const Theme& t) {
  if (!IsColor(t.accent) || !IsColor(t.surface) || !IsColor(t.ink)) {
    return base::Error::New("颜色须为六位十六进制值，例如 #fdf6e3");
  }
  if (t.contrast < 0 || t.contrast > 100) return base::Error::New("对比度范围为 0–100");
  if (Characters(t.preset) > 80) return base::Error::New("主题名称过长");
  if (!ValidFont(t.fonts.ui) || !ValidFont(t.fonts.code)) return base::Error::New("字体名称无效");
  if (!ValidColorMap(t.colors, kInterfaceColorKeys) ||
      !ValidColorMap(t.terminal, kTerminalColorKeys)) {
    return base::Error::New("元素颜色无效或包含不支持的颜色项目");
  }
  return {};
}

base::Error Validate(const Appearance& a) {
  if (a.mode != "system" && a.mode != "light" && a.mode != "dark") {
    return base::Error::New("请选择跟随系统、浅色或深色外观");
  }
  if (a.uiFontSize < 12 || a.uiFontSize > 24 || a.codeFontSize < 10 || a.codeFontSize > 24) {
    return base::Error::New("界面字号范围为 12–24，代码字号范围为 10–24");
  }
  if (a.reducedMotion != "system" && a.reducedMotion != "on" && a.reducedMotion != "off") {
    return base::Error::New("减少动态效果选项无效");
  }
  if (base::Error err = ValidateTheme(a.lightTheme)) return err;
  if (base::Error err = ValidateTheme(a.darkTheme)) return err;
  // Exactly 50 saved themes are still valid; the 51st is refused.
  if (a.customThemes.size() > 50) {
    return base::Error::New("最多保存 50 个自定义主题，请先删除不需要的主题");
  }
  std::set<std::string> ids;
  for (const SavedTheme& t : a.customThemes) {
    // insert reports false in second when the id is already there, so one call both records the id
    // and finds duplicates.
    if (!ValidThemeID(t.id) || !ids.insert(t.id).second) {
      return base::Error::New("自定义主题标识无效或重复");
    }
    if (Blank(t.name) || Characters(t.name) > 80) {
      return base::Error::New("请输入 1–80 个字符的主题名称");
    }
    if (base::Error err = ValidateTheme(t.lightTheme)) return err;
    if (base::Error err = ValidateTheme(t.darkTheme)) return err;
  }
  return {};
}

Appearance ReadSavedAppearance(const std::string& config_dir) {
  Appearance a = DefaultAppearance();
  std::ifstream in(config_dir + "/" + std::string(kAppearanceFile), std::ios::binary);
  // A missing file is the normal first start, not a failure. An oversized file or one that holds
  // no JSON object likewise gives the plain defaults.
  if (!in) return a;
  std::string text;
  text.assign(std::istreambuf_iterator<char>(in), {});
  if (static_cast<int64_t>(text.size()) > kMaxAppearanceBytes) return a;
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return a;
  // Member by member, so that one unreadable member keeps only its default.
  for (const auto& [key, value] : v->items()) {
    // The member is wrapped in an object of its own so that the ordinary decoder can read it
    // alone.
    json::Value one = json::Value::object();
    one[key] = value;
    auto member = json::Write(one);
    if (!member) continue;
    // Decoding goes into a copy, and a takes it over only on success, so a half-decoded member
    // leaves no trace. If uiFontSize fails and codeFontSize holds 16, the result has sizes 14 and
    // 16.
    Appearance candidate = a;
    if (!json::DecodeLenient(*member, candidate)) a = std::move(candidate);
  }
  return a;
}

}  // namespace tolv::desktop::appearance
