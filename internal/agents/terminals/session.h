// The terminal table and its sessions. A session holds one program (the
// SSH client into the guest) in a pseudo terminal of this host, keeps the
// last 2 MiB of its output for viewers who join late or come back, and hands
// its output to every viewer's own queue. The reader of the terminal never
// waits for a viewer: one whose queue is full is dropped.
//
// Lock order: the manager's lock, then a session's lock. Neither is held
// while a process is waited for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/proc/proc.h"
#include "internal/agents/terminals/output.h"

namespace tolv::agents::terminals {

// What a new terminal is.
struct Spec {
  std::string kind;  // "shell", "claude" or "claude-login"
  std::string workspace;
  std::string claude_account_id;
  std::string claude_account_source;
  // The chosen account's login profile and identity ("" without one).
  std::string claude_guest_id;
  std::string claude_subject;
  // The account's own network route the terminal runs in ("" on the
  // environment's exit).
  std::string claude_route;
  bool background_login = false;
  // A conversation terminal: the conversation record it carries, and the
  // arguments Claude Code gets for it.
  std::string cli_session_id;
  std::vector<std::string> claude_args;
};

// The title of a kind.
std::string TitleOf(std::string_view kind);

// One viewer of a session: its queue, and what to do when the reader drops
// it (called on the reader's thread; it must not block).
struct Viewer {
  std::shared_ptr<ViewerQueue> queue = std::make_shared<ViewerQueue>();
  std::function<void()> on_drop;
};

class Session {
 public:
  Session(std::string id, Spec spec);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the command in a pseudo terminal (cmd.terminal is set here) on
  // ctx, and the reader. on_end runs once on the reader's thread at the
  // end, before done fires; it must not wait for the session.
  base::Error Start(const base::Context& ctx, proc::Command cmd, std::function<void()> on_end);

  const std::string& id() const { return id_; }
  const Spec& spec() const { return spec_; }
  bool closed() const;
  // The exit status; -1 when killed. Meaningful once closed.
  int exit_code() const;
  // Fires once the terminal has ended.
  const base::Signal& done() const { return done_; }
  // The summary: the keys sorted.
  json::Value Summary() const;
  void SetLoginNotice(std::string notice);
  // The pause of the conversation the terminal carries: while paused, text
  // queued for the terminal (input().Enqueue) is dropped without an error,
  // and the summary's paused says so.
  void SetPaused(bool paused);
  bool paused() const;
  // Whether a viewer on this computer has typed into the terminal (the
  // summary's host_input).
  bool host_input() const;
  // The start-up marker of a conversation terminal: open while its
  // start-up runs (the summary's cli_starting); finishing closes it once.
  void OpenCLIStartup();
  void FinishCLIStartup();
  // Every output byte the history holds.
  std::string HistoryText() const;

  // Registers a viewer, whose queue first gets the replay of the history;
  // the snapshot and the registration are one step, so nothing is lost or
  // repeated between them. Of an ended terminal the queue holds the replay
  // and is closed.
  void Attach(const std::shared_ptr<Viewer>& viewer);
  void Detach(const std::shared_ptr<Viewer>& viewer);

  // Writes input bytes to the terminal, all of them in order (several
  // writers take turns by call). Fails once the terminal has ended.
  base::Error Write(std::string_view bytes);
  // Input typed by a viewer on this computer: written as Write does; once
  // some has reached the terminal, the summary's host_input is true.
  base::Error Type(std::string_view bytes);
  base::Error Resize(uint16_t cols, uint16_t rows);
  // Queued text for the terminal (programmatic input).
  InputQueue& input() { return input_; }

  // Ends the program's process group (SIGHUP, then SIGKILL after 2 s) and
  // waits for the end.
  void Close();

 private:
  void ReadLoop(std::function<void()> on_end);
  void InputLoop();
  void Publish(std::string_view bytes);

  const std::string id_;
  const Spec spec_;
  std::unique_ptr<proc::Child> child_;
  int master_ = -1;

  mutable std::mutex mu_;  // guards the members below
  History history_;
  std::vector<std::shared_ptr<Viewer>> viewers_;
  bool closed_ = false;
  int exit_code_ = -1;
  std::string login_notice_;
  bool cli_starting_ = false;
  bool paused_ = false;
  bool host_input_ = false;

  std::mutex write_mu_;  // one writer at a time
  InputQueue input_;
  base::Signal done_;
  std::thread reader_;
  std::thread input_thread_;
};

class Manager {
 public:
  // Inserts a started session; false once the manager is closed.
  bool Insert(std::shared_ptr<Session> s);
  std::shared_ptr<Session> Get(const std::string& id) const;
  // Closes the session, waits for its end and deletes it; false for an
  // unknown id.
  bool Remove(const std::string& id);
  // The summaries in creation order.
  std::vector<json::Value> Snapshot() const;
  std::vector<std::shared_ptr<Session>> Sessions() const;
  bool HasLive() const;
  // Raised each time a terminal ends.
  uint64_t exits() const { return exits_.load(); }
  void NoteExit() { exits_.fetch_add(1); }
  // Closes every terminal (in parallel) and waits for their ends; with
  // final, the manager takes no new terminal afterwards.
  void CloseAll(bool final);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Session>> sessions_;
  bool closed_ = false;
  std::atomic<uint64_t> exits_ = 0;
};

// A new terminal id: 32 lower-case hexadecimal digits.
std::string NewTerminalID();

}  // namespace tolv::agents::terminals
