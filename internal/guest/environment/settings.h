// The settings screen's side of the environment: the settings reply that
// joins the preferences with the environment configuration, the checks that
// turn a proposal into a new pair of configuration and preferences, the
// small path rules the other areas use, and the writer of single
// preference keys.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/runtime.h"
#include "internal/foundation/json/codec.h"

namespace tolv::guest::environment {

// The guest browser's home page when the user has chosen none.
inline constexpr std::string_view kDefaultHomePage = "https://www.wikipedia.org/";
// The phone relay that earlier versions had built in; shown as no relay.
inline constexpr std::string_view kFormerBuiltinRelay = "https://relay.tolv.app";

// A configuration and its preferences: what a validated proposal yields.
struct SavedProfile {
  Config config;
  Preferences preferences;
};

constexpr auto JsonFields(const SavedProfile*) {
  return json::Fields(json::Field("config", &SavedProfile::config),
                      json::Field("preferences", &SavedProfile::preferences));
}

// The settings reply of the current configuration and preferences.
Settings SettingsView(const SavedProfile& current);

// Checks a configuration as the network configuration's rules do. Until
// those rules are built into the service, the absent form refuses every
// configuration as not built.
using ConfigValidator = std::function<base::Error(const Config&)>;
base::Error AbsentConfigValidator(const Config&);

// The new configuration and preferences of a proposal, or the first rule it
// breaks.
base::Result<SavedProfile> ProposedSettings(std::string_view config_dir,
                                            const SettingsProposal& proposal,
                                            const Config& current,
                                            const ConfigValidator& validate = AbsentConfigValidator);

// Whether the folder beside the configuration can be shared into the guest.
base::Error MountableEnvironmentDir(std::string_view dir);

// The trimmed command, or "claude".
std::string ClaudeTerminalCommand(const Preferences& preferences);

// Where a host folder appears in the guest (C:\Users\me becomes /c/Users/me
// on a Windows host; other paths are unchanged).
std::string GuestPath(std::string_view host_path);

// The writer of single preference keys: the whole record is copied from the
// service, changed, written to workbench.json and stored back only after
// the write succeeded. Writers are serialised, so that two changes of
// different keys both survive; the writer's lock is taken alone, before the
// service's state lock.
class PreferencesWriter {
 public:
  base::Error Update(Host& host, const std::function<void(Preferences&)>& change);
  // For a writer that copies, writes and stores back by itself.
  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
};

// The one writer of the service's preferences.
PreferencesWriter& Writer();

}  // namespace tolv::guest::environment
