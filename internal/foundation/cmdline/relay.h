// log-relay controller: runs a service command of this program as a hidden
// child and turns the child's output into events of the event log.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::cmdline {

struct RelayChild {
  // The program to start; empty for this program's own executable.
  std::string exe;
  // Its arguments ("serve" and its options).
  std::vector<std::string> args;
  // Called once the child runs and signals are forwarded (tests wait on it).
  std::function<void()> on_started;
};

// Starts the child with this process's environment and TOLV_CONFIG set to
// config_path; its standard output becomes "info" and its standard error
// "error" events with source "client" in <dir of config_path>/logs. The
// first interrupt or termination signal is passed on to the child once.
// The result is the child's: success for exit code 0, else the exit failure.
base::Error Relay(const std::string& config_path, const RelayChild& child);

}  // namespace tolv::cmdline
