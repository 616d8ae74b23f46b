#include "internal/plugins/plugin_icon.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/platform/fd.h"
#include "internal/plugins/manifest.h"

namespace tolv::plugins {

std::string IconType(std::string_view path) {
  return base::AsciiLower(path).ends_with(".svg") ? "image/svg+xml" : "image/png";
}

base::Result<Icon> ReadIcon(const std::string& plugin_dir) {
  auto m = LoadManifest(plugin_dir);
  if (!m) return base::Fail(m.error());
  if (m->icon.empty()) return base::Fail(base::ErrNotExist());
  const std::string path = plugin_dir + "/" + m->icon;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::Fail(base::ErrNotExist());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxIconBytes) {
    return base::Fail(base::ErrNotExist());
  }
  auto bytes = platform::ReadFull(fd.get(), kMaxIconBytes, path);
  if (!bytes) return base::Fail(bytes.error());
  return Icon{std::move(*bytes), IconType(m->icon)};
}

}  // namespace tolv::plugins
