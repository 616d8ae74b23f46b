// The host's command interpreters in their Linux form: the shells that
// run_command accepts, the process of one shell command, the kill of a
// command's process group, and the interpreter behind a bare Python name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::tools::hosttools {

// The named shells of this host, as run_command offers them: "bash, sh, or zsh".
std::string_view ShellChoices();

// Trimmed and lower-cased: "" and "default" give "" (the default /bin/sh);
// "bash", "sh" and "zsh" are kept; anything else fails with
// "unsupported shell %q; use default, bash, sh, or zsh".
base::Result<std::string> NormalizeShell(const std::string& name);

// Whether two environment variable names name the same variable: exactly
// equal, since names are case-sensitive here (HOME and home are two).
bool SameEnvName(std::string_view a, std::string_view b);

// The program and arguments that run the command in the (normalised) shell,
// looked up on the PATH of env: the default is /bin/sh -c; a named shell not
// on PATH fails with "%s was not found on this computer".
struct ShellProcess {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
};
base::Result<ShellProcess> ShellCommand(const std::string& command, const std::string& shell,
                                        const std::vector<std::string>& env);

// The executable of that name on the PATH of the environment list, or empty.
std::string LookPathIn(const std::string& name, const std::vector<std::string>& env);

// "python"/"python3" (trimmed, any case, optional ".exe") resolve to
// python3, then python, on the PATH of env; none gives the process
// package's not-found error. Other names come back unchanged.
struct HostProgram {
  std::string program;
  std::vector<std::string> prefix;
};
base::Result<HostProgram> ResolveHostCommand(const base::Context& ctx, const std::string& name,
                                             const std::vector<std::string>& env);

// SIGKILL to the child's whole process group, members that outlived it
// included (the group is never signalled once it is gone).
void KillTree(proc::Child& child);

}  // namespace tolv::tools::hosttools
