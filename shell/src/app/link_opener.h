// Links leave the shell only through here: https links to the maker's two
// sites, handed to the desktop's default browser.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/error.h"

namespace tolv::shell {

// Checks the link (trimmed, at most 2048 bytes, an absolute https URL with
// no user information, on one of LinkHosts()) and opens its normalised form.
// The reply is {"opened": normalised link}; a refusal or a failed start is
// the error text. Nothing is started for a refused link.
base::Result<nlohmann::ordered_json> OpenAllowedLink(std::string_view text);

// Starts `xdg-open <address>` detached (own session, no terminal, output
// discarded) and never waits for it.
base::Error LaunchDefaultBrowser(const std::string& address);

// Opens the desktop's notification settings: the first of
// `gnome-control-center notifications` and `systemsettings kcm_notifications`
// found in PATH, started detached.
base::Error OpenNotificationSettings();

}  // namespace tolv::shell
