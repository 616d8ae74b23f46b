// The start-up of a conversation terminal: the screen text of its output,
// the first-run dialogs of Claude Code and their answers, and the task that
// answers them, follows the conversation's channel and sends the resume
// request once the channel is ready.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::agents::conversations {

// Terminal output as screen text: escape sequences removed (control
// sequences, and terminated operating-system commands), then every Unicode
// white-space character dropped.
std::string CLIStartupText(std::string_view output);

// The dialog the screen shows: "channel" (the development-channels warning
// naming this conversation's connection), "project" (the folder-trust
// question for the guest workspace) or "".
std::string CLIStartupDialog(std::string_view screen, std::string_view guest_workspace,
                             std::string_view connection);

// The keys that answer a dialog on this screen.
std::string CLIStartupAnswer(std::string_view kind, std::string_view screen);

// The continuation texts of the resume request.
std::string_view ResumeText();
std::string_view AccountResumeText();

// The terminal a start-up task watches.
struct StartupTerminal {
  // The whole output history (copied under the session's lock).
  std::function<std::string()> history;
  // Queues typed text for the terminal.
  std::function<base::Error(const base::Context&, const std::string&)> enqueue;
  // Whether the session has ended.
  std::function<bool()> ended;
  // Closes the session's start-up marker (once).
  std::function<void()> finish_startup;
};

// The time limits of the task (short in tests).
struct StartupTiming {
  std::chrono::milliseconds tick{200};
  std::chrono::milliseconds deadline{45000};
  std::chrono::milliseconds dialog_delay{1000};
  std::chrono::milliseconds view_every{1000};
};

}  // namespace tolv::agents::conversations
