// `tolv shell` and `tolv claude`: this computer's own command line in the
// guest. The command connects to the running service of its configuration
// as its controller does (the controller token of control.json, then a
// session), shows the host command line's proof and attaches its terminal
// to the stream of GET /api/host-cli until the guest's program ends.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::agents::terminals {

struct HostCLIOptions {
  std::string config_path;  // the service's configuration file
  std::string kind;         // "shell" or "claude"
  std::string workspace;    // a project folder ("" for the home folder)
  int in = 0;               // the terminal's input
  int out = 1;              // its output
};

// Runs until the guest's program ends: its exit status (1 when the stream
// ended without one), or the refusal. A terminal input is put in raw mode
// for the run and its size follows the window.
base::Result<int> RunHostCLI(const HostCLIOptions& options);

// The refusal text for a handshake the service answered with status.
std::string HostCLIRefusal(int status);

}  // namespace tolv::agents::terminals
