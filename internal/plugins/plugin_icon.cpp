/*
 * Loads a plugin's icon as bytes with a content type. The manifest supplies the file name, the
 * file is checked by path and again by descriptor before it is read, and the type follows from the
 * extension, not the content.
 */
#include "internal/plugins/plugin_icon.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/platform/fd.h"
#include "internal/plugins/manifest.h"

namespace tolv::plugins {

std::string IconType(std::string_view path) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
  std::string_view last = path.substr(path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "image/png";
  return base::AsciiLower(last.substr(dot)) == ".svg" ? "image/svg+xml" : "image/png";
}

base::Result<PluginIcon> ReadIcon(const std::string& plugin_dir) {
  auto m = LoadManifest(plugin_dir);
  if (!m) return base::Fail(m.error());
  if (m->icon.empty()) return base::Fail(base::ErrNotExist());
  const std::string path = plugin_dir + "/" + m->icon;
  auto usable = [](const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size <= kMaxIconBytes; };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !usable(st)) return base::Fail(base::ErrNotExist());
  // Opened without following a link, and checked again once open.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // The path may name another file since lstat, so the opened one is judged by the same test.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !usable(st)) return base::Fail(base::ErrNotExist());
  auto bytes = platform::ReadFull(fd.get(), kMaxIconBytes, path);
  if (!bytes) return base::Fail(bytes.error());
  return PluginIcon{std::move(*bytes), IconType(m->icon)};
}

}  // namespace tolv::plugins
