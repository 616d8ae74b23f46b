// Cleaning workers: the program starts its own executable to run a cleaner
// that must be contained in a process of its own.
#pragma once

#include <optional>

namespace tolv::files::metaclean {

// When this process was started as a cleaning worker (its marker variable is
// set), runs the worker and returns the exit code the process must end
// with; otherwise returns nothing and the program goes on as usual. The
// program's main calls it before it looks at its command line.
std::optional<int> RunWorkerIfRequested();

}  // namespace tolv::files::metaclean
