// The guest desktop programs the client carries, and the provisioning
// scripts that install them.
//
// Every graphical desktop in the guest (the Claude Desktop session, account
// desktops, plugin desktop applications) relies on the same guest programs:
// the session start and stop helpers, the input session, the link hand-over
// of desktop applications. They are fixed data of the client, written into
// the guest by shell scripts that run as the work account with sudo. The
// scripts are written for the built-in accounts tolv and tolv-browser;
// callers rewrite them for the guest profile (guestprofile::Linux) before
// running them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::guest::guestpayload {

// The Claude Desktop provisioning script: the shared helpers, the session
// programs, the desktop-session.service unit and its window-manager
// configuration. The same text on every call. A guest whose files were
// written by the same text for the same work user skips the writing.
const std::string& ClaudeDesktopProvisionScript();

// Where the guest keeps the stamp of the last Claude Desktop provisioning
// that finished.
inline constexpr std::string_view kProvisionStamp =
    "/var/lib/workbench/claude-desktop-provision.stamp";

// A provisioning section that writes TARGETS (the text as the script
// writer made it, under set -euo pipefail), run in one root shell and only
// when STAMP does not show that the same text ran to the end for the same
// work user, when one of TARGETS is missing or a link, or when ALSO_WHEN (a
// shell condition, may be empty) holds; the stamp is written when it ends.
// The check uses shell built-ins only.
base::Result<std::string> WhenChanged(const std::string& text,
                                      const std::vector<std::string>& targets,
                                      std::string_view stamp, std::string_view also_when);

// The condition under which the desktop downloads settings are derived
// again from the browser settings: these exist and are not older.
std::string DownloadSettingsStale();

// The plugin desktop application support script: the shared helpers and
// desktop-app-open, under the support.lock of the work account's
// .local/share/desktop-apps. The same text on every call.
const std::string& DesktopAppSupportScript();

// The phone desktop view of the Claude Desktop session: its root entry
// point, the view and its helpers, the browser controller's client and the
// browser account's sudo rule. The same text on every call; the guest
// browser services carry it. A guest whose files were written by the same
// text for the same work user skips the writing.
const std::string& PhoneDesktopProvisionScript();

// Where the guest keeps the stamp of the last phone desktop provisioning
// that finished.
inline constexpr std::string_view kPhoneDesktopStamp =
    "/var/lib/workbench/phone-desktop-provision.stamp";

// The guest browser services script: the browser controller and its
// modules, the browser-panes extension, the display, audio, editor and log
// services with their units, and the tool library it runs on. The same
// text on every call.
const std::string& BrowserServices();

// The guest tool library: five shell pieces in a fixed order (the pinned
// release list, tolv_curl_download, the tool functions,
// tolv_install_chromium, tolv_cache_chromium), for scripts to carry in
// front of their own text. It defines functions and settings only.
const std::string& ToolLibrary();
// The pinned release list alone (its first piece): one comment line, then
// one shell assignment a line.
const std::string& PinnedReleaseList();
// The library after its pinned release list (pieces two to five): the
// list followed by these is the library.
const std::string& ToolFunctions();

// A script by its name ("claude-desktop-provision", "desktop-app-support",
// "phone-desktop-provision", "browser-services", "tool-library");
// nullptr for an unknown name.
const std::string* ScriptByName(std::string_view name);
// The script names, in a fixed order (the tool library is not a script of
// its own: it only defines functions).
std::vector<std::string_view> ScriptNames();

// The program the scripts write at a guest path, byte for byte as written;
// nullopt for a path no script writes.
std::optional<std::string_view> Program(std::string_view guest_path);
// What a script writes at a path: the program itself, or for a temporary
// name the program it is moved over with; nullopt for any other path.
std::optional<std::string_view> ContentWrittenAt(std::string_view written_path);
// Every guest path a script writes, sorted.
std::vector<std::string> ProgramPaths();

// Builds one script from its frame; the error names what is wrong with the
// embedded payload. The script functions above build through this once.
base::Result<std::string> Assemble(std::string_view name);

}  // namespace tolv::guest::guestpayload
