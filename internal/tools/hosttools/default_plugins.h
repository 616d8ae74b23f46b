// The service's half of the default plugins: default-plugins.json (what was
// deployed, what the user removed), the start-up pass that installs missing
// default plugins and upgrades unchanged older copies, the restore of a
// removed one, and what the host-tools view shows of them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/tools/hosttools/api_shared.h"
#include "internal/foundation/json/codec.h"
#include "internal/tools/plugins/defaults.h"

namespace tolv::tools::hosttools {

inline constexpr std::string_view kDefaultPluginsFile = "default-plugins.json";

// One record of default-plugins.json; every key left out when empty.
struct DefaultPluginRecord {
  std::string installed_version;
  std::string deployed_sha256;
  bool dismissed = false;
  std::string updated_at;
};
constexpr auto JsonFields(const DefaultPluginRecord*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("installed_version", &DefaultPluginRecord::installed_version, OmitEmpty),
                      json::Field("deployed_sha256", &DefaultPluginRecord::deployed_sha256, OmitEmpty),
                      json::Field("dismissed", &DefaultPluginRecord::dismissed, OmitEmpty),
                      json::Field("updated_at", &DefaultPluginRecord::updated_at, OmitEmpty));
}

struct DefaultPluginRecords {
  int64_t version = 1;
  std::map<std::string, DefaultPluginRecord> plugins;
};
constexpr auto JsonFields(const DefaultPluginRecords*) {
  return json::Fields(json::Field("version", &DefaultPluginRecords::version),
                      json::Field("plugins", &DefaultPluginRecords::plugins));
}

// hostDefaultPluginView: one removed default plugin.
struct HostDefaultPluginView {
  std::string name;
  std::string display_name;
  std::string version;
  std::string description;
  plugins::I18n i18n;
  std::string kind;
  std::vector<std::string> permissions;
  std::vector<std::string> categories;
  std::optional<HostContributesView> contributes;
  bool supported = false;
};
constexpr auto JsonFields(const HostDefaultPluginView*) {
  using json::OmitEmpty;
  return json::Fields(
      json::Field("name", &HostDefaultPluginView::name),
      json::Field("display_name", &HostDefaultPluginView::display_name, OmitEmpty),
      json::Field("version", &HostDefaultPluginView::version),
      json::Field("description", &HostDefaultPluginView::description, OmitEmpty),
      json::Field("i18n", &HostDefaultPluginView::i18n, OmitEmpty), json::Field("kind", &HostDefaultPluginView::kind, OmitEmpty),
      json::Field("permissions", &HostDefaultPluginView::permissions),
      json::Field("categories", &HostDefaultPluginView::categories, OmitEmpty),
      json::Field("contributes", &HostDefaultPluginView::contributes, OmitEmpty),
      json::Field("supported", &HostDefaultPluginView::supported));
}

struct DefaultPluginsEnv {
  // Full mode with a configuration directory: only then does Ensure act.
  bool deploys = false;
  std::string config_dir;
  std::string version;  // the application's
  plugins::DefaultSet set;
  plugins::Platform platform = plugins::CurrentPlatform();
  // Closes the running host-tools instance. Absent: nothing to close.
  std::function<void()> stop_tools;
  // Records a plugin as on or off. Absent: nothing recorded.
  std::function<base::Error(const std::string& name, bool on)> record_on;
  // Absent: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class DefaultPluginState {
 public:
  explicit DefaultPluginState(DefaultPluginsEnv env);

  // The start-up pass; problems go to the log.
  void Ensure();
  // The user removed this default plugin; false for other names.
  bool Dismissed(std::string_view name);
  // Records the flag of a default plugin; nothing for other names.
  void MarkDismissed(std::string_view name, bool dismissed);
  // Reinstalls a default plugin from the built-in copy (errors in Chinese,
  // or the install's own).
  base::Error Restore(std::string_view name, bool replace);
  // The removed default plugins not installed now, by name.
  std::vector<HostDefaultPluginView> DismissedViews(const std::set<std::string>& installed);
  // The embedded version when it should replace the installed one, else "".
  std::string UpdateVersion(std::string_view name, std::string_view installed_version) const;

  const plugins::DefaultSet& Set() const { return env_.set; }

 private:
  std::string File() const;
  std::string Dir() const;
  std::string Now() const;
  bool Runs(const plugins::Manifest& m) const;
  DefaultPluginRecords Read();  // mu_ held; lenient, empty on any problem
  base::Error Write(const DefaultPluginRecords& r);

  DefaultPluginsEnv env_;
  std::mutex mu_;
};

}  // namespace tolv::tools::hosttools
