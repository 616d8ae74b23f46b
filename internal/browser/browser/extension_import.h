// The extensions of the Chromium-family browsers of this computer's user:
// their profiles listed with what an import needs to know, and one chosen
// extension packed into a ZIP archive for the guest browser's extension
// upload. Every request reads the browser folders afresh; nothing is kept.
//
// Nothing on the way can be a link: folders are opened with
// O_DIRECTORY|O_NOFOLLOW and walked with the *at calls, files are opened
// with O_NOFOLLOW and checked with fstat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::web {
class ResponseWriter;
struct Request;
}  // namespace tolv::web

namespace tolv::browser::browser {

// One browser's folder of profiles.
struct LocalBrowserRoot {
  std::string name;
  std::string path;
};

// One installed extension of a profile.
struct LocalBrowserExtension {
  std::string id;  // the folder name: 32 letters a to p
  std::string name;
  std::string version;
  bool enabled = false;
  bool state_known = false;
  bool compatible = false;  // manifest version 3
  bool identity_preserved = false;
  std::vector<std::string> permissions;
  std::vector<std::string> host_permissions;
  // Not written: the version folder that was read (its path, the root it
  // lies in and its path relative to the root) and the public key retained
  // for the import ("" for none).
  std::string directory;
  std::string root;
  std::string relative;
  std::string key;
};
constexpr auto JsonFields(const LocalBrowserExtension*) {
  using E = LocalBrowserExtension;
  using ::tolv::json::Field;
  return ::tolv::json::Fields(Field("id", &E::id), Field("name", &E::name), Field("version", &E::version),
                      Field("enabled", &E::enabled), Field("state_known", &E::state_known),
                      Field("compatible", &E::compatible),
                      Field("identity_preserved", &E::identity_preserved),
                      Field("permissions", &E::permissions),
                      Field("hostPermissions", &E::host_permissions));
}

struct LocalBrowserProfile {
  std::string id;
  std::string browser;
  std::string name;
  std::vector<LocalBrowserExtension> extensions;
};
constexpr auto JsonFields(const LocalBrowserProfile*) {
  using P = LocalBrowserProfile;
  using ::tolv::json::Field;
  return ::tolv::json::Fields(Field("id", &P::id), Field("browser", &P::browser), Field("name", &P::name),
                      Field("extensions", &P::extensions));
}

// The roots under the user's configuration folder ($XDG_CONFIG_HOME when it
// is an absolute path, else $HOME/.config; none without either), in the
// order Microsoft Edge, Google Chrome, Brave, Chromium.
std::vector<LocalBrowserRoot> LocalBrowserRoots();

// The profiles of the roots, in root order and folder-name order.
std::vector<LocalBrowserProfile> ScanLocalBrowserProfiles(const std::vector<LocalBrowserRoot>& roots);

// Reads the first JSON value of the file `name` in the opened folder dirfd
// (a regular file that is not a link, at most 16 MiB); whether it was read.
bool ReadBrowserJSON(int dirfd, const std::string& name, ::tolv::json::Value& target);

// Whether the extension is enabled and whether the state is known, from
// the settings entry's "state" and raw "disable_reasons" (nullptr: absent).
struct ExtensionState {
  bool enabled = false;
  bool known = false;
};
ExtensionState ImportedExtensionState(std::optional<int64_t> state, const ::tolv::json::Value* disable_reasons);

// The extension's version folder as a ZIP archive (every entry deflated,
// no folder entries), or the refusal with its user text.
base::Result<std::string> PackageLocalExtension(const LocalBrowserExtension& ext);

// GET and POST /api/client/browser-extensions: the listing, and the archive
// of one chosen extension.
void LocalBrowserExtensions(web::ResponseWriter& w, web::Request& r);

}  // namespace tolv::browser::browser
