// The user's choices (`workbench.json` in the configuration directory) and
// the settings record that joins them with the environment configuration:
// the reply of the settings route and, with save_static_draft, the body of a
// settings proposal.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::guest::environment {

// The preferences record. Members start empty (a settings proposal starts
// so); DefaultPreferences gives the service's defaults.
struct Preferences {
  bool reuse_claude_login = false;
  bool transfer_allow_unclean = false;
  bool balanced_display = false;
  bool project_file_cache = false;
  bool host_tools = false;
  std::string host_plugins_off;         // comma-separated plugin ids switched off
  std::string mobile_relay;             // HTTPS origin of the phone relay
  std::string workspace;                // host path of the active project folder
  std::string browser_home_url;         // empty: the built-in home page
  std::string claude_terminal_command;  // empty: "claude"
  std::string keyboard;                 // "mac" or "native"
  bool clock_12_hour = false;
  bool auto_timezone = false;
  bool auto_language = false;
  std::string debian_mirror;  // "", "auto", "nju", "ustc" or "official"
  bool install_tls12_compat = false;
  bool tls_client_hello_split = false;
  bool location_ipinfo_fallback = false;

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

constexpr auto JsonFields(const Preferences*) {
  using P = Preferences;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(
      Field("reuse_claude_login", &P::reuse_claude_login),
      Field("transfer_allow_unclean", &P::transfer_allow_unclean),
      Field("balanced_display", &P::balanced_display),
      Field("project_file_cache", &P::project_file_cache),
      Field("host_tools", &P::host_tools, OmitEmpty),
      Field("host_plugins_off", &P::host_plugins_off, OmitEmpty),
      Field("mobile_relay", &P::mobile_relay, OmitEmpty), Field("workspace", &P::workspace),
      Field("browser_home_url", &P::browser_home_url),
      Field("claude_terminal_command", &P::claude_terminal_command),
      Field("keyboard", &P::keyboard), Field("clock_12_hour", &P::clock_12_hour),
      Field("auto_timezone", &P::auto_timezone), Field("auto_language", &P::auto_language),
      Field("debian_mirror", &P::debian_mirror, OmitEmpty),
      Field("install_tls12_compat", &P::install_tls12_compat, OmitEmpty),
      Field("tls_client_hello_split", &P::tls_client_hello_split, OmitEmpty),
      Field("location_ipinfo_fallback", &P::location_ipinfo_fallback, OmitEmpty));
}

// The file name of the preferences in the configuration directory.
inline constexpr std::string_view kPreferencesFile = "workbench.json";
// Longer preference files are not read.
inline constexpr int64_t kMaxPreferencesBytes = 1 << 20;

// The service's in-memory defaults: keyboard "native", auto_timezone,
// auto_language and project_file_cache on, everything else empty.
Preferences DefaultPreferences();

// The preferences read at service start. Without workbench.json:
// the defaults with host_plugins_off "commands". With it: the defaults with
// auto_language off, then the file's keys over them (unknown keys ignored).
// A file that is not JSON (or larger than kMaxPreferencesBytes) leaves those
// values; a key whose value has the wrong type is skipped and the others are
// taken. A file that is there but cannot be read (not a private file of this
// user, not a regular file, a read error) leaves the defaults as they are.
// Such a problem is given in *problem, for the log.
Preferences ReadPreferences(std::string_view config_dir, base::Error* problem = nullptr);

// After the environment record has been reconciled, an empty keyboard is
// "native".
void FillKeyboard(Preferences& prefs);

// The exit policy of the environment configuration.
struct ExitPolicy {
  std::string mode;  // "static" or "dynamic"
  std::string scope;
  std::string ip;
  std::string country_code;
  std::string region;
  std::string city;

  // The canonical copy: an empty mode is "dynamic" and an empty scope
  // "country" (neither is trimmed nor case-folded), the address is trimmed,
  // the country code trimmed and upper-cased, region and city have their
  // white-space runs collapsed to one space and are trimmed.
  ExitPolicy Normalized() const;

  friend bool operator==(const ExitPolicy&, const ExitPolicy&) = default;
};

constexpr auto JsonFields(const ExitPolicy*) {
  using E = ExitPolicy;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("mode", &E::mode), Field("scope", &E::scope),
                      Field("ip", &E::ip, OmitEmpty),
                      Field("country_code", &E::country_code, OmitEmpty),
                      Field("region", &E::region, OmitEmpty), Field("city", &E::city, OmitEmpty));
}

// The settings view: every preference key at top level, then the
// environment configuration's keys.
struct Settings : Preferences {
  std::string dns_url;
  std::vector<std::string> dns_fallback_urls;  // written [] when empty
  bool dns_public_fallback = false;
  std::vector<std::string> dns_bootstrap_urls;  // written [] when empty
  std::string timezone;
  std::string locale;
  std::string browser_language;
  ExitPolicy exit_policy;

  friend bool operator==(const Settings&, const Settings&) = default;
};

constexpr auto JsonFields(const Settings*) {
  using S = Settings;
  using json::Field;
  return std::tuple_cat(
      JsonFields(static_cast<const Preferences*>(nullptr)),
      json::Fields(Field("dns_url", &S::dns_url), Field("dns_fallback_urls", &S::dns_fallback_urls),
                   Field("dns_public_fallback", &S::dns_public_fallback),
                   Field("dns_bootstrap_urls", &S::dns_bootstrap_urls),
                   Field("timezone", &S::timezone), Field("locale", &S::locale),
                   Field("browser_language", &S::browser_language),
                   Field("exit_policy", &S::exit_policy)));
}

// A settings proposal: the settings with one more choice.
struct SettingsProposal : Settings {
  // When the new exit cannot be verified, keep a static-IP policy as a
  // pending draft instead of refusing.
  bool save_static_draft = false;

  friend bool operator==(const SettingsProposal&, const SettingsProposal&) = default;
};

constexpr auto JsonFields(const SettingsProposal*) {
  return std::tuple_cat(
      JsonFields(static_cast<const Settings*>(nullptr)),
      json::Fields(json::Field("save_static_draft", &SettingsProposal::save_static_draft)));
}

}  // namespace tolv::guest::environment
