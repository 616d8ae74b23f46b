// Applying settings: a validated proposal (a configuration and preferences
// pair) becomes the live configuration. A new proxy exit is verified before
// anything is saved, the previous network configuration is kept as a
// restorable baseline (previous-profile.json, previous-dns.json),
// config.json, dns.json and workbench.json are written with roll-back on
// failure, and the environment is stopped and started again only when its
// network identity changed. The restore job applies the baseline again.
//
// Everything the apply asks of the network (configuration rules and saving,
// exit probes, the gate, the exit policy, the proxy core) goes through the
// Host's seams, each with its form without that subsystem.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/environment/settings.h"

namespace tolv::guest::environment {

// The baseline files in the configuration directory.
inline constexpr std::string_view kPreviousProfileFile = "previous-profile.json";
inline constexpr std::string_view kPreviousDNSFile = "previous-dns.json";

// Writes DNS options in the dns.json form, privately; the file is removed
// instead when no option is set.
base::Error WriteDNSOptionsFile(const std::string& path, const DNSOptions& options);

// The facts of the current configuration that a proposal never changes:
// the proxy URL and revision, and the managed-host mark of config.json (a
// proposal never carries it; dropping it would count as a changed identity
// and lose the setting).
void KeepFixedFields(const Config& current, Config& proposed);

// The in-memory preferences now with every key that the proposal changed
// from the previous preferences taken from the proposal: the keys that a
// single-key writer changed meanwhile survive an apply.
Preferences MergeChangedPreferences(const Preferences& previous, const Preferences& proposed,
                                    Preferences now);

// The location prober: the exit location a configuration with these
// preferences reaches (a Location JSON text, "" when none) and the probe's
// error.
using LocationProber = std::function<std::pair<std::string, base::Error>(
    const base::Context& ctx, const SavedProfile& profile)>;

// The prober of a host: its ProbeLocation with the profile's
// location_ipinfo_fallback preference.
LocationProber HostLocationProber(Host& host);

// What an apply uses besides the host and the runtime.
struct ApplySeams {
  // Empty: HostLocationProber.
  LocationProber prober;
  // Pushes the guest browser's home page with the controller's token
  // (within the control context); empty: the browser cannot be reached.
  std::function<base::Error(const base::Context& ctx, const std::string& token,
                            const std::string& url)>
      set_browser_home;
  // Sets the login-browser marker in the guest; empty: SyncLoginPreferences
  // through rt.Guest.
  std::function<base::Error(const base::Context& ctx, bool on)> sync_login;
};

// The gate snapshot, location and error of a candidate exit: the managed
// host probes directly; a changed DNS bootstrap list probes through a
// temporary candidate core (stopped on every way out); otherwise the
// proposal itself, with a gate snapshot when its fingerprint equals the
// current one.
LocationProbe ProbeCandidateLocation(Host& host, const base::Context& ctx, const Config& current,
                                     const SavedProfile& proposed, const LocationProber& prober);

// The login-browser marker in the guest set (on) or removed; a failure is
// "未能将登录浏览器设置同步到环境，请重新连接后重试".
base::Error SyncLoginPreferences(Runtime& rt, const base::Context& ctx, bool on);

// Applies a saved profile within the running job (ctx: its operation
// context): verify (the new exit is probed first), save_draft (an
// unverifiable static-IP policy is kept as a pending draft).
base::Error ApplyWithOptions(Host& host, Runtime& rt, const base::Context& ctx, bool verify,
                             bool save_draft, SavedProfile proposal, const ApplySeams& seams = {});

// The restore job's body: previous-profile.json (with the DNS options of
// previous-dns.json and the ClientHello split of its preferences) applied
// without verification and without draft saving, then the environment
// started without suggestions. "没有可恢复的配置" when either file cannot be
// read.
base::Error RestoreEnvironment(Host& host, Runtime& rt, const base::Context& ctx,
                               const ApplySeams& seams = {});
// The same for a profile already read (the restore route's).
base::Error RestoreEnvironment(Host& host, Runtime& rt, const base::Context& ctx,
                               const SavedProfile& profile, const ApplySeams& seams = {});

// The saved profile of previous-profile.json and previous-dns.json in the
// configuration directory.
base::Result<SavedProfile> ReadPreviousProfile(const std::string& config_dir);

}  // namespace tolv::guest::environment
