// Notifications to the user's windows on this computer: the preferences
// file and its routes, the hub that de-duplicates notification events and
// fans them out to the open event streams, and the server-sent events route
// a trusted local window listens on; and the guest watch that turns the
// conversations' events in the guest into notification events.
//
// The service core hands in what the routes need of it through RoutesEnv,
// and the guest link through GuestLink, so that this package never depends
// on the core or the environment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/http.h"

namespace tolv::service::notifications {

// notifications.json: how a window announces finished turns and approval
// requests ("unfocused", "always" or "off") and whether it plays a sound.
struct NotificationPreferences {
  std::string turn_completion = "off";
  std::string approval = "off";
  bool sound = true;
};

constexpr auto JsonFields(const NotificationPreferences*) {
  return json::Fields(json::Field("turn_completion", &NotificationPreferences::turn_completion),
                      json::Field("approval", &NotificationPreferences::approval),
                      json::Field("sound", &NotificationPreferences::sound));
}

inline constexpr std::string_view kNotificationsFile = "notifications.json";
inline constexpr int64_t kNotificationBodyLimit = 2048;
inline constexpr std::string_view kBadNotificationMode = "请选择有效的通知方式。";
inline constexpr std::string_view kNotificationSaveFailed = "无法保存通知设置，请重试。";
inline constexpr std::string_view kNotificationsLocalOnly = "通知仅发送到本机 Tolv 窗口";

// The folder of the preferences: beside the settings file used for update
// checks when there is one (a desktop entry shares the local service's
// file), else the configuration directory.
std::string PreferencesDir(const std::string& update_settings_path, const std::string& config_dir);

// The preferences stored in dir, never failing: a missing or unreadable
// file, or one that is not JSON, gives the defaults; a missing key keeps its
// default; a text value other than the three words reads as "off".
NotificationPreferences LoadNotificationPreferences(const std::string& dir);

// One event a window may show.
struct NotificationEvent {
  std::string id;
  std::string kind;  // "turn_completed" or "approval_requested"
  std::string terminal_id;
  std::string tab_id;  // "terminal:<terminal id>"
  std::string cli_session_id;
  std::string terminal_title;
  std::string workspace_name;
};

constexpr auto JsonFields(const NotificationEvent*) {
  using json::OmitEmpty;
  return json::Fields(json::Field("id", &NotificationEvent::id),
                      json::Field("kind", &NotificationEvent::kind),
                      json::Field("terminal_id", &NotificationEvent::terminal_id),
                      json::Field("tab_id", &NotificationEvent::tab_id),
                      json::Field("cli_session_id", &NotificationEvent::cli_session_id, OmitEmpty),
                      json::Field("terminal_title", &NotificationEvent::terminal_title, OmitEmpty),
                      json::Field("workspace_name", &NotificationEvent::workspace_name, OmitEmpty));
}

// De-duplicates events by id and offers each new one to every open stream.
// Offering never waits: a stream whose queue is full misses the event.
class NotificationHub {
 public:
  static constexpr size_t kQueueCapacity = 16;
  static constexpr size_t kSeenLimit = 512;

  // The events waiting for one stream.
  class Queue {
   public:
    // Adds ev unless the queue is full.
    bool Offer(const NotificationEvent& ev);
    // The oldest event, waiting until one arrives, the time passes or Wake
    // is called; nullopt for the last two.
    std::optional<NotificationEvent> Pop(std::chrono::steady_clock::time_point until);
    // Ends a Pop that is waiting (and the next one, if none waits).
    void Wake();
    size_t size() const;

   private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<NotificationEvent> events_;
    bool woken_ = false;
  };

  // A new queue and the action that removes it; the action runs at most
  // once. The queue itself stays usable.
  std::pair<std::shared_ptr<Queue>, std::function<void()>> Subscribe();
  // Whether the event was new: events without id, kind or terminal id, and
  // ids among the last 512 published, are not published.
  bool Publish(const NotificationEvent& ev);

  // Wakes the guest watcher without blocking; the wake queue holds one
  // signal at most.
  void Wake();
  // Waits for a wake signal (consuming it) until the time passes or stop
  // (when given) ends; true when there was a signal.
  bool WaitWake(std::chrono::steady_clock::time_point until, const base::Context* stop = nullptr);
  // Wakes the waiters of WaitWake without giving a signal, so that they
  // look at their stop context.
  void NudgeWaiters();
  // Records the cancel action of the running guest watch (empty: none).
  void SetWatchCancel(std::function<void()> cancel);
  // Ends the running guest watch, if any.
  void StopWatcher();

  // The heartbeat interval and the write deadline of the event streams;
  // tests shorten them.
  struct StreamTiming {
    std::chrono::nanoseconds heartbeat{std::chrono::seconds(20)};
    std::chrono::nanoseconds write_timeout{std::chrono::seconds(10)};
  };
  StreamTiming Timing() const;
  void SetTiming(StreamTiming t);

  size_t Subscribers() const;

 private:
  // Guards every field below. Publish offers under it, never waiting.
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Queue>> subscribers_;
  std::set<std::string, std::less<>> seen_;
  std::deque<std::string> seen_order_;
  bool wake_pending_ = false;
  std::condition_variable wake_cv_;
  std::function<void()> watch_cancel_;
  StreamTiming timing_;
};

// What the routes need of the service core.
struct RoutesEnv {
  // The folder of notifications.json (PreferencesDir).
  std::string preferences_dir;
  // The service's hub.
  std::function<NotificationHub&()> hub;
  // Whether the request carries the trusted desktop view.
  std::function<bool(const web::Request&)> trusted_view;
  // The service's lifetime, which ends every stream.
  std::function<base::Context()> lifetime;
};

// GET and POST /api/client/notifications.
void HandleNotificationPreferences(const RoutesEnv& env, web::ResponseWriter& w, web::Request& r);

// GET /api/notifications/events: server-sent events for a trusted local
// window: ": connected" at once, "event: notification" with each event's
// JSON, ": heartbeat" while nothing happens. A write that takes longer than
// the write deadline ends the stream.
void HandleNotificationEvents(const RoutesEnv& env, web::ResponseWriter& w, web::Request& r);

// ---- Guest events --------------------------------------------------------------

// What the notification watch reads of a live terminal bound to a
// conversation (read under the terminal's own lock by the implementation).
struct ConversationTerminal {
  std::string id;
  std::string title;
  std::string shared_conversation_id;
  std::string workspace;  // the workspace path
  bool closed = false;
};

// The terminals of the service as the notification watch sees them.
class ConversationTerminals {
 public:
  virtual ~ConversationTerminals() = default;
  // The live terminal bound to a CLI connection; nullopt when none is.
  virtual std::optional<ConversationTerminal> ForConversation(const std::string& connection) = 0;
};

// The last element of a workspace path once trailing "/" and "\" are
// removed; "", ".", "/" and "\" give "".
std::string WorkspaceName(std::string_view path);

// Publishes one guest event ("turn_completed" or "approval_requested", with
// its guest id and CLI connection) for the terminal that shows the
// conversation; false when it is another event, lacks id or connection, no
// open terminal shows the conversation, or the hub has seen the id.
bool DispatchGuestNotification(NotificationHub& hub, ConversationTerminals& terminals,
                               const std::string& id, const std::string& event,
                               const std::string& connection);

// Decodes one line of the watcher program's output ({id, event, connection,
// cli_id, seq}) and dispatches it; lines that do not decode and "ping"
// events are skipped (false).
bool HandleGuestLine(NotificationHub& hub, ConversationTerminals& terminals, std::string_view line);

// The watcher program run in the guest: the lines "import os", "from
// pathlib import Path" and "_controller_context = dict(os.environ)", the
// first line of the guest channel program that begins with "ROOT = " (so
// both programs share one definition of the channel state folder), and the
// embedded watcher text. Fails with "cli_channel.py has no ROOT definition"
// when the channel program holds no such line.
base::Result<std::string> ComposeNotificationWatcher(std::string_view channel_program);

// The guest link the watch runs over (the environment runtime's, in the
// service): the SSH target of the guest, the SSH client command for a list
// of arguments, and the wrapping of a command line so that it runs as the
// guest's work user.
class GuestLink {
 public:
  virtual ~GuestLink() = default;
  virtual base::Result<std::string> SSHTarget() = 0;
  // Its input and outputs are set by the caller.
  virtual base::Result<proc::Command> SSHCommand(const std::vector<std::string>& args) = 0;
  virtual std::string WrapAsWorkUser(const std::string& line) = 0;
};

inline constexpr size_t kGuestLineLimit = 64 * 1024;

// One guest watch: runs the watcher for the connections through
// `ssh -T <target> -- <line>` with the program on standard input, and
// dispatches every line it writes until the command ends or ctx does (the
// command is stopped then and its pipes abandoned 2 s later). Gives the
// reading error (a line over 64 KiB), else the command's result.
base::Error StreamGuestNotifications(const base::Context& ctx, NotificationHub& hub,
                                     ConversationTerminals& terminals, GuestLink& link,
                                     std::string_view channel_program,
                                     const std::vector<std::string>& connections);

// What the guest watch monitor asks of the service.
struct NotificationMonitorDeps {
  // Whether the environment is ready.
  std::function<bool()> ready;
  // The workbench account's access: a context that ends when the account
  // locks, or nullopt while it is locked.
  std::function<std::optional<base::Context>()> access;
  // The CLI connection ids of the live terminals bound to conversations.
  std::function<std::vector<std::string>()> managed_connections;
  // One guest watch (StreamGuestNotifications with the service's parts).
  std::function<base::Error(const base::Context&, const std::vector<std::string>&)> stream;
  // Takes the monitor's warnings; empty: they go to the process's event log
  // at level "warn" with source "cli-notifications".
  std::function<void(const std::string&)> warn;
  // How often the idle monitor and the change detector look again, and how
  // long a watch that ended by itself waits before the next.
  std::chrono::nanoseconds tick{std::chrono::seconds(2)};
  std::chrono::nanoseconds retry{std::chrono::seconds(1)};
};

// Runs until ctx ends: while the environment is ready, the account open and
// at least one terminal shows a conversation, runs one guest watch for those
// connections; a change of the set (noticed on a wake or a tick) restarts
// it at once, an account lock or StopWatcher ends it, and a watch that
// fails by itself is logged ("guest event stream disconnected: ...") and
// retried.
void MonitorTerminalNotifications(const base::Context& ctx, NotificationHub& hub,
                                  const NotificationMonitorDeps& deps);

// ---- The guest watch's command line ---------------------------------------

// One word for a POSIX shell (the shell quoting of internal/foundation/base).
using base::ShellQuote;

// The words quoted and joined by spaces, as one command.
std::string ShellJoin(const std::vector<std::string>& words);

// The command that runs `command` (already a shell command) through a
// login shell whose own output, the user's profile included, goes to
// standard error, while `command` writes to the real standard output:
//   exec /bin/bash -c '<exec 3>&1 1>&2; exec /bin/bash -lc '<exec 1>&3 3>&-; exec command>'>'
std::string LoginShellCommand(std::string_view command);

// The guest command of one notification watch: the watcher program read
// from standard input by "python3 -I -", with the watch request
// {"connections":[...],"max_age":60} as its one argument, through
// LoginShellCommand.
std::string GuestWatchCommand(const std::vector<std::string>& connections);

}  // namespace tolv::service::notifications
