// The workbench's appearance: appearance.json in the configuration
// directory, also the body of POST /api/appearance.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::desktop::appearance {

struct Fonts {
  std::string ui;
  std::string code;
  friend bool operator==(const Fonts&, const Fonts&) = default;
};
constexpr auto JsonFields(const Fonts*) {
  return json::Fields(json::Field("ui", &Fonts::ui, json::OmitEmpty),
                      json::Field("code", &Fonts::code, json::OmitEmpty));
}

struct Theme {
  std::string preset;
  std::string accent;
  std::string surface;
  std::string ink;
  int64_t contrast = 0;
  bool opaqueWindows = false;
  Fonts fonts;
  std::map<std::string, std::string> colors;
  std::map<std::string, std::string> terminal;
  friend bool operator==(const Theme&, const Theme&) = default;
};
constexpr auto JsonFields(const Theme*) {
  using T = Theme;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("preset", &T::preset), Field("accent", &T::accent),
                      Field("surface", &T::surface), Field("ink", &T::ink),
                      Field("contrast", &T::contrast), Field("opaqueWindows", &T::opaqueWindows),
                      Field("fonts", &T::fonts), Field("colors", &T::colors, OmitEmpty),
                      Field("terminal", &T::terminal, OmitEmpty));
}

// A theme pair the user saved under a name.
struct SavedTheme {
  std::string id;
  std::string name;
  Theme lightTheme;
  Theme darkTheme;
  friend bool operator==(const SavedTheme&, const SavedTheme&) = default;
};
constexpr auto JsonFields(const SavedTheme*) {
  using S = SavedTheme;
  return json::Fields(json::Field("id", &S::id), json::Field("name", &S::name),
                      json::Field("lightTheme", &S::lightTheme),
                      json::Field("darkTheme", &S::darkTheme));
}

struct Appearance {
  std::vector<SavedTheme> customThemes;
  std::string mode;
  Theme lightTheme;
  Theme darkTheme;
  int64_t uiFontSize = 0;
  int64_t codeFontSize = 0;
  bool pointerCursors = false;
  bool fontSmoothing = false;
  std::string reducedMotion;
  bool syncGuestTheme = false;
  bool blurStatusNetwork = false;
  friend bool operator==(const Appearance&, const Appearance&) = default;
};
constexpr auto JsonFields(const Appearance*) {
  using A = Appearance;
  using json::Field;
  return json::Fields(Field("customThemes", &A::customThemes, json::OmitEmpty), Field("mode", &A::mode),
                      Field("lightTheme", &A::lightTheme), Field("darkTheme", &A::darkTheme),
                      Field("uiFontSize", &A::uiFontSize), Field("codeFontSize", &A::codeFontSize),
                      Field("pointerCursors", &A::pointerCursors),
                      Field("fontSmoothing", &A::fontSmoothing),
                      Field("reducedMotion", &A::reducedMotion),
                      Field("syncGuestTheme", &A::syncGuestTheme),
                      Field("blurStatusNetwork", &A::blurStatusNetwork));
}

// The record of appearance.json.
inline constexpr std::string_view kAppearanceFile = "appearance.json";

// The appearance without appearance.json: mode "system", interface font 14,
// code font 13, pointer cursors off, font smoothing on, reduced motion
// "system", guest theme sync on, both themes with preset "codex" and accent
// "#339cff", the light one on surface "#ffffff" with ink "#1a1c1f" and
// contrast 45, the dark one on "#181818" with "#ffffff" and contrast 60.
Appearance DefaultAppearance();

// The first broken rule of the record, in the order: mode (system, light,
// dark), font sizes (interface 12 to 24, code 10 to 24), reduced motion
// (system, on, off), the light then the dark theme, at most 50 custom
// themes, and for each its id (^[a-zA-Z0-9_-]{1,80}$, unique), its name (not
// blank, at most 80 characters) and its two themes. The error's text is
// shown to the caller.
base::Error Validate(const Appearance& a);
// The first broken rule of a theme: colours ("#" and six hex digits),
// contrast 0 to 100, preset at most 80 characters, fonts of at most 200
// characters without ; { } < > or line breaks, and colour maps of the known
// keys with colour values.
base::Error ValidateTheme(const Theme& t);

// The defaults with appearance.json of the configuration directory read over
// them; a missing, unreadable or invalid file leaves the defaults, members
// that cannot be read keep theirs. Nothing is validated.
Appearance ReadSavedAppearance(const std::string& config_dir);

}  // namespace tolv::desktop::appearance
