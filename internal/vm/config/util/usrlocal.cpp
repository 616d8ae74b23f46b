/*
 * Finds where the running program lives in two ways, by its first argument and by the executable's
 * resolved path, and looks for support folders next to each. SelfDirs gathers the directories and
 * LibexecVuvu builds on its result. A lookup that fails is logged as a warning and leaves its
 * entry out, so callers may get an empty list but no error.
 */
#include "internal/vm/config/util/usrlocal.h"

#include <dirent.h>

#include "internal/foundation/base/log.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/config/util/localpathutil.h"

namespace tolv::vm::config::usrlocal {
namespace {

// The program's first argument, from the kernel's copy of the command line.
const std::string& Argv0() {
  static const std::string argv0 = [] {
    auto cmdline = fileutil::ReadFile("/proc/self/cmdline");
    if (!cmdline) return std::string();
    // The arguments in cmdline are separated by NUL bytes, so building from c_str() keeps just the
    // first one.
    return std::string(cmdline->c_str());
  }();
  return argv0;
}

std::string DirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  // "/usr/bin/x" gives "/usr/bin", "/x" gives "/", and a name without a slash gives ".".
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
}

bool NonEmptyDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // A missing or unreadable directory counts as empty.
  if (d == nullptr) return false;
  bool any = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") any = true;
  }
  ::closedir(d);
  return any;
}

}  // namespace

std::vector<std::string> SelfDirs() {
  std::vector<std::string> dirs;
  const std::string& argv0 = Argv0();
  if (argv0.empty()) {
    base::log::Warn("failed to find executable from os.Args[0]", {{"error", "os.Args[0] has not been set"}});
  } else {
    auto found = proc::LookPath(argv0);
    // A failed lookup is carried over as a failed result, so one branch below reports both kinds
    // of error.
    auto abs = found ? localpathutil::Expand(*found) : base::Result<std::string>(base::Fail(found.error()));
    if (!abs) {
      base::log::Warn("failed to find executable from os.Args[0]",
                      {{"error", "os.Args[0] is invalid: " + abs.error().message()}});
    } else {
      dirs.push_back(DirOf(*abs));
    }
  }
  auto exe = platform::ExecutablePath();
  if (!exe) {
    base::log::Warn("failed to find os.Executable()", {{"error", exe.error().message()}});
  } else {
    std::string path = *exe;
    if (auto real = paths::Resolve(path)) {
      path = *real;
    } else {
      // The unresolved path is still used after this warning.
      base::log::Warn("failed to resolve symlinks", {{"error", real.error().message()}});
    }
    std::string dir = DirOf(path);
    // At most one entry exists here, so comparing with dirs[0] is enough to avoid a duplicate.
    if (dirs.empty() || dirs[0] != dir) dirs.push_back(dir);
  }
  return dirs;
}

std::vector<std::string> LibexecVuvu() {
  std::vector<std::string> out;
  for (const std::string& dir : SelfDirs()) {
    // The parent of the program's directory is the prefix: "/usr/local/bin" gives "/usr/local" and
    // the candidate "/usr/local/libexec/vuvu".
    std::string prefix = DirOf(dir);
    for (const char* sub : {"/libexec/vuvu", "/lib/vuvu"}) {
      // A root prefix is written as empty, since "/" would give "//libexec/vuvu".
      std::string candidate = (prefix == "/" ? "" : prefix) + sub;
      if (NonEmptyDir(candidate)) out.push_back(candidate);
    }
  }
  return out;
}

}  // namespace tolv::vm::config::usrlocal
