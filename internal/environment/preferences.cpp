#include "internal/environment/preferences.h"

#include "internal/records/private.h"

namespace tolv::environment {

Preferences DefaultPreferences() {
  Preferences p;
  p.keyboard = "native";
  p.auto_timezone = true;
  p.auto_language = true;
  p.project_file_cache = true;
  return p;
}

Preferences ReadPreferences(std::string_view config_dir, base::Error* problem) {
  Preferences prefs = DefaultPreferences();
  const std::string path = std::string(config_dir) + "/" + std::string(kPreferencesFile);
  auto bytes = records::ReadPrivateBytes(path, kMaxPreferencesBytes + 1);
  if (!bytes && base::Is(bytes.error(), base::ErrNotExist())) {
    prefs.host_plugins_off = "commands";
    return prefs;
  }
  // The file exists: a missing auto_language key means off.
  prefs.auto_language = false;
  base::Error err;
  if (!bytes) {
    err = bytes.error();
  } else if (auto parsed = json::Parse(*bytes, {kMaxPreferencesBytes}); !parsed) {
    // Not JSON at all: nothing is taken from it.
    err = parsed.error();
  } else {
    err = json::DecodeLenient(*bytes, prefs, {kMaxPreferencesBytes});
  }
  if (problem != nullptr) *problem = err;
  return prefs;
}

void FillKeyboard(Preferences& prefs) {
  if (prefs.keyboard.empty()) prefs.keyboard = "native";
}

}  // namespace tolv::environment
