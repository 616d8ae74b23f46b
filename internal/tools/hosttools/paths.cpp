// Folder and path resolution of the commands plugin. Paths are resolved
// (links followed) before the protected-folder check, so that a link into a
// protected folder is refused like the folder itself, and the tools then
// work on the resolved path.
#include <sys/stat.h>

#include "internal/foundation/base/text.h"
#include "internal/tools/hosttools/command.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/host.h"

namespace tolv::tools::hosttools {

namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Compares the paths as given, so callers resolve both sides first where they can.
bool Inside(std::string_view path, std::string_view root) { return paths::In(path, root).second; }

std::string Join(const std::string& dir, const std::string& rest) {
  return paths::Clean(dir + "/" + rest);
}

// Follows links. False means that the path exists but is something else; a path that cannot be
// examined is an error.
base::Result<bool> IsDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  return S_ISDIR(st.st_mode);
}

}  // namespace

base::Result<std::string> Command::ExpandHomePath(const std::string& path) const {
  bool tilde = path == "~";
  // Only "~" followed by a separator counts. "~abc/x" is returned unchanged.
  bool prefixed = path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\');
  if (!tilde && !prefixed) return path;
  std::string home = platform::HomeDir();
  if (Blank(home)) return base::Fail("could not determine user home directory");
  if (tilde) return home;
  std::string rest = path.substr(2);
  // Backslashes are converted only in paths that start at the home folder: "~\docs\a" becomes
  // "docs/a" below it.
  for (auto& c : rest) {
    if (c == '\\') c = '/';
  }
  return Join(home, rest);
}

// Once default_dir is set, the project list is not consulted, even when default_dir gives a blank
// result; the home folder comes next.
base::Result<std::string> Command::FallbackBaseDir() const {
  if (default_dir) {
    std::string d = default_dir();
    if (!Blank(d)) return d;
  } else if (dirs) {
    auto list = dirs();
    if (!list.empty() && !Blank(list.front())) return list.front();
  }
  std::string home = platform::HomeDir();
  if (!Blank(home)) return home;
  return base::Fail("could not determine default directory");
}

// Folders that do not resolve are skipped. The first match in list order wins, so with nested
// projects the order decides which one is reported.
std::string Command::MatchingProject(const std::string& path) const {
  if (!dirs) return "";
  for (const auto& d : dirs()) {
    auto resolved = paths::Resolve(d);
    if (!resolved) continue;
    if (Inside(path, *resolved)) return *resolved;
  }
  return "";
}

bool Command::IsProtected(const std::string& path) const {
  if (!protected_dirs) return false;
  for (const auto& d : protected_dirs()) {
    if (Blank(d)) continue;
    auto resolved = paths::Resolve(d);
    // A protected folder that cannot be resolved, for example because it does not exist yet, still
    // counts under its cleaned spelling.
    std::string root = resolved ? *resolved : paths::Clean(d);
    if (Inside(path, root)) return true;
  }
  return false;
}

// Resolves the deepest ancestor that exists and puts the missing elements back. If /link points to
// /data, "/link/new/a.txt" collects "a.txt" and then "new", resolves /link and gives
// "/data/new/a.txt". Without this, a new file below a link would escape the protected-folder
// check.
std::string Command::ResolveMaybeNewPath(const std::string& path) const {
  std::string cleaned = paths::Clean(path);
  if (auto resolved = paths::Resolve(cleaned)) return *resolved;
  std::vector<std::string> rest;
  std::string current = cleaned;
  while (true) {
    size_t slash = current.rfind('/');
    if (slash == std::string::npos) return cleaned;
    std::string parent = slash == 0 ? "/" : current.substr(0, slash);
    rest.push_back(current.substr(slash + 1));
    if (parent == current) return cleaned;
    if (auto resolved = paths::Resolve(parent)) {
      std::string out = *resolved;
      // The elements were collected from the end of the path, so they are joined in reverse.
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out = Join(out, *it);
      return out;
    }
    if (parent == "/") return cleaned;
    current = parent;
  }
}

base::Result<Command::Resolved> Command::ResolveFilePath(bool must_exist, const std::string& given,
                                                         bool is_dir) const {
  std::string path(base::TrimSpace(given));
  if (path.empty()) {
    // Only a folder may be left out; a file path has no default.
    if (!is_dir) return base::Fail("path is empty");
    auto base_dir = FallbackBaseDir();
    if (!base_dir) return base::Fail(base_dir.error());
    path = *base_dir;
  }
  auto expanded = ExpandHomePath(path);
  if (!expanded) return base::Fail(expanded.error());
  path = *expanded;
  // The mapping comes after home expansion and before the absolute-path test, so a relative result
  // is still joined to the default folder.
  if (map_dir) path = map_dir(path);
  if (path.empty() || path[0] != '/') {
    auto base_dir = FallbackBaseDir();
    if (!base_dir) return base::Fail("path must be absolute: " + given);
    path = Join(*base_dir, path);
  }
  std::string result;
  if (must_exist) {
    auto resolved = paths::Resolve(path);
    if (!resolved) return base::Fail(resolved.error());
    result = *resolved;
  } else {
    result = ResolveMaybeNewPath(path);
  }
  // Comes before the project check, so it holds even when any folder is allowed.
  if (IsProtected(result)) return base::Fail(std::string(kProtectedDirError) + result);
  if (must_exist && is_dir) {
    auto dir = IsDirectory(result);
    if (!dir) return base::Fail(dir.error());
    if (!*dir) return base::Fail("path is not a directory: " + result);
  }
  std::string project = MatchingProject(result);
  // The project is empty when any folder is allowed and none of the projects contains the path.
  if (allow_any_dir || !project.empty()) return Resolved{result, project};
  return base::Fail("path is outside the project directories: " + given);
}

// Stricter than ResolveFilePath when folders are limited to projects: a relative dir is refused,
// not joined to a default, and an empty one means the first project.
base::Result<Command::Resolved> Command::ResolveDir(const std::string& dir) const {
  if (allow_any_dir) return ResolveFilePath(true, dir, true);
  std::vector<std::string> projects = dirs ? dirs() : std::vector<std::string>();
  if (projects.empty()) return base::Fail("no project directory is available");
  std::string path;
  if (!dir.empty()) {
    auto expanded = ExpandHomePath(dir);
    if (!expanded) return base::Fail(expanded.error());
    path = map_dir ? map_dir(*expanded) : *expanded;
  } else {
    path = projects.front();
  }
  if (path.empty() || path[0] != '/') return base::Fail("dir must be an absolute path: " + path);
  auto resolved = paths::Resolve(path);
  if (!resolved) return base::Fail(resolved.error());
  auto is_dir = IsDirectory(*resolved);
  if (!is_dir) return base::Fail(is_dir.error());
  if (!*is_dir) return base::Fail("dir is not a directory: " + path);
  if (IsProtected(*resolved)) return base::Fail(std::string(kProtectedDirError) + *resolved);
  // The project roots are resolved too, because a root reached through a link would not contain
  // the resolved folder.
  for (const auto& p : projects) {
    auto root = paths::Resolve(p);
    if (!root) continue;
    if (Inside(*resolved, *root)) return Resolved{*resolved, *root};
  }
  return base::Fail("dir is outside the project directories: " + path);
}

}  // namespace tolv::tools::hosttools
