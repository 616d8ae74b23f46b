/*
 * Turns a plugin id into its manifest or nothing; the id is tested before anything is read because
 * it becomes part of a path, and each refusal gives the same nullopt, without a reason.
 */
#include "internal/tools/plugins/host_view.h"

#include "internal/foundation/base/text.h"

namespace tolv::tools::plugins {

namespace {

bool PlainFolderName(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// For "a, viewer-kit" the pieces are "a" and " viewer-kit", and trimming makes the second match.
// Without a comma, substr takes the whole rest and the loop ends.
bool SwitchedOff(std::string_view list, std::string_view id) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (base::TrimSpace(list.substr(0, comma)) == id) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<Manifest> HostViewManifest(const std::string& plugin_base, std::string_view id,
                                         std::string_view version, bool guest_plugins_run,
                                         std::string_view switched_off) {
  if (!PlainFolderName(id)) return std::nullopt;
  auto m = LoadManifest(plugin_base + "/plugins/" + std::string(id));
  if (!m || m->name != id || !m->Supported()) return std::nullopt;
  if (!m->Unavailable(version, guest_plugins_run).empty()) return std::nullopt;
  if (SwitchedOff(switched_off, id)) return std::nullopt;
  return *m;
}

}  // namespace tolv::tools::plugins
