/*
 * Resolves a program name to a path that can be executed, or to an error that quotes the name. A
 * name with a slash is checked alone and its failure keeps the specific cause. Any other name is
 * tried in the absolute PATH entries in order, and the first hit wins.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/foundation/base/text.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::proc {
namespace {

// Empty when path names an executable regular file.
base::Error CheckExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return base::PathErr("stat", path, errno);
  // Directories are refused explicitly, since their execute bits mean search permission and could
  // pass both permission tests.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return base::Errno(EACCES);
  if (access(path.c_str(), X_OK) != 0) return base::Errno(errno);
  return {};
}

base::Error LookError(std::string_view name, const base::Error& cause) {
  return base::WithCause("exec: " + base::Quote(name) + ": " + cause.message(), cause);
}

}  // namespace

base::Result<std::string> LookPath(std::string_view name) {
  if (name.empty()) return base::Fail(LookError(name, ErrNotFound()));
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (base::Error e = CheckExecutable(file)) return base::Fail(LookError(name, e));
    return file;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Relative entries (and the empty one, which means ".") would find
    // programs in whatever the working directory happens to be.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += file;
      // An empty Error converts to false, so this is the success case; a failed candidate's reason
      // is dropped and the search goes on.
      if (!CheckExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::Fail(LookError(name, ErrNotFound()));
}

}  // namespace tolv::proc
