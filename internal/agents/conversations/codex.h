// The Codex delegate: Claude Code in a conversation terminal hands tasks to
// Codex on this computer. The delegate reads the conversation's mailbox in
// the guest, asks a Codex conversation (the host's `codex` program as an app
// server speaking line-delimited JSON on its standard input and output, in a
// private temporary folder with a cleaned environment) and returns the
// answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::agents::conversations {

// The marker file that switches the delegate on.
inline constexpr std::string_view kCodexMarker = "codex-window.enabled";
// The answer of a task that could not be done.
inline constexpr std::string_view kCodexFailed =
    "The result is unavailable. Check the project before retrying. Your next message starts a "
    "fresh conversation.";
// The largest task message and answer.
inline constexpr size_t kCodexMessageLimit = 8192;

// The host's codex program (an absolute path from the search path) when the
// marker file exists in config_dir as a regular file; else nothing.
std::optional<std::string> CodexWindow(const std::string& config_dir);

// The time limits of the delegate (short in tests).
struct CodexTiming {
  std::chrono::milliseconds startup{45000};
  std::chrono::milliseconds task{300000};
  std::chrono::milliseconds retry{3000};
};

// The program's arguments for a workspace.
std::vector<std::string> CodexArgs(const std::string& workspace, bool interactive);

// One Codex conversation.
class CodexConversation {
 public:
  ~CodexConversation();
  // Starts the program and establishes the delegated session.
  static base::Result<std::unique_ptr<CodexConversation>> Start(const base::Context& ctx,
                                                                const std::string& program,
                                                                const std::string& workspace,
                                                                bool interactive,
                                                                const CodexTiming& timing);
  // Asks one task; the answer is at most kCodexMessageLimit bytes.
  base::Result<std::string> Ask(const std::string& message);
  // Ends the program and removes the temporary folder.
  void Close();

 private:
  CodexConversation() = default;
  base::Error Send(const json::Value& v);
  // The next message from the program; an error once it has gone.
  base::Result<json::Value> Next();
  // A request and its result, answering the program's own requests on the
  // way.
  base::Result<json::Value> Call(const std::string& method, json::Value params);
  void AnswerServerRequest(const json::Value& request);

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<proc::Child> child_;
  std::string folder_;
  std::string buffer_;
  int64_t next_id_ = 0;
  std::string thread_id_;
  std::string turn_id_;
  std::string refused_notice_;
  CodexTiming timing_;
  bool closed_ = false;
};

// The mailbox of the conversation in the guest: a request map filled into
// the reply.
using CodexFetch =
    std::function<base::Error(const base::Context&, json::Value request, json::Value& reply)>;

struct CodexLoop {
  std::string program;
  std::string workspace;  // host folder
  bool interactive = false;
  std::function<bool()> alive;
  CodexFetch fetch;
  // codexWindow now; the loop ends once it no longer names program.
  std::function<std::optional<std::string>()> window;
  // Whether the workspace is still a project folder.
  std::function<bool(const std::string&)> project_ok;
  CodexTiming timing;
};

// The mailbox loop: read, ask, answer; ends by closing the conversation.
void RunCodexRequests(const base::Context& ctx, const CodexLoop& loop);

}  // namespace tolv::agents::conversations
