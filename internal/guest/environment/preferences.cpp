#include "internal/guest/environment/preferences.h"

#include "internal/foundation/records/private.h"

namespace tolv::guest::environment {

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
  if (!bytes) {
    // Only a missing file switches the command plugins off; a file that is
    // there but cannot be read leaves every default, auto_language too.
    if (base::Is(bytes.error(), base::ErrNotExist())) {
      prefs.host_plugins_off = "commands";
    } else if (problem != nullptr) {
      *problem = bytes.error();
    }
    return prefs;
  }
  // The file was read: a missing auto_language key means off.
  prefs.auto_language = false;
  base::Error err;
  if (auto parsed = json::Parse(*bytes, {kMaxPreferencesBytes}); !parsed) {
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

}  // namespace tolv::guest::environment
