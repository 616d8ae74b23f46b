// The appearance routes: the saved record, saving a checked one, and a
// preview built from the local Codex desktop application's settings.
#pragma once

#include <functional>
#include <string>

#include "internal/desktop/appearance/appearance.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/http.h"

namespace tolv::desktop::appearance {

// The largest body of POST /api/appearance.
inline constexpr int64_t kAppearanceBodyLimit = 524288;

// What the saved record gives: the record (the defaults when none is
// saved), whether one is saved, and the broken rule or read failure.
struct Loaded {
  Appearance record;
  bool saved = false;
  base::Error err;
};

// appearance.json of config_dir decoded over the defaults (unknown keys
// ignored) and checked; a missing file gives the defaults, not saved.
Loaded LoadSavedAppearance(const std::string& config_dir);

// A record from a Codex config.toml (and .codex-global-state.json beside
// it), checked; the record comes with the check's error.
std::pair<Appearance, base::Error> ReadCodexAppearance(const std::string& config_toml);

struct Core {
  std::string config_dir;
  // The user's home folder ("" when unknown).
  std::function<std::string()> home;
  // Called after a successful save with the saved record.
  std::function<void(const Appearance&)> on_saved;
};

class Settings {
 public:
  explicit Settings(Core core);

  void GetAppearance(web::ResponseWriter& w, web::Request& r);
  void SaveAppearance(web::ResponseWriter& w, web::Request& r);
  void CodexAppearance(web::ResponseWriter& w, web::Request& r);

 private:
  Core core_;
};

}  // namespace tolv::desktop::appearance
