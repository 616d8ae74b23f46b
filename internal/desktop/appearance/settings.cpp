/*
 * Answers the appearance routes from one kind of record, built by laying a source over the
 * defaults and then checking it with Validate. The saved file is read again for each request, so
 * Settings holds no cached copy and a hand edit shows at the next GET. A save runs in a fixed
 * order: decode, check, write, then tell on_saved. The Codex preview takes the same check but
 * writes nothing.
 */
#include "internal/desktop/appearance/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include <toml++/toml.h>

#include "internal/foundation/records/private.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::desktop::appearance {

namespace {

// 1,048,576 bytes; a file of exactly that size is still accepted.
constexpr int64_t kMaxFile = int64_t{1} << 20;

std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.assign(std::istreambuf_iterator<char>(in), {});
  // The size is tested after the whole file is in memory, so the limit decides what is accepted,
  // not how much is read. Missing, unreadable and oversized files all give nullopt, and callers
  // cannot tell them apart.
  if (in.bad() || static_cast<int64_t>(text.size()) > kMaxFile) return std::nullopt;
  return text;
}

// The result is joined with "/" by the caller: "config.toml" gives ".", and "/config.toml" gives
// an empty string, which still joins to a path in the root.
std::string DirOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A theme from a Codex chrome theme table.
Theme ThemeFrom(const toml::table& t) {
  // Absent keys become empty strings, zero or false, not the defaults. A partial table therefore
  // reaches Validate incomplete and is refused, instead of being mixed with default colours.
  Theme out;
  out.accent = t["accent"].value_or(std::string());
  out.surface = t["surface"].value_or(std::string());
  out.ink = t["ink"].value_or(std::string());
  out.contrast = t["contrast"].value_or(int64_t{0});
  out.opaqueWindows = t["opaqueWindows"].value_or(false);
  out.fonts.ui = t["fonts"]["ui"].value_or(std::string());
  out.fonts.code = t["fonts"]["code"].value_or(std::string());
  return out;
}

void PlainError(web::ResponseWriter& w, std::string_view text) {
  webjson::RequestError(w, base::Error::New(std::string(text)));
}

}  // namespace

Loaded LoadSavedAppearance(const std::string& config_dir) {
  Loaded out;
  out.record = DefaultAppearance();
  const std::string path = config_dir + "/" + std::string(kAppearanceFile);
  struct stat st {};
  // Only ENOENT means a fresh configuration. Other stat failures go on to ReadText, so an
  // unreadable file is reported and not passed off as the defaults.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return out;
  auto text = ReadText(path);
  // Decoding works on a copy seeded with the defaults: keys the file lacks keep their values, and
  // a failed decode leaves out.record untouched.
  Appearance decoded = out.record;
  if (!text || json::DecodeLenient(*text, decoded)) {
    out.err = base::Error::New("无法读取已保存的外观设置");
    return out;
  }
  out.record = std::move(decoded);
  // The record is already in place when a rule fails, so the caller gets the offending values
  // together with the error, and saved stays false.
  out.err = Validate(out.record);
  out.saved = !out.err;
  return out;
}

std::pair<Appearance, base::Error> ReadCodexAppearance(const std::string& config_toml) {
  Appearance a = DefaultAppearance();
  a.codeFontSize = 12;
  auto text = ReadText(config_toml);
  if (!text) return {a, base::Error::New("未找到本机 Codex 配置")};
  toml::table doc;
  try {
    doc = toml::parse(*text, config_toml);
  } catch (const toml::parse_error&) {
    return {a, base::Error::New("无法解析本机 Codex 配置")};
  }
  if (const toml::table* desktop = doc["desktop"].as_table()) {
    const toml::table& d = *desktop;
    if (auto mode = d["appearanceTheme"].value<std::string>(); mode && !mode->empty()) a.mode = *mode;
    if (const toml::table* light = d["appearanceLightChromeTheme"].as_table())
      a.lightTheme = ThemeFrom(*light);
    if (const toml::table* dark = d["appearanceDarkChromeTheme"].as_table())
      a.darkTheme = ThemeFrom(*dark);
    const std::string light_preset = d["appearanceLightCodeThemeId"].value_or(std::string());
    const std::string dark_preset = d["appearanceDarkCodeThemeId"].value_or(std::string());
    // Must follow ThemeFrom, which replaces the whole theme and leaves preset empty. It also runs
    // when there is no chrome table.
    a.lightTheme.preset = light_preset.empty() ? "codex" : light_preset;
    a.darkTheme.preset = dark_preset.empty() ? "codex" : dark_preset;
    // Zero stands for "not given" and keeps the earlier size. Other values pass through, so 25 is
    // left for Validate to refuse.
    if (int64_t ui = d["sansFontSize"].value_or(int64_t{0}); ui != 0) a.uiFontSize = ui;
    if (int64_t code = d["codeFontSize"].value_or(int64_t{0}); code != 0) a.codeFontSize = code;
    a.pointerCursors = d["usePointerCursors"].value_or(false);
    if (auto smoothing = d["useFontSmoothing"].value<bool>()) a.fontSmoothing = *smoothing;
  }
  // This file is optional: if it is missing, malformed or not an object, the default motion
  // setting stays and no error is raised.
  if (auto state = ReadText(DirOfPath(config_toml) + "/.codex-global-state.json")) {
    auto v = json::Parse(*state);
    if (v && v->is_object()) {
      auto it = v->find("reduced-motion-preference");
      if (it != v->end() && it->is_string() && !it->get<std::string>().empty())
        a.reducedMotion = it->get<std::string>();
    }
  }
  base::Error err = Validate(a);
  return {std::move(a), std::move(err)};
}

Settings::Settings(Core core) : core_(std::move(core)) {}

void Settings::GetAppearance(web::ResponseWriter& w, web::Request&) {
  Loaded loaded = LoadSavedAppearance(core_.config_dir);
  if (loaded.err) return webjson::RequestError(w, loaded.err);
  webjson::JSONReply(w, loaded.record);
}

void Settings::SaveAppearance(web::ResponseWriter& w, web::Request& r) {
  Appearance a;
  // Set before decoding, because a key absent from the body keeps the value already in the record.
  // The other fields do not start from DefaultAppearance here, so a body without mode is refused.
  a.syncGuestTheme = true;
  if (!webjson::ReadJSON(w, r, a, kAppearanceBodyLimit)) return;
  if (base::Error err = Validate(a)) return webjson::RequestError(w, err);
  if (records::WritePrivate(core_.config_dir + "/" + std::string(kAppearanceFile), a)) {
    return PlainError(w, "外观设置未能保存，请重试");
  }
  // Reached only once the file is written, so the callback never sees a record that failed the
  // check or the write.
  if (core_.on_saved) core_.on_saved(a);
  webjson::JSONReply(w, a);
}

void Settings::CodexAppearance(web::ResponseWriter& w, web::Request&) {
  const std::string home = core_.home ? core_.home() : "";
  if (home.empty()) return PlainError(w, "无法定位本机用户目录");
  auto [a, err] = ReadCodexAppearance(home + "/.codex/config.toml");
  if (err) return webjson::RequestError(w, err);
  webjson::JSONReply(w, a);
}

}  // namespace tolv::desktop::appearance
