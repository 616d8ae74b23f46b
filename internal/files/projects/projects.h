// What the service asks of the projects area: the close of the project
// shares in the environment's stop and the full close, their restore after
// an attach, and the shared projects as the status and the desktop file
// routes read them; and what the projects ask of the conversation store.
// AbsentProjects is the service without projects, AbsentConversations the
// one without conversations.
#pragma once

#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::files::projects {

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

// The conversation store as project removal asks it. AbsentConversations
// is the service without conversations.
class Conversations {
 public:
  virtual ~Conversations() = default;
  // Whether a conversation can be launched with the configured Claude
  // terminal command (only then are running conversations looked for).
  virtual bool CanLaunch() = 0;
  // Refreshes the summaries of the known folders and discovers their
  // conversations; an error when either fails.
  virtual base::Error Refresh(const base::Context& ctx, const std::vector<std::string>& known) = 0;
  // Whether a turn runs now in one of the folders, or (with the
  // conversation check) a conversation marked running has its workspace
  // among them.
  virtual bool Running(const std::vector<std::string>& folders, bool conversation_check) = 0;
};

// No conversations, nothing to discover.
class AbsentConversations : public Conversations {
 public:
  bool CanLaunch() override { return false; }
  base::Error Refresh(const base::Context&, const std::vector<std::string>&) override { return {}; }
  bool Running(const std::vector<std::string>&, bool) override { return false; }
};

// The service without projects: nothing to close, and none.
class AbsentProjects : public Projects {
 public:
  void CloseShares() override {}
  base::Result<std::vector<std::string>> Paths() override { return std::vector<std::string>{}; }
  std::vector<std::string> Groups() override { return {}; }
  std::vector<std::string> ShareErrors() override { return {}; }
};

}  // namespace tolv::files::projects
