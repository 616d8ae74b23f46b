// The fork and exec machinery behind Start and StartDetached. Not part of the
// package's interface.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::proc::detail {

struct SpawnPlan {
  std::string path;               // the program, already resolved
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> envp;  // "NAME=value"
  std::string dir;                // empty: keep ours
  // The descriptor that becomes 0, 1 and 2 in the child, each at least 3;
  // -1 keeps this process's own descriptor.
  int fds[3] = {-1, -1, -1};
  // Descriptors that become 3, 4, ... in the child.
  std::vector<int> extra;
  // A session of its own that outlives us (double fork, no death signal).
  bool detached = false;
  // A session of its own, still our child to wait for, but without the
  // death signal: it keeps running when this process ends.
  bool outliving = false;
  // Standard input (a terminal) becomes the session's controlling terminal.
  bool controlling_terminal = false;
};

struct Spawned {
  int pid = 0;
  int pidfd = -1;  // -1 when the kernel has no pidfd_open, and for detached children
};

// Starts the plan on the package's spawner thread. The child has started its
// program when this returns; failures before exec come back as errors.
base::Result<Spawned> Spawn(const SpawnPlan& plan);

// A close-on-exec pipe whose two ends are both above the standard descriptors.
base::Error MakePipe(int fds[2]);
// Moves a new descriptor above 2 (closing the original) so that it can never
// be mistaken for a standard one in a child; keeps it close-on-exec.
int LiftFd(int fd);

}  // namespace tolv::proc::detail
