// The system's OpenSSH client program as the service runs it for the guest
// link: which program, and the small fixed environment it gets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolv::ssh {

// The OpenSSH client shipped beside this program (runtime/openssh/ssh in the
// folder of the running executable) when that is a regular file, else the
// system's /usr/bin/ssh.
std::string SshExecutable();

// SshExecutable for a program living in program_dir.
std::string SshExecutableIn(std::string_view program_dir);

// The complete environment of an OpenSSH child, in this order: TMPDIR (the
// system's temporary folder), PATH (the folder of ssh_program only),
// LANG=C, LC_ALL=C and TERM=xterm-256color. Nothing of the current
// environment passes beyond that, so the user's agent socket
// (SSH_AUTH_SOCK), proxies and other settings never reach the guest link.
std::vector<std::string> SshEnvironment(std::string_view ssh_program);

}  // namespace tolv::ssh
