#include "internal/tools/plugins/plugin_icon.h"

#include <sys/stat.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/rooted_dir.h"
#include "internal/tools/plugins/manifest.h"

namespace tolv::tools::plugins {

std::string IconType(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "image/png";
  return base::AsciiLower(last.substr(dot)) == ".svg" ? "image/svg+xml" : "image/png";
}

base::Result<Icon> ReadIcon(const std::string& plugin_dir) {
  auto m = LoadManifest(plugin_dir);
  if (!m) return base::Fail(m.error());
  if (m->icon.empty()) return base::Fail(base::ErrNotExist());
  // Every element below the plugin folder a plain directory and the icon a
  // regular file, none a link; the descriptor checked is the one read.
  auto root = platform::RootedDir::Open(plugin_dir);
  if (!root) return base::Fail(base::ErrNotExist());
  struct stat st {};
  auto fd = root->OpenRead(-1, m->icon, platform::Resolve::kNoLinks, &st);
  if (!fd || !S_ISREG(st.st_mode) || st.st_size > kMaxIconBytes)
    return base::Fail(base::ErrNotExist());
  auto bytes = platform::ReadFull(fd->get(), kMaxIconBytes, plugin_dir + "/" + m->icon);
  if (!bytes) return base::Fail(bytes.error());
  return Icon{std::move(*bytes), IconType(m->icon)};
}

}  // namespace tolv::tools::plugins
