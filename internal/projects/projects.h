// What the service asks of the projects area: the close of the project
// shares in the environment's stop and the full close, their restore after
// an attach, and the shared projects as the status and the
// desktop file routes read them. AbsentProjects is the service without
// projects.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tolv::projects {

class Projects {
 public:
  virtual ~Projects() = default;

  // Closes the project shares (the environment's stop, the full close).
  virtual void CloseShares() = 0;
  // Mounts the known folders again (after the environment attaches).
  virtual void RestoreShares() {}
  // The host paths of the shared projects followed by the workspace, or the
  // failure of reading the project list.
  virtual base::Result<std::vector<std::string>> Paths() = 0;
  // The project groups, each a JSON object text.
  virtual std::vector<std::string> Groups() = 0;
  // The project share errors, each a JSON object text.
  virtual std::vector<std::string> ShareErrors() = 0;
};

// The service without projects: nothing to close, and none.
class AbsentProjects : public Projects {
 public:
  void CloseShares() override {}
  base::Result<std::vector<std::string>> Paths() override { return std::vector<std::string>{}; }
  std::vector<std::string> Groups() override { return {}; }
  std::vector<std::string> ShareErrors() override { return {}; }
};

}  // namespace tolv::projects
