/*
 * Chooses the OpenSSH client to start, preferring a regular file below the program's own folder to
 * the system's, and builds the full environment for that client from the chosen path.
 */
#include "internal/foundation/ssh/openssh.h"

#include <sys/stat.h>

#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"

namespace tolv::ssh {

std::string SshExecutableIn(std::string_view program_dir) {
  std::string bundled(program_dir);
  if (!bundled.empty() && bundled.back() != '/') bundled += '/';
  bundled += "runtime/openssh/ssh";
  // stat follows a link: a link to a regular file counts as that file.
  struct stat st {};
  if (::stat(bundled.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return bundled;
  return "/usr/bin/ssh";
}

std::string SshExecutable() {
  auto self = platform::ExecutablePath();
  if (!self) return "/usr/bin/ssh";
  return SshExecutableIn(platform::DirOf(*self));
}

std::vector<std::string> SshEnvironment(std::string_view ssh_program) {
  // PATH follows the program given: /usr/bin/ssh gives PATH=/usr/bin, and a bundled client gets
  // its own folder.
  return {
      "TMPDIR=" + platform::TempDir(), "PATH=" + platform::DirOf(ssh_program), "LANG=C", "LC_ALL=C",
      "TERM=xterm-256color",
  };
}

}  // namespace tolv::ssh
