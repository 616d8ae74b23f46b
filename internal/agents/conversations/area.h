// The conversations area of the full-mode service: the conversation store,
// the metadata, archive, restore and purge of conversation records, the
// phone turns (one non-interactive Claude Code execution in the guest per
// message, every tool use put to the user), the guest channel call and
// discovery, conversation terminals with their start-up task (startup.h),
// the Codex delegate (codex.h), and the conversation routes.
//
// The area reaches the rest of the service only through its Core. Lock
// order (see store.h): op, conversation_mu, the account's lock, the
// store's mu, a terminal session's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/base/task_group.h"
#include "internal/agents/conversations/codex.h"
#include "internal/agents/conversations/record.h"
#include "internal/agents/conversations/startup.h"
#include "internal/agents/conversations/store.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::web {
class ResponseWriter;
struct Request;
}  // namespace tolv::web

namespace tolv::agents::conversations {

// A service activity: its context and the call that ends it.
struct Activity {
  base::Context ctx;
  std::function<void()> end;
};

// One attempt of the guest channel loader.
struct ChannelAttempt {
  int exit_code = 0;      // the loader's exit status (when it ran)
  std::string out;        // its standard output
  base::Error error;      // the run failed (no exit status)
  bool ssh_failed = false;  // the connection to the guest failed
};

// Runs one guest channel process (an `ssh -T` of a channel command) with
// input on its standard input, keeping at most 4 MiB of its output: the exit
// status when it ran to its end (ssh's own failure, 255, sets ssh_failed).
ChannelAttempt RunChannelProcess(const base::Context& ctx, proc::Command cmd, std::string input);

// A conversation terminal that was opened.
struct OpenedTerminal {
  std::string id;
  std::shared_ptr<StartupTerminal> startup;
  AccountSelection account;  // the account it runs with (empty: the default login)
};

// A file attached to a conversation, as saved: its name in the media
// folder, its size, and whether metadata may remain in it.
struct SavedMedia {
  std::string name;
  int64_t size = 0;
  bool unclean = false;
};
// Why an attachment was not saved: the user's text and the reply status.
struct MediaRefusal {
  std::string text;
  int status = 400;
};

// The attachments of a conversation: at most this many wait for its next
// message, each of at most kMaxMedia bytes, in this folder of the
// conversation's workspace.
inline constexpr size_t kMaxPendingMedia = 16;
inline constexpr size_t kMaxMediaRecords = 256;
inline constexpr int64_t kMaxMedia = int64_t{100} << 20;
inline constexpr std::string_view kMediaTooLarge = "附件不能超过 100 MB";
inline constexpr std::string_view kMediaFolder = ".tolv-media";
// The line before the attachments' paths in a message.
inline constexpr std::string_view kMediaHeading = "附件：";

// The prompt of a message with the attachments' guest paths after its text.
std::string PromptWithMedia(const std::string& text, const std::vector<std::string>& media);

// What the area needs of the service. Every member must be set.
struct Core {
  std::string config_dir;
  std::mutex* op = nullptr;  // the operation lock
  // mobileAuthorized for a request context: the account holds its key and
  // the context carries the live account epoch; the caller holds the
  // account's lock (hold_account).
  std::function<bool(const base::Context&)> authorized;
  // The workbench account's lock, waited for (taken after op and the
  // conversation lock, before the store's). Empty: no lock to take.
  std::function<std::unique_lock<std::mutex>()> hold_account;
  // The open account epoch; nullopt while locked.
  std::function<std::optional<base::Context>()> access;
  // The folder validated as a known project folder (or client mount).
  std::function<base::Result<std::string>(const std::string&)> project_workspace;
  // The guest paths of the other folders of the folder's project.
  std::function<base::Result<std::vector<std::string>>(const std::string&)>
      additional_directories;
  // The folders whose conversations the lists show.
  std::function<std::vector<std::string>()> workspaces;
  std::function<std::string(const std::string&)> guest_path;
  std::function<base::Result<std::string>()> ssh_target;
  std::function<base::Result<proc::Command>(const std::vector<std::string>&)> ssh_command;
  std::function<std::string(const std::string&)> wrap_as_work_user;
  // The command routed for a Claude account.
  std::function<base::Result<std::string>(const base::Context&, const std::string& account_id,
                                           const std::string& command)>
      route_account_command;
  // The Claude terminal command of the preferences.
  std::function<std::string()> claude_command;
  // One attempt of the guest channel loader with the action and the
  // request's JSON on its standard input; install_channel installs the
  // channel programs in the guest.
  std::function<ChannelAttempt(const base::Context&, const std::string& action,
                               const std::string& input)>
      channel;
  std::function<base::Error(const base::Context&)> install_channel;
  // Whether this service has channel programs to install at all; without
  // them a purge is refused before the record is marked, so that it stays
  // restorable. Empty: it has.
  std::function<bool()> channel_available;
  // The terminals: their summaries, the conversation record id a terminal
  // carries (nullopt: no such terminal; "": none) and its removal.
  std::function<std::vector<json::Value>()> terminal_summaries;
  std::function<std::optional<std::string>(const std::string&)> terminal_conversation;
  std::function<void(const std::string&)> remove_terminal;
  // Carries a conversation's pause to the terminal of that id while it
  // carries the conversation of that record id (a paused terminal drops
  // text queued for it); nothing for a terminal that is gone or carries
  // another. Empty: no terminal is told.
  std::function<void(const std::string& terminal_id, const std::string& record_id, bool paused)>
      pause_terminal;
  // Opens a Claude terminal in the record's workspace that carries the
  // record's conversation, with Claude Code's arguments; the request
  // context decides the account check.
  std::function<base::Result<OpenedTerminal>(const base::Context&, const Record&,
                                             const std::vector<std::string>&)>
      open_terminal;
  // The Claude accounts' scheduling switch policy, which a new terminal
  // conversation takes when its request makes no choice. Empty: none.
  std::function<std::string()> default_switch_policy;
  // A service activity on parent (the service's close waits for it).
  std::function<base::Result<Activity>(const base::Context&)> begin_activity;
  std::function<base::Context()> lifetime;
  Clock now;
  // Limits, short in tests.
  std::chrono::milliseconds approval_wait{10 * 60 * 1000};
  std::chrono::milliseconds channel_attempt{15000};
  StartupTiming startup;
  CodexTiming codex;
  // The two counters a discovery memo compares: the service's conversation
  // generation and the terminal table's exit counter.
  std::function<std::pair<uint64_t, uint64_t>()> discovery_generation;
  // The Claude accounts' guest names a discovery names.
  std::function<std::vector<std::string>()> guest_accounts;
  std::chrono::milliseconds discovery_memo{4000};
  // Cleans an uploaded file of metadata, as every file input is, and saves
  // it into the subfolder of the host folder (made when missing), with
  // nothing left behind when it fails: at most limit bytes (longer: the
  // too-large text, 413); a name already taken gets a number. Empty: no
  // attachment is taken.
  std::function<std::expected<SavedMedia, MediaRefusal>(
      const std::string& folder, std::string_view subfolder, const std::string& name,
      base::Reader* body, int64_t content_length, int64_t limit, std::string_view too_large)>
      save_media;
  // codexWindow; empty: CodexWindow(config_dir).
  std::function<std::optional<std::string>()> codex_window;
};

// The texts other parts show too.
inline constexpr std::string_view kBusy = "环境正在执行其他操作";
inline constexpr std::string_view kLocked = "Tolv 已锁定，请重新解锁后操作";
// The refusal while the workbench is locked (its text is kLocked); callers
// recognise it by identity (base::Is), never by its text.
const base::Error& ErrLocked();
inline constexpr std::string_view kSaveFailed = "本轮结果未能保存，请检查主机磁盘后重新读取会话";

// ---- Claude Code turns ---------------------------------------------------------

// The input of one turn.
struct TurnInput {
  std::string workspace;   // host folder
  std::string session_id;  // the record's cli_id
  std::string prompt;
  bool resume = false;
};

// What one Claude Code execution gave.
struct Outcome {
  bool init_seen = false;    // the init event named this session
  bool single_turn = false;  // the single-turn marker was seen
  std::string result;
  std::vector<std::string> denied_tools;
  base::Error error;
};

struct Runner {
  // The guest process for a host folder and Claude Code's arguments (not
  // started; ending ctx kills it).
  std::function<base::Result<proc::Command>(const base::Context&, const std::string& workspace,
                                             const std::vector<std::string>& args)>
      command;
  // Asked for each permission request: tool name, raw JSON input; true
  // allows.
  std::function<bool(const base::Context&, const std::string& tool, const std::string& input)>
      approve;
  bool supervised_stdin = true;
  std::function<void(const std::vector<ToolActivity>&)> on_tools;
};

// Claude Code's arguments for a turn.
std::vector<std::string> ClaudeArgs(const TurnInput& turn, bool approvals);
// Runs one turn: streams text chunks to text, returns the outcome.
Outcome Run(Runner& runner, const base::Context& ctx,
            const std::function<void(std::string_view)>& text, const TurnInput& turn);

// The guest programs of a turn.
std::string_view PipeRunnerProgram();
std::string_view IdentityProgram();

// The program arguments for a Claude terminal command: "claude", or a ccs
// profile name; anything else fails.
base::Result<std::vector<std::string>> MobileLaunchArgs(std::string_view command);
// The guest identity-binding command for the launch with Claude Code's
// arguments appended.
std::vector<std::string> MobileIdentityCommand(const std::vector<std::string>& launch,
                                               const std::vector<std::string>& claude_args);
// The guest command of a turn (before routing or wrapping): "exec " and the
// quoted vector.
std::string TurnGuestCommand(const std::string& guest_workspace,
                             const std::vector<std::string>& identity_command);

// ---- The area -----------------------------------------------------------------------

class Area {
 public:
  explicit Area(Core core);
  ~Area();

  Store& store() { return *store_; }
  const Core& core() const { return c_; }

  // ---- Operations --------------------------------------------------------------------
  // ctx: the request context (nullptr for callers without one).
  base::Result<View> UpdateSessionMetadata(const std::string& id,
                                           const std::optional<std::string>& title,
                                           std::optional<bool> pinned, const base::Context* ctx);
  base::Error SetSessionArchived(const std::string& id, bool archived, const base::Context* ctx);
  base::Error PurgeSession(const base::Context& ctx, const std::string& id);
  std::vector<json::Value> TerminalSummaries();
  // The channel connection of a record ("" when it has none or cannot be
  // read).
  std::string ConnectionOf(const std::string& id);

  // A call of the guest channel: the request as JSON, the reply decoded
  // leniently into reply.
  base::Error RunCLIChannel(const base::Context& ctx, const std::string& action,
                            const json::Value& request, json::Value& reply);

  // ---- Phone turns -------------------------------------------------------------------
  base::Result<View> SubmitMobileTurn(const base::Context& ctx, const std::string& id,
                                      const std::string& request_id, const std::string& text);
  // Opens the conversation in a terminal (or names the one that carries
  // it): the terminal's id.
  base::Result<std::string> OpenInTerminal(const base::Context& ctx, const std::string& id);
  // The same with conversation_mu held (the account hand-over).
  base::Result<std::string> OpenInTerminalLocked(const base::Context& ctx, const std::string& id);
  // Called once a Claude terminal of a conversation started: its start-up
  // view and the record id (the account hand-over's monitor). Empty: nothing.
  std::function<void(std::shared_ptr<StartupTerminal>, const std::string&)> on_claude_terminal;
  // A new conversation of a Claude terminal opened in a project folder:
  // its record takes the named account ("" for the automatic choice) and
  // the switch policy "allow" or "wait" for an automatic hand-over choice
  // of true or false, else the accounts' scheduling policy; then it opens
  // as OpenInTerminal does. A record whose terminal did not open is
  // removed again. The terminal's id.
  base::Result<std::string> OpenNewTerminalConversation(const base::Context& ctx,
                                                        const std::string& workspace,
                                                        const std::string& account_id,
                                                        std::optional<bool> auto_handoff);
  // Continues a paused conversation: its live terminal's channel leaves
  // the pause and the record's flag is cleared (under op, tried), then the
  // conversation is connected as OpenInTerminal does: the terminal's id.
  base::Result<std::string> ContinueInTerminal(const base::Context& ctx, const std::string& id);
  // A new conversation record for a project folder.
  base::Result<View> NewMobileSession(const base::Context& ctx, const std::string& workspace);
  base::Result<View> StopMobileTurn(const std::string& id, const std::string& turn_id);
  // The approval answer of a one-shot turn.
  base::Result<View> AnswerApproval(const base::Context& ctx, const std::string& id,
                                    const std::string& turn_id, const std::string& approval_id,
                                    bool allow);
  // Cancels every running turn and waits for their ends.
  void StopAll() { store_->StopAll(); }
  // Waits until no turn or start-up task of the area runs (tests, close).
  void WaitTurns();

  // ---- Conversation terminals ---------------------------------------------------------
  // Starts the start-up task of a new conversation terminal (its start-up
  // marker is open) bound to the record.
  base::Error PrepareCLIConnection(std::shared_ptr<StartupTerminal> terminal,
                                   const std::string& record_id);
  // Asks the guest which conversations run (in a terminal or on a desktop)
  // and flags them in the store; skipped while the memo of an equal
  // request is fresh and cached answers are allowed.
  base::Error DiscoverConversations(const base::Context& ctx,
                                    const std::vector<std::string>& workspaces, bool cached);
  // The next discovery asks the guest.
  void InvalidateConversationDiscovery() { invalidations_.fetch_add(1); }

  // ---- Project removal ------------------------------------------------------------------
  // Before a project's folders are let go: the summaries of the known
  // folders read again, then the guest asked afresh which conversations
  // of those folders run; an error when either fails.
  base::Error RefreshRunningConversations(const base::Context& ctx,
                                          const std::vector<std::string>& known);
  // Whether a phone turn runs now in one of the folders or, with the
  // discovery's flags (after RefreshRunningConversations), a conversation
  // that runs in the guest has its workspace among them.
  bool ConversationRunsIn(const std::vector<std::string>& folders, bool with_discovery);

  // Starts the Codex delegate of a conversation terminal whose channel was
  // resumed (nothing while the account is locked or without a program).
  void ServeCodexChannel(std::shared_ptr<StartupTerminal> terminal, const Record& record,
                         const std::optional<std::string>& program);

  // The runner of a turn (replaceable for tests).
  std::function<Runner(const Record&)> make_runner;

  // ---- Routes --------------------------------------------------------------------------
  void Sessions(web::ResponseWriter& w, web::Request& r);
  void SessionView(web::ResponseWriter& w, web::Request& r);
  void SessionMetadata(web::ResponseWriter& w, web::Request& r);
  void ArchiveSession(web::ResponseWriter& w, web::Request& r);
  void RestoreSession(web::ResponseWriter& w, web::Request& r);
  void PurgeSessionRoute(web::ResponseWriter& w, web::Request& r);
  void TerminalSessionMetadata(web::ResponseWriter& w, web::Request& r);
  void Message(web::ResponseWriter& w, web::Request& r);
  // POST /api/mobile/cli/sessions/{id}/media?name=NAME, the file as the
  // body: saved into the workspace's media folder, named by the next
  // message.
  void SessionMedia(web::ResponseWriter& w, web::Request& r);
  void Stop(web::ResponseWriter& w, web::Request& r);
  void ApprovalResponse(web::ResponseWriter& w, web::Request& r);
  void Projects(web::ResponseWriter& w, web::Request& r);
  void NewSession(web::ResponseWriter& w, web::Request& r);
  void OpenTerminal(web::ResponseWriter& w, web::Request& r);
  void ContinueTerminal(web::ResponseWriter& w, web::Request& r);

  std::mutex conversation_mu;  // the conversation lock (after op, before the account)
  // Open and continue requests run one at a time (before op).
  std::mutex connect_mu;

  // The record check of the routes: answers 404, 500 or 403 itself
  // (nullopt then).
  std::optional<View> AuthorizedRecord(web::ResponseWriter& w, const std::string& id);

 private:
  // A copy of a record that can be connected to a terminal: not a
  // tombstone, not archived, no phone turn running.
  base::Result<Record> ConnectableRecord(const std::string& id);
  // A new record for a project folder (not stored yet).
  base::Result<Record> NewRecord(const base::Context& ctx, const std::string& workspace);
  std::unique_lock<std::mutex> HoldAccount() {
    return c_.hold_account ? c_.hold_account() : std::unique_lock<std::mutex>();
  }
  base::Error ChangeArchive(web::ResponseWriter& w, web::Request& r, bool archived);
  Runner MobileRunner(const Record& r);
  void TurnTask(std::shared_ptr<MobileRun> run, Activity activity, base::Context ctx,
                base::CancelFunc cancel, Runner runner, std::string prompt, bool resume_before);
  void StartupTask(std::shared_ptr<StartupTerminal> t, std::string id, Activity a);
  // Marks the record's terminal as no longer running once it ends.
  void WatchTerminal(std::shared_ptr<StartupTerminal> t, std::string id, std::string terminal_id);
  bool AwaitDecision(const base::Context& ctx, const std::shared_ptr<MobileRun>& run,
                     const std::string& tool, const std::string& input);

  // The last completed discovery; guarded by conversation_mu.
  struct DiscoveryMemo {
    std::string key;
    std::pair<uint64_t, uint64_t> generation;
    std::chrono::system_clock::time_point at;
    bool set = false;
  };
  DiscoveryMemo discovery_;
  std::atomic<uint64_t> invalidations_{0};

  Core c_;
  std::unique_ptr<Store> store_;
  base::WaitGroup turns_;  // the turn tasks that run
  base::TaskGroup tasks_;  // last: joined first at destruction
};

}  // namespace tolv::agents::conversations
