/*
 * Runs many short guest scripts over one child process, writing each request to its standard input
 * and matching replies from its standard output by id. Session::RunInput opens or reuses a
 * Connection, enters a Slot in its waiting table, writes the request and sleeps on the slot. Each
 * Connection has a reader thread that first looks for the ready line, then fills slots as replies
 * arrive, and wakes the remaining waiters when the stream ends. Closed connections are mostly
 * parked in a retired list and destroyed outside the session lock, because destruction joins the
 * reader. An idle timer and a retry block decide when a connection is dropped and when a new one
 * may be opened.
 */
#include "internal/guest/guestlink/session.h"

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"

namespace tolv::guest::guestlink {

namespace guest_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}

std::string_view GuestProgram() {
  for (const auto& [path, bytes] : guest_files::EmbeddedFiles()) {
    if (path == "guest_session.py") return bytes;
  }
  // An empty view means the embedded set has no such file; nothing here reports it as an error.
  return {};
}

const base::Error& ErrRequestLimit() {
  return base::Sentinel<ErrRequestLimit>("guest control request exceeded its limit");
}
const base::Error& ErrSessionEnded() {
  return base::Sentinel<ErrSessionEnded>("guest control session ended");
}
const base::Error& ErrSessionNoStart() {
  return base::Sentinel<ErrSessionNoStart>("guest control session did not start");
}
const base::Error& ErrSessionStartTime() {
  return base::Sentinel<ErrSessionStartTime>("guest control session start timed out");
}
const base::Error& ErrResponseLimit() {
  return base::Sentinel<ErrResponseLimit>("guest control response exceeded its limit");
}

namespace {

class RealClock : public SessionClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  // The timer is a context with timeout d whose end triggers f. The returned function holds both
  // handles, so the caller needs to keep nothing else to stop it.
  std::function<void()> After(std::chrono::nanoseconds d, std::function<void()> f) override {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
    // Stopping unregisters the call before it ends the context, so f runs
    // only when the time is up.
    auto unregister = base::AfterFunc(ctx, std::move(f));
    return [cancel = std::move(cancel), unregister = std::move(unregister)] {
      unregister();
      cancel();
    };
  }
};

// The lines of the guest's output before the ready line that are skipped.
constexpr int kMaxBannerLines = 64;
// The longest reply header accepted.
constexpr size_t kMaxHeaderBytes = 256;
// The longest line read while waiting for the ready line.
constexpr size_t kMaxBannerLineBytes = 65536;

// A buffered reader of the process's standard output.
class Reader {
 public:
  explicit Reader(proc::PipeEnd& pipe) : pipe_(pipe), buf_(65536) {}

  // One line without its newline; an error at the end of the stream or on
  // a failed read. A line longer than max is cut there (truncated set).
  base::Result<std::string> Line(size_t max, bool* truncated) {
    std::string line;
    *truncated = false;
    for (;;) {
      // A line may span several reads, so the loop refills only once the buffer is used up. If the
      // stream ends before a newline, the partial line is dropped and the error returned.
      if (pos_ == end_) {
        if (base::Error err = Fill()) return base::Fail(err);
      }
      const char* begin = buf_.data() + pos_;
      const size_t avail = end_ - pos_;
      const void* nl = std::memchr(begin, '\n', avail);
      const size_t take = nl ? static_cast<const char*>(nl) - begin : avail;
      // A line of exactly max bytes still passes. Past that, the excess stays buffered and the
      // next call would return it as a line of its own.
      if (line.size() + take > max) {
        const size_t part = max - line.size();
        line.append(begin, part);
        pos_ += part;
        *truncated = true;
        return line;
      }
      line.append(begin, take);
      pos_ += take;
      if (nl) {
        ++pos_;
        return line;
      }
    }
  }

  // Exactly n bytes.
  base::Error Exact(size_t n, std::string& out) {
    out.clear();
    out.reserve(n);
    while (out.size() < n) {
      if (pos_ == end_) {
        // A stream that ends inside a counted body is a broken reply, not a normal end, so it gets
        // a different error. With n == 0 the loop never reads.
        if (base::Error err = Fill()) return err == base::ErrEOF() ? base::ErrUnexpectedEOF() : err;
      }
      const size_t take = std::min(n - out.size(), end_ - pos_);
      out.append(buf_.data() + pos_, take);
      pos_ += take;
    }
    return {};
  }

 private:
  // Overwrites the buffer from its start, so call it only when pos_ == end_, or unread bytes are
  // lost.
  base::Error Fill() {
    auto n = pipe_.Read(buf_.data(), buf_.size());
    if (!n) return n.error();
    if (*n == 0) return base::ErrEOF();
    pos_ = 0;
    end_ = *n;
    return {};
  }

  proc::PipeEnd& pipe_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Accepts only text that is a number from end to end: "12x" fails the final pointer check and an
// overflow fails on ec. A minus sign parses only for signed T, so "-9" is valid as an exit code
// but not as an id.
template <class T>
bool ParseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  const char* begin = text.data();
  if (text.front() == '+') return false;
  auto [p, ec] = std::from_chars(begin, begin + text.size(), out);
  return ec == std::errc() && p == begin + text.size();
}

// Runs of white space count as one separator, so "D 1  0 5 0" still gives five fields. The views
// point into line, which must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::IsSpaceRune(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !base::IsSpaceRune(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// All sessions built without a clock share this one instance; it has no state of its own.
std::shared_ptr<SessionClock> RealSessionClock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

// ---- One connection ---------------------------------------------------------

// A request's reply slot: holds one reply, so the reader never blocks on a
// caller that has given up.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, like woken. RunInput looks at reply first, so a reply that arrives together
  // with a cancellation still counts.
  std::optional<SharedReply> reply;
  bool woken = false;  // ended or the request's context ended
};

// Owns the child process and the thread that reads it. The session holds a reference, and so do
// requests in flight and cancel tasks, so a connection can outlive its place as the current one.
class Connection {
 public:
  static base::Result<std::shared_ptr<Connection>> Open(const base::Context& lifetime,
                                                        const Session::Opener& opener,
                                                        std::chrono::nanoseconds open_limit);
  // Close comes first because it ends the process, which ends the reader's blocking read; a join
  // before that could wait for as long as the guest runs.
  ~Connection() {
    Close();
    if (reader_.joinable()) {
      if (reader_.get_id() == std::this_thread::get_id()) {
        reader_.detach();
      } else {
        reader_.join();
      }
    }
  }

  // Ends the process's context (which kills it) and closes its standard
  // input unless a write holds it (the killed process ends that write).
  void Close() {
    // The session, the reader and the destructor may all call Close on one connection, so every
    // step here has to bear being repeated.
    if (cancel_) cancel_();
    if (writing_.try_lock()) {
      if (child_) (void)child_->in().Close();
      writing_.unlock();
    }
  }

  bool ended() const { return ended_.load(); }

  base::Error Write(std::string_view bytes) {
    std::lock_guard lock(writing_);
    // Close may have shut the input between the request's Enter and this write, so validity is
    // tested under the same lock that Close takes.
    if (!child_->in().valid()) return base::ErrClosed();
    return child_->in().WriteAll(bytes);
  }

  // Ids start at 1 and are not reused within a connection, so a late reply to a removed request
  // cannot land in another request's slot. Enter before writing, or a fast reply would find no
  // slot and be dropped.
  uint64_t Enter(std::shared_ptr<Slot> slot) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_;
    waiting_[id] = std::move(slot);
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
  }
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

  // Deadlines missed since the last reply of any request; atomic because callers raise it while
  // the reader resets it.
  std::atomic<uint32_t> timeouts{0};

 private:
  Connection() = default;
  void ReaderLoop();
  bool AwaitReady();
  void Receive(Reader& reader);
  // An empty error means the guest is ready, so ready_set_ is needed to tell success from no
  // answer yet.
  void SetReady(base::Error err) {
    std::lock_guard lock(ready_mu_);
    ready_ = std::move(err);
    ready_set_ = true;
    ready_cv_.notify_all();
  }

  base::CancelFunc cancel_;
  std::unique_ptr<proc::Child> child_;
  std::mutex writing_;  // keeps request lines whole; taken alone
  std::mutex mu_;       // the waiting table; taken after the session lock
  std::map<uint64_t, std::shared_ptr<Slot>> waiting_;
  uint64_t next_ = 0;
  std::atomic<bool> ended_{false};
  std::thread reader_;

  std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  bool ready_set_ = false;
  base::Error ready_;
};

// Starts the process and blocks until the reader reports through SetReady, the lifetime context
// ends or the limit passes. On failure the process is ended and its reader joined before the error
// is returned.
base::Result<std::shared_ptr<Connection>> Connection::Open(const base::Context& lifetime,
                                                           const Session::Opener& opener,
                                                           std::chrono::nanoseconds open_limit) {
  std::shared_ptr<Connection> conn(new Connection());
  auto [ctx, cancel] = base::WithCancel(lifetime);
  conn->cancel_ = cancel;
  proc::Command cmd = opener();
  // Replaces whatever streams the opener chose: the protocol needs both pipes, and discarded
  // standard error cannot fill a pipe that nobody reads.
  cmd.in = proc::Input::Pipe();
  cmd.out = proc::Sink::Pipe();
  cmd.err = proc::Sink::Null();
  auto child = proc::Start(ctx, std::move(cmd));
  if (!child) {
    cancel();
    return base::Fail(child.error());
  }
  conn->child_ = std::move(*child);
  // The thread gets a plain pointer because a shared one would keep the connection alive, and the
  // destructor that stops the thread would not run while the guest lives. child_ must be set
  // before this line.
  conn->reader_ = std::thread([c = conn.get()] { c->ReaderLoop(); });

  // The open watches the lifetime context and its own limit only.
  const auto deadline = std::chrono::steady_clock::now() + open_limit;
  auto stop_watch = base::AfterFuncJoined(lifetime, [c = conn.get()] {
    // The lock closes the gap between the waiter's test of lifetime.done() and its sleep; without
    // it this notification could be lost and the open would sit out its full limit.
    std::lock_guard lock(c->ready_mu_);
    c->ready_cv_.notify_all();
  });
  base::Error err;
  {
    std::unique_lock lock(conn->ready_mu_);
    const bool answered = conn->ready_cv_.wait_until(
        lock, deadline, [&] { return conn->ready_set_ || lifetime.done(); });
    // The reader's answer is tested first, so a ready line that arrives just as the deadline
    // passes still opens the connection.
    if (conn->ready_set_) {
      err = conn->ready_;
    } else if (lifetime.done()) {
      err = lifetime.err();
    } else if (!answered) {
      err = ErrSessionStartTime();
    }
  }
  // The callback uses a plain pointer to the connection, so it must be stopped before the reset
  // below can destroy it.
  stop_watch();
  if (err) {
    conn->Close();
    conn.reset();  // joins the reader, which waits for the process
    return base::Fail(err);
  }
  return conn;
}

void Connection::ReaderLoop() {
  Reader reader(child_->out());
  base::Error ready_err;
  bool ready = false;
  // The ready line must itself be among the first 64 lines: 63 banner lines before it pass, 64 do
  // not. A piece cut from an overlong line uses up one of the 64 too.
  for (int i = 0; i < kMaxBannerLines; ++i) {
    bool truncated = false;
    auto line = reader.Line(kMaxBannerLineBytes, &truncated);
    if (!line) {
      ready_err = line.error();
      break;
    }
    if (!truncated && base::TrimSpace(*line) == kReadyLine) {
      ready = true;
      break;
    }
  }
  // Only running out of lines gives this error; a stream that ended or failed keeps its own.
  if (!ready && !ready_err) ready_err = ErrSessionNoStart();
  SetReady(ready ? base::Error() : ready_err);
  // Receive goes on with the same Reader, since replies may already sit in its buffer behind the
  // ready line.
  if (ready) Receive(reader);

  // The end: close, raise ended, wait for the process.
  Close();
  // Raised before the table is swept. A request entered after the sweep gets no wake-up, but its
  // wait condition tests ended() and so returns at once.
  ended_.store(true);
  {
    std::lock_guard lock(mu_);
    for (auto& [id, slot] : waiting_) {
      std::lock_guard slot_lock(slot->mu);
      slot->woken = true;
      slot->cv.notify_all();
    }
  }
  (void)child_->Wait();
}

// Any malformed header ends the loop and with it the session: only the lengths in a header tell
// where the next one starts, so there is no way to find the place again.
void Connection::Receive(Reader& reader) {
  std::string out, err;
  for (;;) {
    bool truncated = false;
    auto line = reader.Line(kMaxHeaderBytes, &truncated);
    if (!line || truncated) return;
    const auto fields = Fields(*line);
    if (fields.size() != 5 || fields[0] != "D") return;
    uint64_t id = 0;
    int64_t code = 0, out_len = 0, err_len = 0;
    if (!ParseNumber(fields[1], id) || !ParseNumber(fields[2], code) ||
        !ParseNumber(fields[3], out_len) || !ParseNumber(fields[4], err_len)) {
      return;
    }
    // Checked before the casts, where -1 would turn into a huge size. The bounds are inclusive:
    // 65536 bytes of standard error pass, 65537 end the session.
    if (out_len < 0 || out_len > kMaxLimit || err_len < 0 || err_len > kMaxReplyStderr) return;
    // Both bodies are read even if the request has been given up, because their bytes must be
    // consumed to reach the next header.
    if (reader.Exact(static_cast<size_t>(out_len), out)) return;
    if (reader.Exact(static_cast<size_t>(err_len), err)) return;
    // A reply to a cancelled request counts as well. After two deadlines the count is 2, and the
    // guest's answer to either cancel line brings it back to 0.
    timeouts.store(0);
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      auto it = waiting_.find(id);
      if (it != waiting_.end()) {
        // The slot is taken out under mu_ but filled after that lock is released, so other
        // requests can enter and leave meanwhile.
        slot = std::move(it->second);
        waiting_.erase(it);
      }
    }
    if (!slot) continue;  // nobody waits for it any more
    std::lock_guard slot_lock(slot->mu);
    SharedReply reply;
    reply.code = code;
    reply.out = std::move(out);
    reply.err = std::move(err);
    reply.used = true;
    slot->reply = std::move(reply);
    slot->cv.notify_all();
    out.clear();
    err.clear();
  }
}

// ---- The session ----------------------------------------------------------------

Session::Session(std::shared_ptr<SessionClock> clock, std::chrono::nanoseconds open_limit)
    : clock_(clock ? std::move(clock) : RealSessionClock()),
      open_limit_(open_limit),
      alive_(std::make_shared<Alive>()) {
  alive_->session = this;
}

Session::~Session() {
  {
    std::lock_guard lock(mu_);
    StopIdleLocked();
    if (conn_) {
      conn_->Close();
      retired_.push_back(std::move(conn_));
    }
    // A timer that fires from now on finds the session gone.
    std::lock_guard alive(alive_->mu);
    alive_->session = nullptr;
  }
  // Must run without mu_, because the idle task takes that lock. With the session pointer cleared
  // above, no timer can add another task.
  tasks_.Close();
  ReapRetired();
}

void Session::StopIdleLocked() {
  // Stopping the timer cannot call back a close task it has already started; that task compares
  // generations and does nothing when they differ.
  ++idle_generation_;
  if (idle_stop_) {
    idle_stop_();
    idle_stop_ = nullptr;
  }
}

// Dropping a reference joins the reader only if it is the last one; a request still in flight
// keeps its connection until it returns. Callers must not hold mu_.
void Session::ReapRetired() {
  std::vector<std::shared_ptr<Connection>> done;
  {
    std::lock_guard lock(mu_);
    done.swap(retired_);
  }
  done.clear();  // joins their readers outside the session lock
}

bool Session::Connected() {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

// Requests in flight are not left waiting: their process ends, the reader wakes them and they
// return ErrSessionEnded.
void Session::Close() {
  {
    std::lock_guard lock(mu_);
    StopIdleLocked();
    if (conn_) {
      conn_->Close();
      retired_.push_back(std::move(conn_));
    }
    retry_at_.reset();
  }
  ReapRetired();
}

void Session::Abandon(const std::shared_ptr<Connection>& conn) {
  {
    std::lock_guard lock(mu_);
    // Another request may already have replaced the connection, and then the newer one and the
    // retry time are left alone. The caller's own reference keeps this reset from joining the
    // reader under mu_.
    if (conn_ == conn) {
      conn_.reset();
      retry_at_ = clock_->Now() + kRetryBlock;
    }
  }
  conn->Close();
}

// Arms the idle timer once the last request has left. Earlier leavers return at the Waiting()
// test, so the 120 seconds count from the end of all work.
void Session::Release(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  if (conn_ != conn || conn->Waiting() > 0) return;
  StopIdleLocked();
  const uint64_t generation = idle_generation_;
  std::weak_ptr<Connection> weak = conn;
  auto alive = alive_;
  idle_stop_ = clock_->After(kIdleClose, [alive, generation, weak] {
    // The timer takes only this lock and leaves the close to a task. The destructor takes mu_
    // first and this one second, so taking mu_ here would reverse the order and could deadlock.
    std::lock_guard alive_lock(alive->mu);
    Session* s = alive->session;
    if (s == nullptr) return;
    (void)s->tasks_.Go([s, generation, weak] {
      std::lock_guard lock(s->mu_);
      auto current = weak.lock();
      if (generation != s->idle_generation_ || !current || s->conn_ != current ||
          current->Waiting() > 0) {
        return;
      }
      s->idle_stop_ = nullptr;
      current->Close();
      s->retired_.push_back(std::move(s->conn_));
    });
  });
}

SharedReply Session::RunInput(const base::Context& ctx, const base::Context& lifetime,
                              const Opener& opener, std::string_view script, int64_t limit,
                              std::optional<std::string_view> input) {
  SharedReply result;
  std::string suffix;
  // Either an input, even an empty one, or a positive limit selects the long form. Input "" with
  // limit 0 gives the suffix " 0 65792"; no input with limit 10 gives " 0 10".
  if (input || limit > 0) {
    if (limit <= 0) limit = kDefaultLimit;
    if (limit > kMaxLimit || (input && static_cast<int64_t>(input->size()) > kMaxInput)) {
      result.error = ErrRequestLimit();
      return result;
    }
    suffix = " " + std::to_string(input ? input->size() : 0) + " " + std::to_string(limit);
  }
  ReapRetired();

  std::shared_ptr<Connection> conn;
  auto slot = std::make_shared<Slot>();
  uint64_t id = 0;
  {
    // Held through the open, so requests that arrive meanwhile wait and then share the one
    // connection, or meet the retry block if it failed.
    std::lock_guard lock(mu_);
    // The move leaves conn_ null, which sends an ended connection straight into the open below.
    if (conn_ && conn_->ended()) retired_.push_back(std::move(conn_));
    if (!conn_) {
      // The block covers less than 5 seconds: at exactly 5 the comparison is false and an open is
      // tried.
      if (retry_at_ && clock_->Now() < *retry_at_) {
        result.error = ErrSessionEnded();
        return result;
      }
      auto opened = Connection::Open(lifetime, opener, open_limit_);
      if (!opened) {
        retry_at_ = clock_->Now() + kRetryBlock;
        result.error = opened.error();
        return result;
      }
      conn_ = std::move(*opened);
    }
    // Done under the same lock as Enter, so an idle close sees either the new generation or no
    // current connection, and never closes under this request.
    StopIdleLocked();
    conn = conn_;
    id = conn->Enter(slot);
  }
  // Covers every return from here on. Each path has taken the id out of the table by then, which
  // the Waiting() test in Release relies on.
  base::ScopeExit release([&] { Release(conn); });

  std::string request =
      "R " + std::to_string(id) + " " + std::to_string(script.size()) + suffix + "\n";
  request.append(script);
  if (input) request.append(*input);
  // used stays false, which tells the caller to run the script itself.
  if (base::Error err = conn->Write(request)) {
    conn->Remove(id);
    conn->Close();
    result.error = err;
    return result;
  }

  // The callback shares ownership of the slot, so it may still run after this call has returned.
  auto stop_watch = base::AfterFunc(ctx, [slot] {
    std::lock_guard lock(slot->mu);
    slot->woken = true;
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->reply || slot->woken || conn->ended() || ctx.done(); });
  if (slot->reply) {
    result = std::move(*slot->reply);
    lock.unlock();
    stop_watch();
    return result;
  }
  lock.unlock();
  stop_watch();
  conn->Remove(id);
  // The request was written in full, so the script may have run; reporting it as used keeps the
  // caller from running it a second time.
  result.used = true;
  if (conn->ended()) {
    result.error = ErrSessionEnded();
    return result;
  }
  result.error = ctx.err();
  // Only deadlines count, as a plain cancellation fails the first test. The third in a row without
  // a reply finds 2, makes 3 and abandons the connection instead of sending a cancel line.
  if (base::Is(result.error, base::ErrDeadlineExceeded()) && conn->timeouts.fetch_add(1) + 1 >= 3) {
    Abandon(conn);
    return result;
  }
  // The guest kills the script's process group; the reply that follows is
  // dropped.
  (void)tasks_.Go([conn, id] { (void)conn->Write("C " + std::to_string(id) + "\n"); });
  return result;
}

}  // namespace tolv::guest::guestlink
