// Plugin drafts: the neutral manifest extension.json that the plugin studio
// writes in the guest, its strict reading, its translation into plugin.json,
// and the check of a whole draft folder. Nothing here writes or keeps state.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/tools/plugins/manifest.h"

namespace tolv::tools::plugins {

// The content of extension.json.
struct DraftManifest {
  std::string name;
  std::string display_name;
  std::string version;
  std::string description;
  std::string icon;
  std::string target;  // "workspace" or "local"
  std::vector<std::string> platforms;
  std::optional<std::vector<std::string>> permissions;
  std::vector<std::string> categories;
  std::optional<Contributes> contributes;
};
constexpr auto JsonFields(const DraftManifest*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("name", &DraftManifest::name),
                      json::Field("displayName", &DraftManifest::display_name, OmitEmpty),
                      json::Field("version", &DraftManifest::version),
                      json::Field("description", &DraftManifest::description),
                      json::Field("icon", &DraftManifest::icon, OmitEmpty),
                      json::Field("target", &DraftManifest::target),
                      json::Field("platforms", &DraftManifest::platforms, OmitEmpty),
                      json::Field("permissions", &DraftManifest::permissions, OmitEmpty),
                      json::Field("categories", &DraftManifest::categories, OmitEmpty),
                      json::Field("contributes", &DraftManifest::contributes));
}

// The plugin.json that stands for a draft, and its checked manifest.
struct TranslatedDraft {
  std::string plugin_json;
  Manifest manifest;
};

// The file types plugin pages are made of (lower-cased extensions with the
// dot): ".html", ".js", ".css", ".png", ... 19 in all.
const std::vector<std::string_view>& PageFileTypes();
// The extension of a path's last element, lower-cased: from its last "." on;
// "" without a dot; the whole name for a name whose only dot leads.
std::string FileExtension(std::string_view path);

// Visits every entry below dir/rel (rel empty: dir itself), depth first,
// each folder's entries in byte order, with its path relative to dir and its
// lstat; links are never followed. Stops at the first error fn or the walk
// gives.
base::Error WalkDraftFolder(const std::string& dir, const std::string& rel,
                            const std::function<base::Error(const std::string&, const struct stat&)>& fn);

base::Result<DraftManifest> ParseDraftManifest(std::string_view bytes);
// kind: "", "guest" or "host"; empty derives it from the target.
base::Result<TranslatedDraft> TranslateDraftManifest(std::string_view kind, const DraftManifest& draft);
// Checks a draft folder submitted under name, and translates it.
base::Result<TranslatedDraft> ValidateDraftDir(const std::string& dir, std::string_view name, std::string_view kind);

}  // namespace tolv::tools::plugins
