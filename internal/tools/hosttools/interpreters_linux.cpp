#include "internal/tools/hosttools/interpreters_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::tools::hosttools {

namespace {

std::string UnsupportedShell(const std::string& name) {
  return "unsupported shell " + base::Quote(name) + "; use default, " + std::string(ShellChoices());
}

}  // namespace

std::string_view ShellChoices() { return "bash, sh, or zsh"; }

base::Result<std::string> NormalizeShell(const std::string& name) {
  std::string n = base::AsciiLower(base::TrimSpace(name));
  if (n.empty() || n == "default") return std::string();
  if (n == "bash" || n == "sh" || n == "zsh") return n;
  return base::Fail(UnsupportedShell(name));
}

bool SameEnvName(std::string_view a, std::string_view b) { return a == b; }

std::string LookPathIn(const std::string& name, const std::vector<std::string>& env) {
  std::string path;
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

base::Result<ShellProcess> ShellCommand(const std::string& command, const std::string& shell,
                                        const std::vector<std::string>& env) {
  ShellProcess p;
  p.env = env;
  if (shell.empty()) {
    p.program = "/bin/sh";
  } else if (shell == "bash" || shell == "sh" || shell == "zsh") {
    p.program = LookPathIn(shell, env);
    if (p.program.empty()) return base::Fail(shell + " was not found on this computer");
  } else {
    return base::Fail(UnsupportedShell(shell));
  }
  p.args = {"-c", command};
  return p;
}

base::Result<HostProgram> ResolveHostCommand(const base::Context&, const std::string& name,
                                             const std::vector<std::string>& env) {
  std::string n = base::AsciiLower(base::TrimSpace(name));
  if (n.ends_with(".exe")) n.resize(n.size() - 4);
  if (n != "python" && n != "python3") return HostProgram{name, {}};
  for (const char* candidate : {"python3", "python"}) {
    if (auto found = LookPathIn(candidate, env); !found.empty()) return HostProgram{found, {}};
  }
  return base::Fail(base::WithCause("exec: " + base::Quote(name) + ": " + proc::ErrNotFound().message(),
                                    proc::ErrNotFound()));
}

void KillTree(proc::Child& child) { (void)child.Kill(); }

}  // namespace tolv::tools::hosttools
