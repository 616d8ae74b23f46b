/*
 * Decides whether an install gets the extra download hosts and from which folder its script is
 * built. The caller takes a review out of a table and passes its app id, digests and hosts on. A
 * matching digest switches the target to a temporary unpacked copy; otherwise the script comes
 * from the installed folder without extra hosts. The script builder runs last, while the copy
 * still exists.
 */
#include "internal/desktop/desktopapps/desktopapps.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "internal/tools/plugins/archive.h"

namespace tolv::desktop::desktopapps {

namespace fs = std::filesystem;

const std::map<std::string, desktopAppReview>& reviewedDesktopApps() {
  // No plugin contents have been reviewed for this build: the entries name
  // their apps, and neither lists a digest or a host until reviewed
  // digests and the vendors' download hosts are added.
  static const std::map<std::string, desktopAppReview> table = {
      {"codex-app", {"codex", {}, {}}},
      {"antigravity-app", {"antigravity", {}, {}}},
  };
  return table;
}

// Returned by value. A plugin without an entry gets an empty appID, which makes
// prepareDesktopAppInstall skip the digest comparison altogether.
desktopAppReview ReviewFor(const std::map<std::string, desktopAppReview>& table,
                           const std::string& plugin) {
  auto it = table.find(plugin);
  return it == table.end() ? desktopAppReview{} : it->second;
}

base::Result<PreparedInstall> prepareDesktopAppInstall(const std::string& app_id,
                                                       const std::vector<std::string>& digests,
                                                       const std::vector<std::string>& hosts,
                                                       desktopAppTarget target,
                                                       const ScriptBuilder& build,
                                                       const std::string& version) {
  PreparedInstall out;
  std::string temp;
  // Holds a pointer, so it can be set up before the folder exists and sees the path assigned
  // later. While temp is empty it removes nothing; after that, each return below deletes the
  // folder, errors included.
  struct RemoveTemp {
    std::string* path;
    ~RemoveTemp() {
      if (path->empty()) return;
      std::error_code ec;
      fs::remove_all(*path, ec);
    }
  } remove_temp{&temp};

  // An empty app id or another app of the same plugin falls through: no hosts, no name for the
  // warning, and the target as the caller gave it.
  if (!app_id.empty() && app_id == target.app.id) {
    auto archive = tools::plugins::ArchivePlugin(target.dir, target.plugin);
    // A plugin that can't be archived counts like one with an unlisted digest: the install goes
    // on, only without hosts.
    if (!archive || std::find(digests.begin(), digests.end(), archive->digest) == digests.end()) {
      out.unreviewed_plugin = target.plugin;
    } else {
      // mkdtemp replaces the X characters in place, so pattern holds the real path only after it
      // succeeds.
      std::string pattern = (fs::temp_directory_path() / "desktop-install-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        return base::Fail(base::SysErr("mkdtemp " + pattern, errno));
      }
      temp = pattern;
      // Unpacks the very bytes that were hashed, not the folder again, so an edit made after the
      // hashing can't reach the script.
      auto manifest = tools::plugins::InstallArchive(archive->bytes, target.plugin, temp, version);
      if (!manifest) return base::Fail(manifest.error());
      const tools::plugins::DesktopApp* reviewed = nullptr;
      if (manifest->kind == "guest" && manifest->has_contributes()) {
        for (const auto& app : manifest->contribution().desktop_apps) {
          if (app.id == app_id) {
            reviewed = &app;
            break;
          }
        }
      }
      // A matching digest doesn't prove that the manifest lists this app. Without it the install
      // fails instead of falling back to the installed folder.
      if (reviewed == nullptr) return base::Fail(std::string("插件未提供已审核的桌面应用"));
      target.app = *reviewed;
      target.dir = temp + "/" + target.plugin;
      out.hosts = hosts;
    }
  }
  // Tested after target.app may have been replaced, so on a match the type in the unpacked
  // manifest decides, not the caller's.
  if (target.app.source.type == "apt") out.apt_app_id = target.id;
  // The script has to be complete when build returns: the temporary folder is deleted on leaving
  // this function, so a path into it would be dead by the time the script runs.
  auto script = build(target);
  if (!script) return base::Fail(script.error());
  out.script = std::move(*script);
  return out;
}

}  // namespace tolv::desktop::desktopapps
