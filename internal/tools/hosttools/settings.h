// Plugin settings and sealed secrets: ordinary values in
// plugin-settings.json, secret values sealed under a key derived from the
// workbench account's master key in plugin-secrets.json. Saving checks what
// the user gave, a plugin start gets its settings as environment entries,
// and the plugin page sees the settings without any secret value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/tools/plugins/manifest.h"

namespace tolv::tools::hosttools {

inline constexpr std::string_view kPluginSettingsFile = "plugin-settings.json";
inline constexpr std::string_view kPluginSecretsFile = "plugin-secrets.json";
inline constexpr size_t kMaxSecretsPlaintext = 1 << 20;
inline constexpr int64_t kMaxSecretsFile = 2 << 20;

// What the settings need of the workbench account: the master key, under
// the account's own lock.
class SettingsAccount {
 public:
  virtual ~SettingsAccount() = default;
  // Takes the account's lock, then runs fn with the 32-byte master key;
  // without a key (locked) it fails with ErrPluginsLocked() and fn does not
  // run. The lock is held until fn returns.
  virtual base::Error WithMasterKey(const std::function<base::Error(std::span<const uint8_t> key)>& fn) = 0;
};

struct PluginSettingsRecord {
  std::map<std::string, std::string> values;
  std::vector<std::string> secrets;
  bool guest_secrets = false;
};
constexpr auto JsonFields(const PluginSettingsRecord*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("values", &PluginSettingsRecord::values, OmitEmpty),
                      json::Field("secrets", &PluginSettingsRecord::secrets, OmitEmpty),
                      json::Field("guest_secrets", &PluginSettingsRecord::guest_secrets, OmitEmpty));
}
using PluginSettingsMap = std::map<std::string, PluginSettingsRecord>;

// hostSettingView: one setting as the plugin page sees it.
struct HostSettingView {
  std::string id;
  std::string title;
  std::string description;
  std::string type;
  bool required = false;
  std::string default_value;
  std::vector<std::string> choices;
  std::string value;
  bool set = false;
};
constexpr auto JsonFields(const HostSettingView*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("id", &HostSettingView::id), json::Field("title", &HostSettingView::title),
                      json::Field("description", &HostSettingView::description, OmitEmpty),
                      json::Field("type", &HostSettingView::type),
                      json::Field("required", &HostSettingView::required, OmitEmpty),
                      json::Field("default", &HostSettingView::default_value, OmitEmpty),
                      json::Field("choices", &HostSettingView::choices, OmitEmpty),
                      json::Field("value", &HostSettingView::value, OmitEmpty),
                      json::Field("set", &HostSettingView::set, OmitEmpty));
}

// The opened secrets: plugin name -> setting id -> value. Every value is
// wiped when the map goes.
class PluginSecrets {
 public:
  PluginSecrets() = default;
  PluginSecrets(const PluginSecrets&) = delete;
  PluginSecrets& operator=(const PluginSecrets&) = delete;
  ~PluginSecrets();
  std::map<std::string, std::map<std::string, std::string>>& plugins() { return plugins_; }

 private:
  std::map<std::string, std::map<std::string, std::string>> plugins_;
};

// The secret settings given to the plugin: none for a guest plugin without
// the confirmation; else the manifest's secret ids listed in the record.
std::vector<std::string> PluginSecretsGiven(const PluginSettingsRecord& r, const plugins::Manifest& m);
// The value a plugin gets for a non-secret setting.
std::string PluginSettingValue(const PluginSettingsRecord& r, const plugins::Setting& s);
// The titles of the required settings that are missing, in manifest order.
std::vector<std::string> PluginMissingSettings(const PluginSettingsRecord& r, const plugins::Manifest& m);
std::vector<HostSettingView> PluginSettingsView(const PluginSettingsRecord& r, const plugins::Manifest& m);

// The service's plugin settings.
class PluginSettings {
 public:
  // account: null for a service without one (every secret is locked).
  PluginSettings(std::string config_dir, std::shared_ptr<SettingsAccount> account);

  // The plugin-settings lock, taken before the account's.
  std::mutex& Mutex() { return mu_; }
  // readPluginSettings / writePluginSettings; the caller holds Mutex().
  PluginSettingsMap Read() const;
  base::Error Write(const PluginSettingsMap& records) const;

  // Opens the secrets for fn; with write, seals and writes them back after
  // it.
  base::Error WithPluginSecrets(bool write, const std::function<base::Error(PluginSecrets&)>& fn);
  // The environment entries of a plugin start ("NAME=value"), or a
  // MissingSettingsError, the locked error or a secrets-file error.
  base::Result<std::vector<std::string>> Env(const plugins::Manifest& m);
  // The plugin's record lists a secret that it is given.
  bool UsesSecrets(const plugins::Manifest& m);
  // Stores the values (id -> text, or null to remove) of an installed
  // plugin of the configuration directory.
  base::Error Save(std::string_view name, const std::map<std::string, std::optional<std::string>>& values,
                   bool confirm_guest_secrets);
  // Removes the plugin's record and its sealed values; errors are ignored.
  void Forget(std::string_view name);

 private:
  std::string config_dir_;
  std::shared_ptr<SettingsAccount> account_;
  std::mutex mu_;
};

}  // namespace tolv::tools::hosttools
