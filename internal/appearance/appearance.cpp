/*
 * Supplies the built-in look, checks an Appearance against its limits and loads a saved one from
 * the config directory. Loading starts from the defaults and lays the readable members of the JSON
 * file over them, so a missing or broken file gives the defaults, not an error. Loading decodes
 * without calling Validate.
 */
#include "internal/appearance/appearance.h"

#include <fstream>
#include <set>

namespace tolv::appearance {

namespace {

constexpr int64_t kMaxAppearanceBytes = 1 << 20;

// Characters of UTF-8 text (continuation bytes are not counted).
size_t Characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // The top two bits of a continuation byte are 10. "名" is E5 90 8D, so E5 alone counts and the
    // result is 1, not 3.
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

base::Error Validate(const Appearance& a) {
  if (a.mode != "system" && a.mode != "light" && a.mode != "dark") {
    return base::Error::New("外观模式无效");
  }
  if (a.uiFontSize < 12 || a.uiFontSize > 24) return base::Error::New("界面字号需要在 12 至 24 之间");
  if (a.codeFontSize < 10 || a.codeFontSize > 24) {
    return base::Error::New("代码字号需要在 10 至 24 之间");
  }
  if (a.reducedMotion != "system" && a.reducedMotion != "on" && a.reducedMotion != "off") {
    return base::Error::New("减少动态效果设置无效");
  }
  if (a.customThemes.size() > 50) return base::Error::New("自定义主题最多 50 个");
  std::set<std::string> ids;
  for (const SavedTheme& t : a.customThemes) {
    // insert gives false in second when the id is already in the set, so a repeated id fails as an
    // empty one does.
    if (t.id.empty() || !ids.insert(t.id).second) return base::Error::New("自定义主题编号无效或重复");
    const size_t n = Characters(t.name);
    if (n < 1 || n > 80) return base::Error::New("自定义主题名称需要 1 至 80 个字符");
  }
  return {};
}

Appearance ReadSavedAppearance(const std::string& config_dir) {
  Appearance a = DefaultAppearance();
  std::ifstream in(config_dir + "/" + std::string(kAppearanceFile), std::ios::binary);
  if (!in) return a;
  std::string text;
  text.assign(std::istreambuf_iterator<char>(in), {});
  if (static_cast<int64_t>(text.size()) > kMaxAppearanceBytes) return a;
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return a;
  // Member by member, so that one unreadable member keeps only its default.
  for (const auto& [key, value] : v->items()) {
    json::Value one = json::Value::object();
    one[key] = value;
    auto member = json::Write(one);
    if (!member) continue;
    // Decode into a copy: a decode that fails part way may already have changed fields, and they
    // are dropped with the copy.
    Appearance candidate = a;
    if (!json::DecodeLenient(*member, candidate)) a = std::move(candidate);
  }
  return a;
}

}  // namespace tolv::appearance
