// Reviewed desktop app installers.
//
// A guest plugin may contribute desktop apps installed from their vendor's
// own download sources, behind the maintenance install proxy. The review
// table names, for a few plugins, the reviewed app, the plugin contents
// that were reviewed (content digests) and the vendor's download hosts the
// proxy may open for it. prepareDesktopAppInstall turns one install into
// what the run needs: the script, the extra hosts (only for reviewed
// contents, with the script built from a fresh unpacked copy of exactly
// the archive that matched), the APT app id and, for unreviewed contents,
// the plugin's name for the warnings.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/tools/plugins/manifest.h"

namespace tolv::desktop::desktopapps {

struct desktopAppReview {
  std::string appID;
  std::vector<std::string> digests;     // 64 lower-case hexadecimal digits each
  std::vector<std::string> httpsHosts;  // lower case
};

// The shipped table: plugin name -> review. Fixed for the process.
const std::map<std::string, desktopAppReview>& reviewedDesktopApps();
// The review of a plugin; the empty review without an entry.
desktopAppReview ReviewFor(const std::map<std::string, desktopAppReview>& table,
                           const std::string& plugin);

// The install target.
struct desktopAppTarget {
  std::string plugin;  // the plugin's name
  std::string dir;     // its installed folder
  tools::plugins::DesktopApp app;
  std::string id;  // the app's instance id
};

// Builds the install script from a target (it reads the target's folder).
using ScriptBuilder = std::function<base::Result<std::string>(const desktopAppTarget&)>;

struct PreparedInstall {
  std::string script;
  std::vector<std::string> hosts;
  std::string apt_app_id;
  std::string unreviewed_plugin;
};

// version is the program's own, for the unpacked copy's checks.
base::Result<PreparedInstall> prepareDesktopAppInstall(const std::string& app_id,
                                                       const std::vector<std::string>& digests,
                                                       const std::vector<std::string>& hosts,
                                                       desktopAppTarget target,
                                                       const ScriptBuilder& build,
                                                       const std::string& version);

}  // namespace tolv::desktop::desktopapps
