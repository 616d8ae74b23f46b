// The search for the host's command interpreters on Windows, as pure
// functions over an environment list and a file probe, so that they are
// tested here with tables of fake files. They are never called on Linux.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::tools::hosttools::windows {

// What the search may ask of the computer.
struct FileProbe {
  // Whether the path exists with links followed, and is a folder; nothing
  // when it cannot be examined.
  std::function<std::optional<bool>(const std::string& path)> stat;
  // The same without following the last link.
  std::function<std::optional<bool>(const std::string& path)> lstat;
  // A variable of this process's own environment ("" when unset).
  std::function<std::string(const std::string& name)> own_env;
  // This process's standard executable search (its PATH and PATHEXT).
  std::function<std::optional<std::string>(const std::string& name)> look_path;
};

// Cleaned in the Windows form: "\" separators, no "." or empty parts, ".."
// applied, no trailing separator except at a root.
std::string Clean(const std::string& path);
std::string Join(const std::string& dir, const std::string& name);

std::string EnvValueFold(const std::vector<std::string>& env, const std::string& name, const FileProbe& probe);
std::vector<std::string> WindowsPathDirs(const std::vector<std::string>& env, const FileProbe& probe);
bool IsWindowsAppsDir(const std::string& dir);
bool IsWindowsSystemDir(const std::string& dir);
bool WindowsExecutableExists(const std::string& path, const FileProbe& probe);
std::vector<std::string> FindWindowsPathCandidates(const std::vector<std::string>& dirs, const std::string& name,
                                                   bool in_windows_apps, const FileProbe& probe);
std::optional<std::string> ResolveWindowsExecutable(const std::vector<std::string>& env, const std::string& name,
                                                    const FileProbe& probe);
std::optional<std::string> ResolveWindowsGitBash(const std::vector<std::string>& env, const FileProbe& probe);

struct Interpreter {
  std::string program;
  std::vector<std::string> prefix;
};
// Runs one interpreter candidate's version probe; true when it passes.
using PythonProbe = std::function<bool(const base::Context& ctx, const Interpreter& candidate, bool v3,
                                       const std::vector<std::string>& env)>;
// The candidates in probe order, de-duplicated.
std::vector<Interpreter> WindowsPythonCandidates(const std::vector<std::string>& env, bool v3, const FileProbe& probe);
// The first candidate that passes; none gives not_found.
base::Result<Interpreter> ResolveWindowsPython(const base::Context& ctx, const std::vector<std::string>& env, bool v3,
                                               const FileProbe& probe, const PythonProbe& run_probe,
                                               const base::Error& not_found);

}  // namespace tolv::tools::hosttools::windows
