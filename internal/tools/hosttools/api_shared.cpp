/*
 * Moves a plugin folder out of the live plugins directory and turns a manifest's contributions
 * into the structs the reply is written from. The move works between two open directory
 * descriptors and lets the rename itself find out whether a name is taken. The conversion reads
 * nothing but the manifest it is given.
 */
#include "internal/tools/hosttools/api_shared.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "internal/tools/hosttools/plugin_off.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/rooted_dir.h"

namespace tolv::tools::hosttools {

base::Result<std::string> SetAsideHostPlugin(const std::string& config_dir, std::string_view name,
                                             std::chrono::system_clock::time_point now) {
  // The name becomes part of a path below, so a separator or ".." has to be refused first.
  if (!PlainPluginName(name)) return base::Fail("插件名称无效");
  struct stat present {};
  const std::string dir = config_dir + "/plugins/" + std::string(name);
  if (::lstat(dir.c_str(), &present) != 0 || !S_ISDIR(present.st_mode)) return base::Fail("没有找到这个插件");
  const std::string removed = config_dir + "/plugins-removed";
  // EEXIST also covers a file or link of that name; opening with O_DIRECTORY and O_NOFOLLOW below
  // refuses those.
  if (::mkdir(removed.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::PathErr("mkdir", removed, errno));
  }
  platform::UniqueFd from(::open((config_dir + "/plugins").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from) return base::Fail(base::PathErr("open", config_dir + "/plugins", errno));
  platform::UniqueFd to(::open(removed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to) return base::Fail(base::PathErr("open", removed, errno));
  const time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const std::string base = std::string(name) + "-" + stamp;
  // Two removals within one second share a stamp: notes-20250102-030405 is taken, so the second
  // becomes notes-20250102-030405-2, and the last try ends in -999.
  for (int n = 1; n < 1000; ++n) {
    const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    base::Error err = platform::RenameAt(from.get(), name, to.get(), target, /*noreplace=*/true);
    if (!err) return removed + "/" + target;
    if (!base::IsErrno(err, {EEXIST, ENOTEMPTY})) return base::Fail(err);
  }
  return base::Fail(std::string("too many set-aside copies of ") + std::string(name));
}

std::optional<HostContributesView> HostContributes(const plugins::Manifest& m) {
  if (!m.contributes) return std::nullopt;
  HostContributesView v;
  for (const auto& view : m.contributes->views) {
    // Icons shrink to a yes or no, and the closing "" is the url, which the reply omits while it
    // is empty.
    v.views.push_back({view.id, view.title, !view.icon.empty(), view.open_urls, view.presentation, view.width,
                       view.height, ""});
  }
  for (const auto& h : m.contributes->uri_handlers) v.uri_handlers.push_back({h.scheme});
  for (const auto& s : m.contributes->mcp_servers) v.mcp_servers.push_back({s.id});
  for (const auto& a : m.contributes->desktop_apps) {
    v.desktop_apps.push_back({a.id, a.title, !a.icon.empty(), a.source.type, a.schemes});
  }
  return v;
}

}  // namespace tolv::tools::hosttools
