// The `agent` command: a machine interface for coding agents. Every
// invocation runs one command and writes exactly one JSON reply line on
// standard output, and ends with an exit status that tells success (0),
// failure (1), bad input (2), a needed user action (3) and an expired wait
// (4) apart.
#pragma once

#include <string>
#include <vector>

namespace tolv::agents::agentcli {

// Runs the command in args (the arguments after "agent") on the given
// standard input and output; client is set by the lightweight client's
// entry (default scope "client", configuration ~/.tolv/client/config.json,
// no service start, no local virtual-machine checks). Returns the exit
// status.
int RunAgent(const std::vector<std::string>& args, int in_fd, int out_fd, bool client);

// Whether data already waits on the file descriptor: a regular file larger
// than 0, or a pipe or socket with at least one byte to read. A terminal,
// anything else and any error is false.
bool PendingInput(int fd);

}  // namespace tolv::agents::agentcli
