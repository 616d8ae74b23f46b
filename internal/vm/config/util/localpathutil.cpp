/*
 * Expands a leading "~", puts the working directory before a path that is still relative, and
 * cleans the result. The file itself is not looked up, so it need not exist.
 */
#include "internal/vm/config/util/localpathutil.h"

#include <unistd.h>

#include <cerrno>

#include "internal/foundation/base/text.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/host.h"

namespace tolv::vm::config::localpathutil {

base::Result<std::string> Expand(const std::string& path) {
  if (path.empty()) return base::Fail("empty path");
  std::string p = path;
  if (p[0] == '~') {
    if (p != "~" && !p.starts_with("~/")) return base::Fail("unexpandable path " + base::QuoteBackquoted(p));
    std::string home = platform::HomeDir();
    if (home.empty()) return base::Fail("$HOME is not defined");
    // Only the "~" is dropped: "~/x" becomes the home followed by "/x", and "~" alone the home
    // itself.
    p = home + p.substr(1);
  }
  // Tested after the expansion, so a relative home directory is made absolute too.
  if (p[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(base::SysErr("getwd", errno));
    p = std::string(buf) + "/" + p;
  }
  return paths::Clean(p);
}

}  // namespace tolv::vm::config::localpathutil
