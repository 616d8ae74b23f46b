// The approval decision: every command, local-file operation and plugin tool
// call that an agent (or a plugin's page) asks of this computer is refused
// when it cannot be shown honestly, allowed when the user allowed it for
// good, or else asked, one question at a time, on the first surface that
// answers: a connected remote client window, the trusted web window, then
// the native dialog. "Always" answers are remembered for the record's life
// and stored as grants.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/tools/approvalprompt/approvalprompt.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::tools::approvals {

using approvalprompt::Answer;
using approvalprompt::Scope;

// One command to approve (the host tools' command request).
struct CommandApproval {
  std::string command;
  std::string shell;
  std::string dir;
  std::string project;
  std::string stdin_text;
  std::map<std::string, std::string> env;
  bool background = false;
  int64_t timeout_seconds = 0;
};

// One local-file operation to approve.
struct FileApproval {
  std::string tool;
  std::string path;
  std::string summary;
  bool write = false;
};

// One plugin tool call to approve.
struct ToolApproval {
  std::string plugin;
  std::string tool;
  std::string arguments;  // JSON text
  bool from_view = false;
};

// The question in the form of a remote client window.
struct RemotePrompt {
  std::string kind;  // "tool" or "command"
  std::string plugin;
  std::string tool;
  std::string project;
  std::string dir;
  std::string shell;
  std::string command;
  std::string arguments;
  bool from_view = false;
  bool project_grant = false;
  bool force_ask = false;
};

// The question in the form of the web window (the broker sets id,
// timeout_sec and expires_at).
struct WebRequest {
  std::string kind;  // empty: not sent to the web window
  std::string target;
  std::string host_name;
  std::string project;
  std::string project_name;
  std::string dir;
  std::string shell;
  std::string options;
  std::string stdin_text;
  bool project_grant = false;
  std::string command;
  std::string plugin;
  std::string tool;
  std::string arguments;
  std::vector<std::string> permissions;
  bool from_view = false;
  bool force_ask = false;
};

struct Question {
  std::string shown;  // scanned for control and invisible characters
  std::string title;
  std::string message;
  RemotePrompt remote;
  WebRequest web;
  bool force_ask = false;
};

// The stored always-allow grants. Absent: none are stored.
class GrantStore {
 public:
  virtual ~GrantStore() = default;
  virtual bool Allowed(const std::string& key, const std::vector<std::string>& permissions) = 0;
  virtual base::Error Grant(const std::string& key, const std::vector<std::string>& permissions) = 0;
};

// A request refused because it cannot be shown for approval.
class UnshowableRequest : public base::ErrorNode {
 public:
  explicit UnshowableRequest(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// The decision state of one host-tools instance.
class HostApprovals {
 public:
  std::function<base::Error(const std::string& folder)> check_project;
  std::function<Answer(const base::Context& ctx, const std::string& title, const std::string& message)> ask;
  std::function<Answer(const base::Context& ctx, const WebRequest& request)> ui_ask;
  std::function<Answer(const base::Context& ctx, const RemotePrompt& prompt)> remote_ask;
  bool allow_any_dir = true;
  std::shared_ptr<GrantStore> grants;
  std::map<std::string, std::vector<std::string>> permissions;
  std::set<std::string> unasked;
  std::set<std::string> never_always;  // "plugin/tool"
  // How long one question waits for an answer.
  std::chrono::nanoseconds question_wait = std::chrono::seconds(120);

  base::Error Approve(const base::Context& ctx, const CommandApproval& r);
  base::Error ApproveFile(const base::Context& ctx, const FileApproval& r);
  base::Error ApproveTool(const base::Context& ctx, const ToolApproval& r);
  base::Error DecideWithRequest(const base::Context& ctx, const std::string& key,
                                const std::vector<std::string>& permissions, size_t size, const Question& q);
  bool AlwaysAllowed(const std::string& key, const std::vector<std::string>& permissions);

 private:
  std::mutex dialog_;
  std::mutex mu_;
  std::set<std::string> allowed_;
};

// The showable text of a command: the command, its standard input and its
// run options.
std::string ShowableCommand(const CommandApproval& r);
// The run options as indented JSON ({"env", "background", "timeout_seconds"},
// empty members left out); empty when there are none.
std::string CommandOptions(const CommandApproval& r);
std::string HostApprovalMessage(const std::string& showable, bool any_dir, const CommandApproval& r);
std::string ApprovalProjectName(const std::string& folder);

}  // namespace tolv::tools::approvals
