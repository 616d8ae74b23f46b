/*
 * Carries notifications from the guest to the web client and keeps the user's preferences for
 * them. The monitor runs a watcher script in the guest over SSH; each output line is decoded,
 * matched to a terminal and published to the hub, which drops repeated ids and copies the event
 * into every subscriber's bounded queue. Each event stream request drains its own queue and sends
 * heartbeats in between. Waits end through flags set under a mutex or through contexts, and the
 * hub must outlive its subscribers and the monitor.
 */
#include "internal/service/notifications/notifications.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/uilocale/uilocale.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::service::notifications {
namespace {

// The match is exact and case-sensitive, so an empty mode is invalid too.
bool ValidMode(std::string_view mode) {
  return mode == "unfocused" || mode == "always" || mode == "off";
}

// Text can come back even when ok is false, after a read error or an oversized file, so callers
// must test ok and not the text.
std::string ReadSmallFile(const std::string& path, bool& ok) {
  ok = false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string text;
  char buf[4096];
  size_t n = 0;
  // A preferences file is tiny; anything longer than this is not one.
  constexpr size_t kLimit = 64 * 1024;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // Stops at the first block past the limit, so at most 4096 bytes beyond it are held in memory.
    if (text.size() > kLimit) break;
  }
  ok = std::ferror(f) == 0 && text.size() <= kLimit;
  std::fclose(f);
  return text;
}

// Ends a write that takes longer than its deadline: the response writer has
// no deadline of its own, so a watcher thread interrupts the connection
// when an armed deadline passes.
class WriteWatch {
 public:
  explicit WriteWatch(web::ResponseWriter& w) : w_(w), thread_([this] { Run(); }) {}
  // Joining here guarantees that the thread no longer uses the response writer once the watch is
  // gone.
  ~WriteWatch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Arm(std::chrono::nanoseconds timeout) {
    {
      std::lock_guard lock(mu_);
      deadline_ = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    }
    // Wakes the thread so that it waits for the new deadline instead of the one it had read
    // before.
    cv_.notify_all();
  }
  // Disarms the deadline; false when it had already passed.
  bool Disarm() {
    std::lock_guard lock(mu_);
    deadline_.reset();
    // fired_ is never cleared, so after one missed deadline every later call returns false too.
    return !fired_;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!deadline_) {
        cv_.wait(lock);
        continue;
      }
      const auto d = *deadline_;
      // The deadline may have been disarmed or moved while the thread slept. If it was armed for
      // second 10 and then again for second 20, waking at 10 finds a different value and the loop
      // waits on.
      if (cv_.wait_until(lock, d) == std::cv_status::timeout && deadline_ && *deadline_ == d) {
        fired_ = true;
        deadline_.reset();
        // The lock is released so that Disarm does not have to wait for the interruption to
        // finish.
        lock.unlock();
        (void)w_.Interrupt();
        lock.lock();
      }
    }
  }

  web::ResponseWriter& w_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool fired_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts after the fields it reads
};

}  // namespace

// ---- Preferences ---------------------------------------------------------------

std::string PreferencesDir(const std::string& update_settings_path, const std::string& config_dir) {
  return uilocale::ChoiceDir(update_settings_path, config_dir);
}

// A missing, oversized or undecodable file gives the defaults. In a file that decodes, each
// unknown mode becomes "off" on its own: an approval of "loud" is switched off while a valid
// turn_completion is kept.
NotificationPreferences LoadNotificationPreferences(const std::string& dir) {
  NotificationPreferences defaults;
  bool ok = false;
  const std::string text = ReadSmallFile(dir + "/" + std::string(kNotificationsFile), ok);
  if (!ok) return defaults;
  NotificationPreferences p;
  if (json::DecodeLenient(text, p)) return defaults;
  if (!ValidMode(p.turn_completion)) p.turn_completion = "off";
  if (!ValidMode(p.approval)) p.approval = "off";
  return p;
}

void HandleNotificationPreferences(const RoutesEnv& env, web::ResponseWriter& w, web::Request& r) {
  const std::string& dir = env.preferences_dir;
  NotificationPreferences p = LoadNotificationPreferences(dir);
  if (r.method != "POST") {
    webjson::JSONReply(w, p);
    return;
  }
  // The body is decoded into the preferences just loaded, not into a fresh struct.
  if (!webjson::ReadJSON(w, r, p, kNotificationBodyLimit)) return;
  // Both modes are checked before the write, so a refused post leaves the stored file as it was.
  if (!ValidMode(p.turn_completion) || !ValidMode(p.approval)) {
    web::Error(w, kBadNotificationMode, 400);
    return;
  }
  if (base::Error err = records::WritePrivate(dir + "/" + std::string(kNotificationsFile), p)) {
    eventlog::Log("error", "api", "save notification preferences: " + err.message());
    web::Error(w, kNotificationSaveFailed, 500);
    return;
  }
  webjson::JSONReply(w, p);
}

// ---- Hub --------------------------------------------------------------------------

bool NotificationHub::Queue::Offer(const NotificationEvent& ev) {
  {
    std::lock_guard lock(mu_);
    // A full queue drops the event for this subscriber alone. Waiting for room would stall
    // Publish, which holds the hub's lock during the call.
    if (events_.size() >= kQueueCapacity) return false;
    events_.push_back(ev);
  }
  cv_.notify_all();
  return true;
}

std::optional<NotificationEvent> NotificationHub::Queue::Pop(
    std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  // Queued events go before a wake: woken_ stays set while events are handed out and is cleared by
  // the first call that finds the queue empty. A timeout and a wake both return nothing, so the
  // caller has to check its contexts and the clock.
  cv_.wait_until(lock, until, [&] { return !events_.empty() || woken_; });
  if (!events_.empty()) {
    NotificationEvent ev = std::move(events_.front());
    events_.pop_front();
    return ev;
  }
  woken_ = false;
  return std::nullopt;
}

void NotificationHub::Queue::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

size_t NotificationHub::Queue::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::pair<std::shared_ptr<NotificationHub::Queue>, std::function<void()>>
NotificationHub::Subscribe() {
  auto q = std::make_shared<Queue>();
  std::list<std::shared_ptr<Queue>>::iterator it;
  {
    std::lock_guard lock(mu_);
    // A list iterator stays valid while other subscribers come and go, so it can be kept for the
    // removal.
    it = subscribers_.insert(subscribers_.end(), q);
  }
  // Erasing the same iterator twice would be undefined behaviour; the flag makes repeated calls
  // harmless, even from copies of the function.
  auto once = std::make_shared<std::once_flag>();
  return {q, [this, it, once] {
            std::call_once(*once, [&] {
              std::lock_guard lock(mu_);
              subscribers_.erase(it);
            });
          }};
}

// True means the event was new and complete, not that it was delivered: it also comes back with no
// subscribers or with full queues.
bool NotificationHub::Publish(const NotificationEvent& ev) {
  if (ev.id.empty() || ev.kind.empty() || ev.terminal_id.empty()) return false;
  std::lock_guard lock(mu_);
  if (seen_.contains(ev.id)) return false;
  seen_.insert(ev.id);
  seen_order_.push_back(ev.id);
  // The set answers lookups and the deque remembers age, so both must hold the same ids. Once the
  // limit is exceeded the oldest id is forgotten and would be accepted again.
  if (seen_order_.size() > kSeenLimit) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  // Offering under the hub's lock gives all subscribers the same order. The lock order is hub,
  // then queue; the queue methods do not take the hub's lock.
  for (const auto& q : subscribers_) q->Offer(ev);
  return true;
}

void NotificationHub::Wake() {
  {
    std::lock_guard lock(mu_);
    // The flag stays until a waiter takes it, so a wake sent while nobody waits is not lost, and
    // several in a row count as one.
    wake_pending_ = true;
  }
  wake_cv_.notify_all();
}

bool NotificationHub::WaitWake(std::chrono::steady_clock::time_point until,
                               const base::Context* stop) {
  std::unique_lock lock(mu_);
  wake_cv_.wait_until(lock, until,
                      [&] { return wake_pending_ || (stop != nullptr && stop->done()); });
  // A pending wake wins over a finished stop context, so true does not mean that work should go
  // on; callers check their context themselves. Taking the flag means that one wake releases one
  // waiter.
  if (!wake_pending_) return false;
  wake_pending_ = false;
  return true;
}

void NotificationHub::NudgeWaiters() {
  // Taking the lock orders the nudge after a waiter's check of its stop
  // context, so the nudge cannot fall between that check and the wait.
  { std::lock_guard lock(mu_); }
  wake_cv_.notify_all();
}

void NotificationHub::SetWatchCancel(std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  watch_cancel_ = std::move(cancel);
}

void NotificationHub::StopWatcher() {
  // The function is called outside the lock because cancelling a watch triggers NudgeWaiters,
  // which takes the same mutex. Moving it out also makes a second call do nothing.
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(watch_cancel_);
    watch_cancel_ = nullptr;
  }
  if (cancel) cancel();
}

NotificationHub::StreamTiming NotificationHub::Timing() const {
  std::lock_guard lock(mu_);
  return timing_;
}

void NotificationHub::SetTiming(StreamTiming t) {
  std::lock_guard lock(mu_);
  timing_ = t;
}

size_t NotificationHub::Subscribers() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

// ---- Event stream -------------------------------------------------------------------

void HandleNotificationEvents(const RoutesEnv& env, web::ResponseWriter& w, web::Request& r) {
  if (!env.trusted_view(r)) {
    web::Error(w, kNotificationsLocalOnly, 403);
    return;
  }
  NotificationHub& hub = env.hub();
  const NotificationHub::StreamTiming timing = hub.Timing();
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Connection", "keep-alive");
  // Subscribing before the greeting is sent means that an event published after the client sees ":
  // connected" is already queued for it.
  auto [queue, unsubscribe] = hub.Subscribe();
  // Unsubscribes on each way out, including a failed greeting; otherwise the hub would go on
  // filling an abandoned queue.
  struct Unsubscribe {
    std::function<void()> f;
    ~Unsubscribe() { f(); }
  } unsubscribe_on_exit{unsubscribe};

  WriteWatch watch(w);
  // Succeeds only if the write and the flush both worked and the deadline had not passed. Write
  // yields a result that is true on success, whereas Flush yields an error, hence the negation.
  auto send = [&](std::string_view text) {
    watch.Arm(timing.write_timeout);
    bool ok = static_cast<bool>(w.Write(text));
    if (ok) ok = !w.Flush();
    return watch.Disarm() && ok;
  };
  if (!send(": connected\n\n")) return;

  const base::Context life = env.lifetime();
  // The callbacks share ownership of the queue, so a late wake still finds it alive.
  auto q = queue;
  auto stop_life = base::AfterFunc(life, [q] { q->Wake(); });
  auto stop_req = base::AfterFunc(r.ctx, [q] { q->Wake(); });
  const auto interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timing.heartbeat);
  auto next_beat = std::chrono::steady_clock::now() + interval;
  while (true) {
    std::optional<NotificationEvent> ev = queue->Pop(next_beat);
    // Checked before the event is used, so once either context has ended, events still queued are
    // not sent.
    if (life.done() || r.ctx.done()) break;
    if (ev) {
      auto data = json::Encode(*ev);
      // An event that cannot be encoded is skipped and the stream stays open.
      if (!data) continue;
      if (!send("event: notification\ndata: " + *data + "\n\n")) break;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    // Pop can also come back early and empty after a wake, which must not cause a heartbeat ahead
    // of time.
    if (now < next_beat) continue;
    // Counted from now rather than from the missed time, so a delay is not followed by a burst of
    // heartbeats.
    next_beat = now + interval;
    if (!send(": heartbeat\n\n")) break;
  }
  stop_life();
  stop_req();
}

// ---- Guest events --------------------------------------------------------------

std::string WorkspaceName(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Both separators count, on any host: "/srv/site/" gives "site" and "C:\work\app" gives "app". A
  // path of slashes alone has been trimmed to nothing and gives an empty name.
  const size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name == ".") return "";
  return std::string(name);
}

bool DispatchGuestNotification(NotificationHub& hub, ConversationTerminals& terminals,
                               const std::string& id, const std::string& event,
                               const std::string& connection) {
  if (event != "turn_completed" && event != "approval_requested") return false;
  if (id.empty() || connection.empty()) return false;
  // The guest knows only the connection, so the terminal is looked up here; an unknown or closed
  // one yields no event. The guest's id is passed on unchanged because Publish uses it to
  // recognise repeats.
  std::optional<ConversationTerminal> t = terminals.ForConversation(connection);
  if (!t || t->closed || t->id.empty()) return false;
  NotificationEvent ev;
  ev.id = id;
  ev.kind = event;
  ev.terminal_id = t->id;
  ev.tab_id = "terminal:" + t->id;
  ev.cli_session_id = t->shared_conversation_id;
  ev.terminal_title = t->title;
  ev.workspace_name = WorkspaceName(t->workspace);
  return hub.Publish(ev);
}

namespace {
struct GuestChannelEvent {
  std::string id;
  std::string event;
  std::string connection;
  std::string cli_id;
  int64_t seq = 0;
};
constexpr auto JsonFields(const GuestChannelEvent*) {
  return json::Fields(json::Field("id", &GuestChannelEvent::id),
                      json::Field("event", &GuestChannelEvent::event),
                      json::Field("connection", &GuestChannelEvent::connection),
                      json::Field("cli_id", &GuestChannelEvent::cli_id),
                      json::Field("seq", &GuestChannelEvent::seq));
}
}  // namespace

bool HandleGuestLine(NotificationHub& hub, ConversationTerminals& terminals,
                     std::string_view line) {
  GuestChannelEvent ev;
  // A line that does not decode is dropped without ending the stream.
  if (json::DecodeLenient(line, ev)) return false;
  if (ev.event == "ping") return false;
  // The CLI id and the sequence number are not needed to show the event.
  return DispatchGuestNotification(hub, terminals, ev.id, ev.event, ev.connection);
}

// Without extern, a const at namespace scope would have internal linkage.
extern const std::string_view kNotificationWatcherText;

// Builds the script from fixed imports, the channel program's first line that starts with "ROOT =
// ", and the watcher text. An indented assignment does not match. The imports come first so that
// the copied line can already use os and Path.
base::Result<std::string> ComposeNotificationWatcher(std::string_view channel_program) {
  size_t start = 0;
  while (start < channel_program.size()) {
    size_t end = channel_program.find('\n', start);
    if (end == std::string_view::npos) end = channel_program.size();
    std::string_view line = channel_program.substr(start, end - start);
    if (line.starts_with("ROOT = ")) {
      std::string out =
          "import os\nfrom pathlib import Path\n_controller_context = dict(os.environ)\n";
      out += line;
      out += '\n';
      out += kNotificationWatcherText;
      return out;
    }
    start = end + 1;
  }
  return base::Fail(std::string("cli_channel.py has no ROOT definition"));
}

base::Error StreamGuestNotifications(const base::Context& ctx, NotificationHub& hub,
                                     ConversationTerminals& terminals, GuestLink& link,
                                     std::string_view channel_program,
                                     const std::vector<std::string>& connections) {
  auto program = ComposeNotificationWatcher(channel_program);
  if (!program) return program.error();
  auto target = link.SSHTarget();
  if (!target) return target.error();
  const std::string line = link.WrapAsWorkUser(GuestWatchCommand(connections));
  // -T asks for no terminal, which would otherwise sit between the piped script and the event
  // lines. The script goes in on standard input, where the guest's python3 reads it.
  auto cmd = link.SSHCommand({"-T", *target, "--", line});
  if (!cmd) return cmd.error();
  cmd->in = proc::Input::Data(std::move(*program));
  cmd->wait_delay = std::chrono::seconds(2);

  // Lines are split as they arrive; the writer runs on one thread of the
  // process package at a time.
  struct Reader {
    std::string partial;
    base::Error err;
  };
  // Shared with the output callback, so the partial line and the error live as long as either side
  // needs them. The hub and terminals are held by reference and must outlast the process.
  auto reader = std::make_shared<Reader>();
  cmd->out = proc::Sink::To([reader, &hub, &terminals](std::string_view data) {
    if (reader->err) return;
    size_t start = 0;
    while (start < data.size()) {
      const size_t nl = data.find('\n', start);
      const std::string_view piece =
          data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      // Chunks need not end at line breaks. If "ab" arrives and then "c\nd", the first stays in
      // partial, the second completes "abc" for handling, and "d" waits for more.
      reader->partial.append(piece);
      // Bounds the memory that a guest can use by never ending a line. After this error further
      // output is ignored, and the error is returned once the process has ended.
      if (reader->partial.size() > kGuestLineLimit) {
        reader->err = base::Error::New("guest event line too long");
        reader->partial.clear();
        return;
      }
      if (nl == std::string_view::npos) break;
      HandleGuestLine(hub, terminals, reader->partial);
      reader->partial.clear();
      start = nl + 1;
    }
  });
  auto child = proc::Start(ctx, std::move(*cmd));
  if (!child) return child.error();
  base::Error err = (*child)->Wait();
  // The reader's error goes first because it is more telling than the exit result.
  if (reader->err) return reader->err;
  return err;
}

namespace {
// Whether the set of connections changed: another count, or an id that the
// watch does not have.
bool ConnectionsChanged(const std::vector<std::string>& watched,
                        const std::vector<std::string>& now) {
  // Order does not matter: a, b against b, a is no change, while a, b against a, c is one.
  if (watched.size() != now.size()) return true;
  for (const std::string& id : now) {
    if (std::find(watched.begin(), watched.end(), id) == watched.end()) return true;
  }
  return false;
}
}  // namespace

void MonitorTerminalNotifications(const base::Context& ctx, NotificationHub& hub,
                                  const NotificationMonitorDeps& deps) {
  using Steady = std::chrono::steady_clock;
  auto after = [](std::chrono::nanoseconds d) {
    return Steady::now() + std::chrono::duration_cast<Steady::duration>(d);
  };
  // The end of the monitor ends its waits on the hub.
  auto stop_wake = base::AfterFunc(ctx, [&hub] { hub.NudgeWaiters(); });
  while (!ctx.done()) {
    const bool ready = deps.ready();
    std::optional<base::Context> access = deps.access();
    const std::vector<std::string> conns = deps.managed_connections();
    if (!ready || !access || conns.empty()) {
      // Checks again after a tick, or at once when somebody wakes the hub.
      hub.WaitWake(after(deps.tick), &ctx);
      continue;
    }

    // This context has several ways to end: the monitor's own context, lost access, StopWatcher,
    // the detector, or the cleanup below. Each of them stops the stream.
    auto [watch, cancel] = base::WithCancel(ctx);
    hub.SetWatchCancel(cancel);
    auto stop_lock = base::AfterFunc(*access, cancel);
    std::atomic<bool> changed{false};
    auto stop_detector_wake = base::AfterFunc(watch, [&hub] { hub.NudgeWaiters(); });
    // The stream call blocks this thread, so a second one compares the connections on each tick or
    // wake. It uses conns and changed by reference and must be joined before they go out of scope.
    std::thread detector([&, watch = watch, cancel = cancel] {
      while (!watch.done()) {
        hub.WaitWake(after(deps.tick), &watch);
        if (watch.done()) break;
        if (ConnectionsChanged(conns, deps.managed_connections())) {
          changed = true;
          cancel();
        }
      }
    });
    base::Error err = deps.stream(watch, conns);
    // Read before the cleanup cancels the watch; afterwards every ending would look as if it came
    // from outside.
    const bool ended_from_outside = watch.done();
    const bool restart = changed && !ctx.done();
    stop_lock();
    // Has to precede the join: a stream that ended by itself leaves the watch open, and the
    // detector would keep looping.
    cancel();
    detector.join();
    stop_detector_wake();
    hub.SetWatchCancel(nullptr);
    // Warns only when the stream failed by itself, not when it was cancelled on purpose.
    if (err && !ended_from_outside && !ctx.done()) {
      const std::string text = "guest event stream disconnected: " + err.message();
      if (deps.warn) {
        deps.warn(text);
      } else {
        eventlog::Log("warn", "cli-notifications", text);
      }
    }
    // Changed connections start a new watch without delay. Other endings wait for the retry time,
    // which a wake can cut short.
    if (restart) continue;
    hub.WaitWake(after(deps.retry), &ctx);
  }
  stop_wake();
}

// ---- The guest watch's command line ---------------------------------------

std::string ShellJoin(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += ShellQuote(w);
  }
  return out;
}

std::string LoginShellCommand(std::string_view command) {
  // Keeps what the login shell's startup files print out of the event stream. The outer shell
  // saves standard output as descriptor 3 and points 1 at standard error; after startup the inner
  // shell restores 1 from 3, closes 3 and runs the command. The inner text is quoted twice, once
  // for each shell that parses it.
  const std::string inner = "exec 1>&3 3>&-; exec " + std::string(command);
  const std::string outer = "exec 3>&1 1>&2; exec /bin/bash -lc " + ShellQuote(inner);
  return "exec /bin/bash -c " + ShellQuote(outer);
}

namespace {
struct WatchRequest {
  std::vector<std::string> connections;
  int max_age = 60;
};
constexpr auto JsonFields(const WatchRequest*) {
  return json::Fields(json::Field("connections", &WatchRequest::connections),
                      json::Field("max_age", &WatchRequest::max_age));
}
}  // namespace

std::string GuestWatchCommand(const std::vector<std::string>& connections) {
  auto request = json::Encode(WatchRequest{connections, 60});
  // A list of texts always encodes.
  return LoginShellCommand(ShellJoin({"python3", "-I", "-", request ? *request : "{}"}));
}

}  // namespace tolv::service::notifications
