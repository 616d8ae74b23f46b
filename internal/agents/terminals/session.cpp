/*
 * Runs a child program on a terminal and shares its output among viewers, with a table that finds
 * and ends such sessions. Once started, a session has two threads: one reads the terminal master
 * into the history and the viewers' queues, the other writes queued input to it. One mutex guards
 * the session's flags, history and viewer list; a second keeps writes whole. The reader thread
 * alone marks the session closed and fires the done signal, so closing means ending the child and
 * then waiting for that thread.
 */
#include "internal/agents/terminals/session.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "internal/foundation/platform/pty.h"
#include "internal/foundation/platform/random.h"

namespace tolv::agents::terminals {

using namespace std::chrono_literals;

std::string TitleOf(std::string_view kind) {
  if (kind == "claude") return "Claude Code";
  if (kind == "claude-login") return "Claude 登录";
  return "终端";
}

std::string NewTerminalID() { return platform::RandomToken().substr(0, 32); }

Session::Session(std::string id, Spec spec) : id_(std::move(id)), spec_(std::move(spec)) {}

// Both threads use this object through a raw pointer, so they must be joined before its members
// go. A session that never started has no child and no threads, and skips all of it.
Session::~Session() {
  input_.Close();
  if (child_ && !closed()) Close();
  if (reader_.joinable()) reader_.join();
  if (input_thread_.joinable()) input_thread_.join();
}

// On failure no thread runs and on_end is not called. On success on_end runs once, on the reader
// thread.
base::Error Session::Start(const base::Context& ctx, proc::Command cmd,
                           std::function<void()> on_end) {
  if (!cmd.terminal) cmd.terminal = platform::TerminalSize{80, 24};
  cmd.in = proc::Input::Null();
  cmd.out = proc::Sink::Null();
  cmd.err = proc::Sink::Null();
  auto child = proc::Start(ctx, std::move(cmd));
  if (!child) return child.error();
  // The child and its descriptor are set before the threads start, because both loops use them
  // without a lock.
  child_ = std::move(*child);
  master_ = child_->terminal().fd();
  reader_ = std::thread([this, on_end = std::move(on_end)] { ReadLoop(on_end); });
  input_thread_ = std::thread([this] { InputLoop(); });
  return {};
}

bool Session::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int Session::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

json::Value Session::Summary() const {
  // An object of sorted keys: nlohmann's ordered form keeps insertion order.
  std::map<std::string, json::Value> m;
  {
    // One reading of the session's state.
    std::lock_guard lock(mu_);
    m["closed"] = closed_;
    m["login_notice"] = login_notice_;
    // A program that ended during its startup is not reported as still starting.
    m["cli_starting"] = cli_starting_ && !closed_;
    m["host_input"] = host_input_;
    m["paused"] = paused_;
  }
  m["background_login"] = spec_.background_login;
  m["claude_account_id"] = spec_.claude_account_id;
  m["claude_account_source"] = spec_.claude_account_source;
  m["cli_session_id"] = spec_.cli_session_id;
  m["id"] = id_;
  m["kind"] = spec_.kind;
  m["title"] = TitleOf(spec_.kind);
  m["workspace"] = spec_.workspace;
  json::Value out = json::Value::object();
  for (auto& [k, v] : m) out[k] = std::move(v);
  return out;
}

void Session::OpenCLIStartup() {
  std::lock_guard lock(mu_);
  if (!closed_) cli_starting_ = true;
}

void Session::FinishCLIStartup() {
  std::lock_guard lock(mu_);
  cli_starting_ = false;
}

std::string Session::HistoryText() const {
  std::lock_guard lock(mu_);
  return history_.Replay();
}

void Session::SetLoginNotice(std::string notice) {
  std::lock_guard lock(mu_);
  login_notice_ = std::move(notice);
}

void Session::SetPaused(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
  // Under the session's lock, so that the summary and the queue never
  // disagree for a reader.
  input_.SetPaused(paused);
}

bool Session::paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

bool Session::host_input() const {
  std::lock_guard lock(mu_);
  return host_input_;
}

// Replay and registration share one hold of the lock that Publish also takes, so output arriving
// meanwhile is neither missed nor sent twice. A closed session still gives its history, then ends
// the queue.
void Session::Attach(const std::shared_ptr<Viewer>& viewer) {
  std::lock_guard lock(mu_);
  for (const std::string& m : SplitMessages(history_.Replay())) viewer->queue->Push(m);
  if (closed_) {
    viewer->queue->Close();
    return;
  }
  viewers_.push_back(viewer);
}

void Session::Detach(const std::shared_ptr<Viewer>& viewer) {
  std::lock_guard lock(mu_);
  std::erase(viewers_, viewer);
}

void Session::Publish(std::string_view bytes) {
  if (bytes.empty()) return;
  std::vector<std::shared_ptr<Viewer>> dropped;
  {
    std::lock_guard lock(mu_);
    history_.Append(bytes);
    std::erase_if(viewers_, [&](const std::shared_ptr<Viewer>& v) {
      if (v->queue->Push(bytes)) return false;
      dropped.push_back(v);
      return true;
    });
  }
  // The callbacks run after the lock is released, so one may call back into the session, for
  // example Detach, without deadlock.
  for (const auto& v : dropped)
    if (v->on_drop) v->on_drop();
}

void Session::ReadLoop(std::function<void()> on_end) {
  Utf8Holder holder;
  std::string buf(kMaxMessage, '\0');
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    const int r = poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    const ssize_t n = read(master_, buf.data(), buf.size());
    if (n > 0) {
      // What the terminal has ready besides goes out with it, up to one
      // message: fewer, larger hand-overs to the viewers under heavy output,
      // and no wait at all for a single keystroke's echo. The master does
      // not block; an empty or failed read here is seen again by the next
      // poll.
      size_t got = static_cast<size_t>(n);
      // If the first read gives 100 bytes, the next may fill only the remaining buf.size() - 100,
      // so the total never passes one message.
      while (got < buf.size()) {
        const ssize_t more = read(master_, buf.data() + got, buf.size() - got);
        if (more <= 0) break;
        got += static_cast<size_t>(more);
      }
      Publish(holder.Feed(std::string_view(buf.data(), got)));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;  // EIO: the program and everything in the terminal have gone
  }
  // Whatever the holder still keeps goes out before the viewers' queues are closed.
  Publish(holder.Flush());
  (void)child_->Wait();
  const proc::ExitStatus status = child_->status();
  std::vector<std::shared_ptr<Viewer>> viewers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    exit_code_ = status.code;
    // The list is taken in the same locked step that sets closed_: a concurrent Attach is either
    // in this list or sees the session closed, so no viewer is left waiting.
    viewers.swap(viewers_);
  }
  input_.Close();
  for (const auto& v : viewers) v->queue->Close();
  // The end's own work (the exit count, a login's confirmation) is done
  // before done fires, so that whoever waits for it sees it.
  if (on_end) on_end();
  done_.notify();
}

void Session::InputLoop() {
  while (std::optional<std::string> text = input_.Next()) {
    if (Write(*text)) break;
  }
}

// The lock spans the whole text, so pieces from Type and the input thread do not mix. It is held
// while closed() takes mu_, so callers must not hold mu_.
base::Error Session::Write(std::string_view bytes) {
  std::lock_guard lock(write_mu_);
  while (!bytes.empty()) {
    if (closed()) return base::ErrClosed();
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      // A write may take only part: of 10 bytes with 4 accepted, the loop goes on with the last 6.
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The program reads slower than the page writes: wait for room, so
      // the page is slowed by its own connection.
      pollfd p{master_, POLLOUT, 0};
      (void)poll(&p, 1, 1000);
      // The wait lasts at most a second, so a session that closes meanwhile is noticed at the top
      // of the loop.
      continue;
    }
    return base::SysErr("write", errno);
  }
  return {};
}

// Writes directly, past the input queue, so pausing that queue does not hold it back. Empty or
// failed input does not set host_input_.
base::Error Session::Type(std::string_view bytes) {
  if (bytes.empty()) return {};
  base::Error err = Write(bytes);
  if (!err) {
    std::lock_guard lock(mu_);
    host_input_ = true;
  }
  return err;
}

base::Error Session::Resize(uint16_t cols, uint16_t rows) {
  if (closed()) return base::ErrClosed();
  return platform::SetTerminalSize(master_, {cols, rows});
}

// Hangs up first, kills after two seconds, then waits for the reader thread. Calling it from
// on_end would block, since done_ fires only after on_end returns.
void Session::Close() {
  if (!child_) return;
  (void)child_->SendSignal(SIGHUP);
  if (!done_.wait_for(2s)) (void)child_->Kill();
  done_.wait();
}

bool Manager::Insert(std::shared_ptr<Session> s) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  sessions_.push_back(std::move(s));
  return true;
}

std::shared_ptr<Session> Manager::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& s : sessions_)
    if (s->id() == id) return s;
  return nullptr;
}

// The table's lock is not held while the session ends, so other lookups go on; the session stays
// listed until then.
bool Manager::Remove(const std::string& id) {
  std::shared_ptr<Session> s = Get(id);
  if (!s) return false;
  s->Close();
  std::lock_guard lock(mu_);
  std::erase(sessions_, s);
  return true;
}

std::vector<std::shared_ptr<Session>> Manager::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::vector<json::Value> Manager::Snapshot() const {
  std::vector<json::Value> out;
  for (const auto& s : Sessions()) out.push_back(s->Summary());
  return out;
}

bool Manager::HasLive() const {
  for (const auto& s : Sessions())
    if (!s->closed()) return true;
  return false;
}

void Manager::CloseAll(bool final) {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    // Set together with the copy: a concurrent Insert is either in the copy or refused.
    if (final) closed_ = true;
    all = sessions_;
  }
  std::vector<std::thread> closing;
  // One thread per session lets the grace periods overlap: three programs that ignore the hangup
  // take about two seconds, not six.
  for (const auto& s : all) closing.emplace_back([s] { s->Close(); });
  for (std::thread& t : closing) t.join();
}

}  // namespace tolv::agents::terminals
