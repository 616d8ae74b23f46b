#include "internal/tools/hosttools/interpreters_windows.h"

#include <set>

#include "internal/foundation/base/text.h"
#include "internal/foundation/paths/paths.h"

namespace tolv::tools::hosttools::windows {

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool IsAbs(std::string_view p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && IsSep(p[2])) return true;
  return p.size() >= 2 && IsSep(p[0]) && IsSep(p[1]);
}

std::string Folder(const std::string& path) {
  std::string c = Clean(path);
  size_t at = c.rfind('\\');
  if (at == std::string::npos) return ".";
  if (at == 2 && c.size() > 1 && c[1] == ':') return c.substr(0, 3);
  return c.substr(0, at);
}

std::string Key(const std::string& path) { return base::AsciiLower(Clean(path)); }

bool EndsOrContains(const std::string& lowered, std::string_view tail) {
  return lowered.ends_with(tail) || lowered.find(std::string(tail) + "\\") != std::string::npos;
}

}  // namespace

std::string Clean(const std::string& path) {
  // The slash form cleaned by the host path rules, then back to "\".
  std::string slashed = path;
  for (auto& c : slashed) {
    if (c == '\\') c = '/';
  }
  bool unc = slashed.starts_with("//");
  std::string cleaned = paths::Clean(unc ? std::string_view(slashed).substr(1) : std::string_view(slashed));
  if (unc) cleaned = "/" + cleaned;
  // A drive root keeps its separator ("C:" alone names the drive's current folder).
  if (path.size() >= 3 && path[1] == ':' && IsSep(path[2]) && cleaned.size() == 2) cleaned += '/';
  for (auto& c : cleaned) {
    if (c == '/') c = '\\';
  }
  return cleaned;
}

std::string Join(const std::string& dir, const std::string& name) { return Clean(dir + "\\" + name); }

std::string EnvValueFold(const std::vector<std::string>& env, const std::string& name, const FileProbe& probe) {
  std::string value;
  bool found = false;
  for (const auto& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' && base::AsciiEqualFold(std::string_view(e).substr(0, name.size()), name)) {
      value = e.substr(name.size() + 1);
      found = true;
    }
  }
  if (found && !value.empty()) return value;
  return probe.own_env ? probe.own_env(name) : std::string();
}

std::vector<std::string> WindowsPathDirs(const std::vector<std::string>& env, const FileProbe& probe) {
  std::string path = EnvValueFold(env, "PATH", probe);
  std::vector<std::string> raw;
  std::string current;
  bool quoted = false;
  for (char c : path) {
    if (c == '"') {
      quoted = !quoted;
      current += c;
    } else if (c == ';' && !quoted) {
      raw.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  raw.push_back(current);
  std::vector<std::string> dirs;
  for (auto& element : raw) {
    std::string e;
    for (char c : element) {
      if (c != '"') e += c;
    }
    std::string trimmed(base::TrimSpace(e));
    if (trimmed.empty() || !IsAbs(trimmed)) continue;
    dirs.push_back(trimmed);
  }
  return dirs;
}

bool IsWindowsAppsDir(const std::string& dir) {
  return EndsOrContains(Key(dir), "\\microsoft\\windowsapps");
}

bool IsWindowsSystemDir(const std::string& dir) {
  std::string k = Key(dir);
  return EndsOrContains(k, "\\windows\\system32") || EndsOrContains(k, "\\windows\\syswow64");
}

bool WindowsExecutableExists(const std::string& path, const FileProbe& probe) {
  if (auto dir = probe.stat ? probe.stat(path) : std::nullopt) return !*dir;
  if (auto dir = probe.lstat ? probe.lstat(path) : std::nullopt) return !*dir;
  return false;
}

std::vector<std::string> FindWindowsPathCandidates(const std::vector<std::string>& dirs, const std::string& name,
                                                   bool in_windows_apps, const FileProbe& probe) {
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    if (IsWindowsAppsDir(d) != in_windows_apps) continue;
    std::string candidate = Join(d, name);
    if (WindowsExecutableExists(candidate, probe)) out.push_back(candidate);
  }
  return out;
}

std::optional<std::string> ResolveWindowsExecutable(const std::vector<std::string>& env, const std::string& name,
                                                    const FileProbe& probe) {
  auto dirs = WindowsPathDirs(env, probe);
  if (auto outside = FindWindowsPathCandidates(dirs, name, false, probe); !outside.empty()) return outside.front();
  if (auto inside = FindWindowsPathCandidates(dirs, name, true, probe); !inside.empty()) return inside.front();
  if (probe.look_path) return probe.look_path(name);
  return std::nullopt;
}

std::optional<std::string> ResolveWindowsGitBash(const std::vector<std::string>& env, const FileProbe& probe) {
  std::set<std::string> tried;
  auto offer = [&](const std::string& path) -> bool {
    if (path.empty()) return false;
    if (!tried.insert(Key(path)).second) return false;
    std::string folder = Folder(path);
    if (IsWindowsSystemDir(folder) || IsWindowsAppsDir(folder)) return false;
    return WindowsExecutableExists(path, probe);
  };
  auto dirs = WindowsPathDirs(env, probe);
  for (const auto& git : FindWindowsPathCandidates(dirs, "git.exe", false, probe)) {
    std::string g = Folder(git);
    std::string r = Folder(g);
    for (const auto& p : {Join(r, "bin\\bash.exe"), Join(r, "usr\\bin\\bash.exe"), Join(g, "bash.exe")}) {
      if (offer(p)) return p;
    }
  }
  for (const auto& bash : FindWindowsPathCandidates(dirs, "bash.exe", false, probe)) {
    if (offer(bash)) return bash;
  }
  std::vector<std::string> roots;
  if (auto v = EnvValueFold(env, "ProgramFiles", probe); !v.empty()) roots.push_back(Join(v, "Git"));
  if (auto v = EnvValueFold(env, "ProgramFiles(x86)", probe); !v.empty()) roots.push_back(Join(v, "Git"));
  if (auto v = EnvValueFold(env, "LOCALAPPDATA", probe); !v.empty()) roots.push_back(Join(v, "Programs\\Git"));
  for (const auto& root : roots) {
    for (const auto& p : {Join(root, "bin\\bash.exe"), Join(root, "usr\\bin\\bash.exe")}) {
      if (offer(p)) return p;
    }
  }
  return std::nullopt;
}

std::vector<Interpreter> WindowsPythonCandidates(const std::vector<std::string>& env, bool v3, const FileProbe& probe) {
  std::vector<std::string> names = v3 ? std::vector<std::string>{"python3.exe", "python.exe"}
                                      : std::vector<std::string>{"python.exe", "python3.exe"};
  auto dirs = WindowsPathDirs(env, probe);
  std::vector<Interpreter> out;
  std::set<std::string> keys;
  auto add = [&](const std::string& program, std::vector<std::string> prefix) {
    std::string key = Key(program);
    for (const auto& p : prefix) key += std::string(1, '\0') + p;
    if (keys.insert(key).second) out.push_back({program, std::move(prefix)});
  };
  for (const auto& n : names) {
    for (const auto& c : FindWindowsPathCandidates(dirs, n, false, probe)) add(c, {});
  }
  for (const auto& c : FindWindowsPathCandidates(dirs, "py.exe", false, probe)) add(c, {"-3"});
  if (auto windir = EnvValueFold(env, "WINDIR", probe); !windir.empty()) {
    std::string py = Join(windir, "py.exe");
    if (WindowsExecutableExists(py, probe)) add(py, {"-3"});
  }
  for (const auto& n : names) {
    for (const auto& c : FindWindowsPathCandidates(dirs, n, true, probe)) add(c, {});
  }
  return out;
}

base::Result<Interpreter> ResolveWindowsPython(const base::Context& ctx, const std::vector<std::string>& env, bool v3,
                                               const FileProbe& probe, const PythonProbe& run_probe,
                                               const base::Error& not_found) {
  for (const auto& c : WindowsPythonCandidates(env, v3, probe)) {
    if (run_probe && run_probe(ctx, c, v3, env)) return c;
  }
  return base::Fail(not_found);
}

}  // namespace tolv::tools::hosttools::windows
