/*
 * Runs an SSH client connection on libssh with one I/O thread. Client::Handshake connects, checks
 * the host key and authenticates on the caller's thread; Core::Start then hands the session to
 * Core::Loop. Channel users touch only the shared ChanState, under its mutex: they fill or drain
 * byte queues, set request flags and wake the loop through an eventfd. Core::Service moves bytes
 * between those queues and libssh, and Core::Finish ends a channel and wakes its waiters. When the
 * connection ends, the loop finishes the remaining channels and then notifies done().
 */
#include "internal/foundation/ssh/client.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients may use too
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "internal/foundation/base/byte_queue.h"
#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/net_error.h"
#include "internal/foundation/ssh/probe.h"
#include "internal/foundation/ssh/wire.h"
#include "internal/foundation/web/socket.h"

namespace tolv::ssh {

const base::Error& ErrHandshake() { return base::Sentinel<ErrHandshake>("ssh: handshake failed"); }
const base::Error& ErrAuthFailed() {
  return base::Sentinel<ErrAuthFailed>("ssh: unable to authenticate");
}
const base::Error& ErrConnectionClosed() {
  return base::Sentinel<ErrConnectionClosed>("ssh: connection closed");
}
const base::Error& ErrKeepaliveTimeout() {
  return base::Sentinel<ErrKeepaliveTimeout>("ssh: server stopped answering keep-alives");
}
const base::Error& ErrChannelOpen() {
  return base::Sentinel<ErrChannelOpen>("ssh: channel open refused");
}

// fingerprint covers the blob as the server showed it, key_fingerprint the plain key inside a
// certificate, so the latter stays the same whether a host shows its key bare or certified. The
// two are equal for a plain key, and also for a certificate that does not parse, in which case
// certificate is not filled in.
HostKeyInfo DescribeHostKey(std::string_view blob) {
  HostKeyInfo info;
  info.algorithm = KeyTypeOf(blob);
  info.blob = std::string(blob);
  info.fingerprint = FingerprintSHA256(blob);
  info.key_fingerprint = info.fingerprint;
  info.authorized_key = AuthorizedKeyLine(blob);
  if (IsCertificateType(info.algorithm)) {
    if (auto cert = ParseCertificate(blob)) {
      // Must come before the move on the next line, which empties cert.
      info.key_fingerprint = FingerprintSHA256(cert->key);
      info.certificate = std::move(*cert);
    }
  }
  return info;
}

namespace detail {
namespace {

// Per-stream buffer limits: a reader that falls this far behind stops the
// flow of its channel (libssh's window for it is no longer refilled).
constexpr size_t kInCap = 8u << 20;
// ChannelIO::Write waits while this much is queued, so a slow server holds the writer back instead
// of letting the queue grow.
constexpr size_t kOutCap = 4u << 20;
// At most this much is moved per channel and stream in one pass, so a busy
// channel cannot hold the I/O thread away from the others for long.
constexpr size_t kChunk = 1u << 20;
// Extra non-waiting polls per pass of the I/O loop.
constexpr int kPollBatch = 32;

using base::ByteQueue;

// The state a channel shares between its user and the I/O thread.
struct ChanState {
  std::mutex mu;
  std::condition_variable cv;
  // Set by the I/O thread.
  bool opened = false;
  bool finished = false;  // the I/O thread is done with the channel
  base::Error err;        // open failure or the connection's end
  ByteQueue in[2];        // stdout (channel data), stderr (extended data)
  bool in_eof[2] = {false, false};
  bool throttled[2] = {false, false};  // the I/O thread stopped reading: buffer full
  bool exit_known = false;
  ExitStatus exit;
  // Set by the user.
  ByteQueue out;
  bool eof_requested = false;
  bool close_requested = false;
  // The zero time point means no deadline; WaitState tests for it.
  base::Clock::time_point read_deadline{};
  base::Clock::time_point write_deadline{};
  std::string name;  // for messages: "direct-tcpip host:port" or "exec"
};

}  // namespace

// Owns the session and the thread that drives it. mu_ guards what concerns the whole connection,
// each ChanState's own mutex what concerns one channel. No code here holds both at once, and new
// code should keep to that, or the order of locking starts to matter.
class Core {
 public:
  // Owns session, fd (the connected socket) and lib_fd (the duplicate of fd
  // that libssh works on).
  Core(ssh_session session, int fd, int lib_fd, std::chrono::milliseconds keepalive, int max_missed)
      : session_(session),
        fd_(fd),
        lib_fd_(lib_fd),
        keepalive_(keepalive),
        max_missed_(max_missed) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  // The order matters: the thread uses the session until it ends, ssh_free may close libssh's
  // descriptor itself, and CloseLibFd compares against fd_, which is therefore closed last. The
  // join returns only if the loop has been told to stop or the connection has ended.
  ~Core() {
    if (thread_.joinable()) thread_.join();
    ssh_free(session_);
    CloseLibFd();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::close(fd_);
  }

  ssh_session session() const { return session_; }
  // Ends both directions of the connection; blocking libssh calls return.
  void ShutdownSocket() { ::shutdown(fd_, SHUT_RDWR); }

  // Called once, after a successful handshake. The handshake relies on blocking calls, while the
  // loop relies on SSH_AGAIN, so the mode changes here. The thread starts last because from then
  // on the session belongs to it.
  void Start() {
    std::memset(&scount_, 0, sizeof scount_);
    std::memset(&rcount_, 0, sizeof rcount_);
    ssh_set_counters(session_, &scount_, &rcount_);
    ssh_set_blocking(session_, 0);
    thread_ = std::thread([this] { Loop(); });
  }

  // Callable from any thread. The eventfd adds up the writes, so several wakes before the loop
  // looks cost it one pass.
  void Wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;
  }

  // Queues a new channel; fails when the connection has ended.
  base::Error Add(std::shared_ptr<ChanState> st, bool exec, std::string host, int port,
                  std::string command, std::string unix_path = {}) {
    {
      // Testing ended_ and queuing are one step under mu_, and Loop sets ended_ and empties
      // pending_ in one step too. A channel is thus either refused here or finished by the loop,
      // and its opener does not wait forever.
      std::lock_guard lock(mu_);
      if (ended_) return end_err_;
      auto c = std::make_unique<Chan>();
      c->st = std::move(st);
      c->exec = exec;
      c->host = std::move(host);
      c->port = port;
      c->command = std::move(command);
      c->unix_path = std::move(unix_path);
      pending_.push_back(std::move(c));
    }
    Wake();
    return {};
  }

  // Asks the I/O thread for a keep-alive request; the returned number is
  // reached by answered() once the server answered it (or anything after
  // it). Fails when the connection has ended.
  base::Result<uint64_t> RequestPing() {
    uint64_t n;
    {
      std::lock_guard lock(mu_);
      if (ended_) return base::Fail(end_err_);
      // Requests are numbered and may be served together: if the loop last sent for number 3 and
      // now finds 5, one keep-alive answers both 4 and 5.
      n = ++pings_requested_;
    }
    Wake();
    return n;
  }
  // Waits until ping n was answered, the connection ended or ctx ended.
  base::Error WaitPing(uint64_t n, const base::Context& ctx) {
    // The callback takes mu_ before it notifies, so the wake-up cannot fall between the waiter's
    // look at ctx.done() and its going to sleep.
    auto stop = base::AfterFuncJoined(ctx, [this] {
      std::lock_guard lock(mu_);
      ping_cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ping_cv_.wait(lock, [&] { return pings_answered_ >= n || ended_ || ctx.done(); });
    base::Error err;
    // An answer that arrived wins, even if the connection or ctx ended in the meantime.
    if (pings_answered_ < n) err = ended_ ? end_err_ : ctx.cause();
    // The callback needs mu_, so the lock is given up before stop(), which could otherwise block
    // on a callback that is waiting for it.
    lock.unlock();
    stop();
    return err;
  }

  void RequestClose() {
    {
      std::lock_guard lock(mu_);
      close_requested_ = true;
    }
    Wake();
  }

  // Asks the loop to end and waits for it. The thread id test keeps the I/O thread from waiting
  // for itself.
  void Join() {
    RequestClose();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  const base::Signal& done() const { return done_; }
  // Empty while the connection runs. It is set before done() fires, so read it after that signal.
  base::Error end_err() const {
    std::lock_guard lock(mu_);
    return end_err_;
  }

 private:
  // The I/O thread's side of a channel. Add fills it in on the caller's thread and passes it over
  // through pending_; after that only the I/O thread touches it. What users need to see is copied
  // into st.
  struct Chan {
    std::shared_ptr<ChanState> st;
    ssh_channel ch = nullptr;
    bool exec = false;
    std::string host;
    int port = 0;
    std::string command;
    std::string unix_path;  // a stream-local channel when set
    // Moves forward only: kOpening, then kExecRequest for exec channels, then kOpen.
    enum Phase { kOpening, kExecRequest, kOpen } phase = kOpening;
    bool eof_sent = false;
    bool exit_known = false;
    ExitStatus exit;
    // libssh keeps a pointer to this, so it must be unregistered before the Chan is destroyed.
    ssh_channel_callbacks_struct cb{};
  };

  // Called from inside libssh calls that the I/O thread makes, sometimes
  // while it holds the channel's lock: they only touch I/O-thread state.
  static void OnExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
    auto* c = static_cast<Chan*>(userdata);
    c->exit.code = status;
    c->exit_known = true;
  }
  static void OnExitSignal(ssh_session, ssh_channel, const char* signal, int core, const char*,
                           const char*, void* userdata) {
    auto* c = static_cast<Chan*>(userdata);
    c->exit.signal = signal != nullptr ? signal : "";
    c->exit.core_dumped = core != 0;
    c->exit_known = true;
  }
  // Empties the eventfd; left readable, it would end each poll at once and the loop would spin.
  // The first read resets the count and the next one fails because the descriptor is non-blocking,
  // which ends the inner loop.
  static int OnWake(socket_t fd, int, void*) {
    uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
    return 0;
  }

  // libssh does not always close the descriptor it was given (ssh_disconnect
  // forgets it). It is still libssh's duplicate when it refers to the same
  // socket as fd_, which stays open until after this check.
  void CloseLibFd() {
    struct stat a {
    }, b{};
    // Once closed, lib_fd_ either fails fstat or, if the number was reused, names another file
    // whose inode and device differ. In both cases it is not ours to close.
    if (lib_fd_ >= 0 && ::fstat(lib_fd_, &a) == 0 && ::fstat(fd_, &b) == 0 &&
        a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
      ::close(lib_fd_);
    }
    lib_fd_ = -1;
  }

  void Loop();
  // Moves the channel along; false once it is finished and freed. Sets more
  // when it stopped at its per-pass share with work left.
  bool Service(Chan& c, bool& more);
  void Finish(Chan& c, base::Error err);

  ssh_session session_;
  int fd_;
  int lib_fd_;
  int wake_fd_ = -1;
  std::chrono::milliseconds keepalive_;
  int max_missed_;
  std::thread thread_;
  ssh_counter_struct scount_{};
  ssh_counter_struct rcount_{};

  mutable std::mutex mu_;  // guards pending_, close_requested_, ended_, end_err_, the pings
  std::condition_variable ping_cv_;
  uint64_t pings_requested_ = 0;
  uint64_t pings_answered_ = 0;
  std::vector<std::unique_ptr<Chan>> pending_;
  bool close_requested_ = false;
  bool ended_ = false;
  base::Error end_err_;
  base::Signal done_;

  std::list<std::unique_ptr<Chan>> chans_;  // I/O thread only
  uint64_t ping_sent_ = 0;                   // I/O thread only
  uint64_t ping_done_ = 0;                   // I/O thread only
  uint64_t ping_baseline_ = 0;               // I/O thread only
};

// Ends a channel for both sides. It takes the channel's mutex itself, so callers must not hold it,
// and the caller drops the Chan afterwards.
void Core::Finish(Chan& c, base::Error err) {
  if (c.ch != nullptr) {
    // The callbacks go first, since closing or freeing the channel could otherwise still call into
    // c.
    ssh_remove_channel_callbacks(c.ch, &c.cb);
    if (ssh_is_connected(session_) != 0 && ssh_channel_is_open(c.ch) != 0) ssh_channel_close(c.ch);
    ssh_channel_free(c.ch);
    c.ch = nullptr;
  }
  std::lock_guard lock(c.st->mu);
  if (c.exit_known) {
    c.st->exit = c.exit;
    c.st->exit_known = true;
  }
  // Keeps the first error, which is nearer to the cause than a later one. An empty err marks an
  // orderly end.
  if (err && !c.st->err) c.st->err = err;
  // Data already received stays in the queues: readers drain it first and only then see the end or
  // the error. Unsent output can no longer go anywhere, so it is released.
  c.st->in_eof[0] = c.st->in_eof[1] = true;
  c.st->finished = true;
  c.st->out.Release();
  c.st->cv.notify_all();
}

bool Core::Service(Chan& c, bool& more) {
  ChanState& st = *c.st;
  if (c.phase == Chan::kOpening) {
    // On a non-blocking session the open is started once and then asked about again on later
    // passes, with the same arguments, until the answer is something other than SSH_AGAIN.
    int rc = c.exec ? ssh_channel_open_session(c.ch)
             : !c.unix_path.empty()
                 ? ssh_channel_open_forward_unix(c.ch, c.unix_path.c_str(), "127.0.0.1", 0)
                 : ssh_channel_open_forward(c.ch, c.host.c_str(), c.port, "127.0.0.1", 0);
    // Still waiting for the server; true keeps the channel listed so that the next pass asks
    // again.
    if (rc == SSH_AGAIN) return true;
    if (rc != SSH_OK) {
      Finish(c, base::WithCause("ssh: open " + st.name + ": " + ssh_get_error(session_),
                                ErrChannelOpen()));
      return false;
    }
    c.phase = c.exec ? Chan::kExecRequest : Chan::kOpen;
  }
  if (c.phase == Chan::kExecRequest) {
    int rc = ssh_channel_request_exec(c.ch, c.command.c_str());
    if (rc == SSH_AGAIN) return true;
    if (rc != SSH_OK) {
      Finish(c, base::WithCause("ssh: exec: " + std::string(ssh_get_error(session_)),
                                ErrChannelOpen()));
      return false;
    }
    c.phase = Chan::kOpen;
  }

  std::unique_lock lock(st.mu);
  // The first pass to get this far counts as a change, because OpenChannel is waiting for opened.
  bool changed = !st.opened;
  st.opened = true;
  // A close asked for while the channel was still opening takes effect here, after the server has
  // answered. The check comes before the writes, so output still queued at this point is not sent.
  if (st.close_requested) {
    // Finish locks the same mutex, which is not recursive.
    lock.unlock();
    Finish(c, {});
    return false;
  }

  // Data from the server, as far as the buffers have room.
  for (int s = 0; s < (c.exec ? 2 : 1); s++) {
    size_t moved = 0;
    while (st.in[s].size() < kInCap && moved < kChunk) {
      int avail = ssh_channel_poll(c.ch, s);
      if (avail == SSH_EOF) {
        if (!st.in_eof[s]) {
          st.in_eof[s] = true;
          changed = true;
        }
        break;
      }
      if (avail <= 0) break;
      // Asking for all the free room lets libssh open the channel's window
      // that wide (on its own it keeps it near 1.2 MB); it copies only what
      // has arrived.
      size_t room = kInCap - st.in[s].size();
      // Does not wait (timeout 0). The channel's mutex stays held across the call because a user
      // may be taking bytes from the same queue.
      int n =
          ssh_channel_read_timeout(c.ch, st.in[s].Reserve(room), static_cast<uint32_t>(room), s, 0);
      if (n > 0) {
        st.in[s].Commit(static_cast<size_t>(n));
        moved += static_cast<size_t>(n);
        changed = true;
        continue;
      }
      if (n == SSH_EOF && !st.in_eof[s]) {
        st.in_eof[s] = true;
        changed = true;
      }
      break;
    }
    // A full queue waits for ChannelIO to drain it and call Wake, so it does not ask for another
    // pass. Only a stream that used up its share with room to spare sets more.
    st.throttled[s] = st.in[s].size() >= kInCap;
    if (moved >= kChunk && !st.throttled[s]) more = true;
  }

  // Data to the server, as far as its window allows.
  size_t sent = 0;
  while (!st.out.empty() && sent < kChunk) {
    uint32_t window = ssh_channel_window_size(c.ch);
    // With 3 MiB queued and a 2 MiB window, w is 256 KiB, the smallest of the four; four such
    // writes reach kChunk and leave the rest to the next pass. Staying within the window means
    // libssh need not wait for the server to widen it.
    size_t w = std::min<size_t>({st.out.size(), window, kChunk - sent, 256u << 10});
    // The window is shut. The server's packet that opens it wakes the poll, so nothing is lost by
    // leaving.
    if (w == 0) break;
    int n = ssh_channel_write(c.ch, st.out.data(), static_cast<uint32_t>(w));
    if (n < 0) {
      lock.unlock();
      Finish(c, base::Error::New("ssh: write " + st.name + ": " + ssh_get_error(session_)));
      return false;
    }
    if (n == 0) break;
    st.out.Consume(static_cast<size_t>(n));
    sent += static_cast<size_t>(n);
    changed = true;
  }
  if (sent >= kChunk && !st.out.empty()) more = true;
  // End of input may follow only the last queued byte, so it waits for the queue to empty. If it
  // cannot be sent now, eof_sent stays false and the next pass tries again.
  if (st.out.empty() && st.eof_requested && !c.eof_sent) {
    if (ssh_channel_send_eof(c.ch) == SSH_OK) c.eof_sent = true;
  }
  // The callbacks leave the status in c, without the lock; this is where it becomes visible to
  // users.
  if (c.exit_known && !st.exit_known) {
    st.exit = c.exit;
    st.exit_known = true;
    changed = true;
  }
  if (changed) st.cv.notify_all();

  // The server closed the channel: finish once everything it sent is read.
  bool drained = st.in_eof[0] && (!c.exec || st.in_eof[1]);
  if (ssh_channel_is_closed(c.ch) != 0 &&
      (drained ||
       (ssh_channel_poll(c.ch, 0) <= 0 && (!c.exec || ssh_channel_poll(c.ch, 1) <= 0)))) {
    lock.unlock();
    Finish(c, {});
    return false;
  }
  return true;
}

// One pass polls the socket, takes over new channels and requests, checks the connection, handles
// keep-alives and then serves each channel. Each way out of the loop sets end, which the code
// after it hands to the remaining channels and to waiters.
void Core::Loop() {
  ssh_event ev = ssh_event_new();
  ssh_event_add_session(ev, session_);
  ssh_event_add_fd(ev, wake_fd_, POLLIN, &Core::OnWake, this);

  using SteadyClock = std::chrono::steady_clock;
  auto next_check = SteadyClock::now() + keepalive_;
  uint64_t last_in = rcount_.in_packets;
  int missed = 0;
  base::Error end;

  bool more = false;  // a channel has work left from the last pass: do not sleep
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_check - SteadyClock::now());
    // duration_cast cuts off fractions, so one is added: with 0.6 ms left the count is 0, and a
    // timeout of 0 would spin until the check is due. An overdue check gives a negative count,
    // clamped to 0. The sleep is limited to one second.
    int timeout = more ? 0 : static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1000));
    more = false;
    // libssh reads the socket in small pieces, one per poll: take what is
    // already waiting in a few more rounds before the channels are served.
    if (ssh_event_dopoll(ev, timeout) == SSH_OK) {
      for (int i = 0; i < kPollBatch && ssh_event_dopoll(ev, 0) == SSH_OK; i++) {
      }
    }

    std::vector<std::unique_ptr<Chan>> fresh;
    bool closing;
    {
      std::lock_guard lock(mu_);
      fresh.swap(pending_);
      closing = close_requested_;
    }
    // Runs even when closing is set: the new channels were already taken out of pending_ and must
    // be in chans_ for the code after the loop to finish them.
    for (auto& c : fresh) {
      c->ch = ssh_channel_new(session_);
      if (c->ch == nullptr) {
        Finish(*c, base::Error::New("ssh: cannot create a channel"));
        continue;
      }
      ssh_callbacks_init(&c->cb);
      // The Chan lives on the heap, so this pointer stays good when its unique_ptr moves into
      // chans_.
      c->cb.userdata = c.get();
      c->cb.channel_exit_status_function = &Core::OnExitStatus;
      c->cb.channel_exit_signal_function = &Core::OnExitSignal;
      ssh_set_channel_callbacks(c->ch, &c->cb);
      chans_.push_back(std::move(c));
    }
    if (closing) {
      end = ErrConnectionClosed();
      break;
    }
    if (ssh_is_connected(session_) == 0 ||
        (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
      end = base::WithCause("ssh: connection lost: " + std::string(ssh_get_error(session_)),
                            ErrConnectionClosed());
      break;
    }
    // Keep-alive requests that want their answer: sent, then answered by
    // the next packet from the server (the reply, or anything later).
    {
      uint64_t requested;
      {
        std::lock_guard lock(mu_);
        requested = pings_requested_;
      }
      if (requested > ping_sent_) {
        ssh_send_keepalive(session_);
        if (ssh_send_keepalive(session_) == SSH_ERROR) {
          end = base::WithCause("ssh: keep-alive: " + std::string(ssh_get_error(session_)), ErrConnectionClosed());
          break;
        }
        // Covers all requests up to this number. The packet count is noted after sending, so
        // packets counted earlier do not pass for an answer: with a baseline of 100, the 101st
        // packet completes the ping.
        ping_sent_ = requested;
        ping_baseline_ = rcount_.in_packets;
      }
      if (ping_sent_ > ping_done_ && rcount_.in_packets > ping_baseline_) {
        ping_done_ = ping_sent_;
        std::lock_guard lock(mu_);
        pings_answered_ = ping_done_;
        ping_cv_.notify_all();
      }
    }
    for (auto it = chans_.begin(); it != chans_.end();) {
      if (Service(**it, more)) {
        ++it;
      } else {
        it = chans_.erase(it);
      }
    }
    if (SteadyClock::now() >= next_check) {
      // Any packet since the last check counts as a sign of life, not just a keep-alive reply.
      // With max_missed_ at 3, the third silent check in a row ends the connection.
      if (rcount_.in_packets != last_in) {
        missed = 0;
      } else if (++missed >= max_missed_) {
        end = ErrKeepaliveTimeout();
        break;
      }
      last_in = rcount_.in_packets;
      // libssh keeps one global request outstanding: the first call collects
      // the answer to the previous one, the second sends a new request (or,
      // while one is still unanswered, does nothing).
      ssh_send_keepalive(session_);
      ssh_send_keepalive(session_);
      next_check = SteadyClock::now() + keepalive_;
    }
  }

  {
    // From here on Add and RequestPing fail with end. Channels queued since the last pass join the
    // others in the same step, so that they are finished below.
    std::lock_guard lock(mu_);
    ended_ = true;
    end_err_ = end;
    ping_cv_.notify_all();
    for (auto& c : pending_) chans_.push_back(std::move(c));
    pending_.clear();
  }
  for (auto& c : chans_) {
    // The session's end frees the channels, so Finish gets a null one and only updates the shared
    // state. The callbacks are still removed, because the Chan that holds them is about to go.
    if (c->ch != nullptr) ssh_remove_channel_callbacks(c->ch, &c->cb);
    c->ch = nullptr;  // freed with the session
    Finish(*c, end);
  }
  chans_.clear();
  ssh_event_remove_session(ev, session_);
  ssh_event_remove_fd(ev, wake_fd_);
  ssh_event_free(ev);
  if (ssh_is_connected(session_) != 0) ssh_disconnect(session_);
  ::shutdown(fd_, SHUT_RDWR);
  // Comes last: whoever waits for done() finds end_err_ set and the channels finished.
  done_.notify();
}

}  // namespace detail

namespace {

using detail::ChanState;
using detail::Core;

// Waits on st.cv (lock held) until pred holds, the deadline passes (false) or
// ctx ends (false).
template <class Pred>
bool WaitState(ChanState& st, std::unique_lock<std::mutex>& lock, base::Clock::time_point deadline,
               const base::Context* ctx, Pred pred) {
  // The condition is tested before ctx and the deadline, so a result that is already there is
  // delivered even when time has run out. Looping also takes care of spurious wake-ups.
  while (!pred()) {
    if (ctx != nullptr && ctx->done()) return false;
    if (deadline != base::Clock::time_point{}) {
      if (base::Clock::now() >= deadline) return false;
      st.cv.wait_until(lock, deadline);
    } else {
      st.cv.wait(lock);
    }
  }
  return true;
}

// Wakes st's waiters when ctx ends (registered before the lock is taken).
class CtxWaker {
 public:
  // The callback holds its own reference to st, and locks st->mu so that the notification cannot
  // slip in between a waiter's test and its sleep. Declare the waker before the lock, so that the
  // lock is released before stop_ runs.
  CtxWaker(const base::Context& ctx, std::shared_ptr<ChanState> st) {
    stop_ = base::AfterFunc(ctx, [st] {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
  }
  ~CtxWaker() { stop_(); }

 private:
  std::function<bool()> stop_;
};

base::Error Timeout(const ChanState& st, const char* op) {
  return base::NetErr(op, "ssh " + st.name, web::ErrIOTimeout(), true);
}

// The reading and writing common to both channel kinds.
class ChannelIO {
 public:
  ChannelIO(std::shared_ptr<Core> core, std::shared_ptr<ChanState> st)
      : core_(std::move(core)), st_(std::move(st)) {}
  ~ChannelIO() { Close(); }

  // Returns what is there, up to n bytes, and waits only when the queue is empty; 0 means the end
  // of the stream. A local close comes first, then buffered data, then the end or the connection's
  // error, and a timeout only if none of these applies.
  base::Result<size_t> Read(int stream, char* buf, size_t n) {
    ChanState& st = *st_;
    std::unique_lock lock(st.mu);
    bool ready = WaitState(st, lock, st.read_deadline, nullptr, [&] {
      return !st.in[stream].empty() || st.in_eof[stream] || st.close_requested || st.err;
    });
    if (st.close_requested) return base::Fail(base::ErrClosed());
    if (!st.in[stream].empty()) {
      size_t got = st.in[stream].Take(buf, n);
      // The loop is woken once the queue falls below half, 4 of 8 MiB, rather than after each
      // small read. Without the wake it could sleep for up to a second before it refills the
      // queue.
      bool wake = st.throttled[stream] && st.in[stream].size() < detail::kInCap / 2;
      if (wake) st.throttled[stream] = false;
      lock.unlock();
      if (wake) core_->Wake();
      return got;
    }
    if (st.in_eof[stream] && !st.err) return size_t{0};
    if (st.err) return base::Fail(st.err);
    (void)ready;
    return base::Fail(Timeout(st, "read"));
  }

  // Queues all of data, in pieces if need be, and returns its full size; success means queued, not
  // yet sent. If it fails part-way, the pieces queued earlier may still go out.
  base::Result<size_t> Write(std::string_view data) {
    ChanState& st = *st_;
    size_t done = 0;
    while (done < data.size()) {
      std::unique_lock lock(st.mu);
      WaitState(st, lock, st.write_deadline, nullptr, [&] {
        return st.out.size() < detail::kOutCap || st.close_requested || st.err || st.finished;
      });
      if (st.close_requested) return base::Fail(base::ErrClosed());
      if (st.err) return base::Fail(st.err);
      if (st.finished || st.eof_requested) {
        return base::Fail(base::Error::New("ssh: write " + st.name + ": channel closed"));
      }
      if (st.out.size() >= detail::kOutCap) return base::Fail(Timeout(st, "write"));
      // With 3 MiB queued and 2 MiB to write, 1 MiB fits under the cap now and the rest follows
      // once the loop has sent some.
      size_t take = std::min(data.size() - done, detail::kOutCap - st.out.size());
      st.out.Append(data.substr(done, take));
      done += take;
      lock.unlock();
      core_->Wake();
    }
    return done;
  }

  // Safe to repeat: only the first call does anything. It does not wait for the I/O thread, which
  // closes the channel on a later pass; blocked readers and writers return at once with ErrClosed.
  void Close() {
    {
      std::lock_guard lock(st_->mu);
      if (st_->close_requested) return;
      st_->close_requested = true;
      st_->cv.notify_all();
    }
    core_->Wake();
  }

  // Only marks the end. Service sends it after the bytes already queued, and later writes are
  // refused, while reading goes on as before.
  base::Error CloseWrite() {
    {
      std::lock_guard lock(st_->mu);
      if (st_->close_requested) return base::ErrClosed();
      st_->eof_requested = true;
    }
    core_->Wake();
    return {};
  }

  void SetDeadline(bool read, base::Clock::time_point t) {
    std::lock_guard lock(st_->mu);
    (read ? st_->read_deadline : st_->write_deadline) = t;
    st_->cv.notify_all();
  }

  ChanState& st() { return *st_; }
  const std::shared_ptr<ChanState>& shared_st() { return st_; }
  void WakeCore() { core_->Wake(); }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<ChanState> st_;
};

class ChannelConn : public web::Conn {
 public:
  ChannelConn(std::shared_ptr<Core> core, std::shared_ptr<ChanState> st, std::string remote)
      : io_(std::move(core), std::move(st)), remote_(std::move(remote)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return io_.Read(0, buf, n); }
  base::Result<size_t> Write(std::string_view data) override { return io_.Write(data); }
  base::Error Close() override {
    io_.Close();
    return {};
  }
  base::Error CloseWrite() override { return io_.CloseWrite(); }
  base::Error SetReadDeadline(base::Clock::time_point t) override {
    io_.SetDeadline(true, t);
    return {};
  }
  base::Error SetWriteDeadline(base::Clock::time_point t) override {
    io_.SetDeadline(false, t);
    return {};
  }
  // The casts are there because st() is not const and the mutex has to be locked; the queue is
  // only read.
  size_t Buffered() const override {
    std::lock_guard lock(const_cast<ChannelIO&>(io_).st().mu);
    return const_cast<ChannelIO&>(io_).st().in[0].size();
  }
  std::string RemoteAddr() const override { return remote_; }

 private:
  ChannelIO io_;
  std::string remote_;
};

class ExecProcess : public Process {
 public:
  ExecProcess(std::shared_ptr<Core> core, std::shared_ptr<ChanState> st)
      : io_(std::move(core), std::move(st)) {}
  base::Result<size_t> WriteStdin(std::string_view data) override { return io_.Write(data); }
  base::Error CloseStdin() override { return io_.CloseWrite(); }
  base::Result<size_t> ReadStdout(char* buf, size_t n) override { return io_.Read(0, buf, n); }
  base::Result<size_t> ReadStderr(char* buf, size_t n) override { return io_.Read(1, buf, n); }
  void Close() override { io_.Close(); }

  // Collects both streams to their end, then the exit status. Output past limit is still read and
  // thrown away, since a full queue would stall the remote command and it might never exit.
  base::Result<Output> Capture(const base::Context& ctx, size_t limit) override {
    ChanState& st = io_.st();
    CtxWaker waker(ctx, io_.shared_st());
    Output out;
    std::string* dst[2] = {&out.out, &out.err};
    bool* trunc[2] = {&out.out_truncated, &out.err_truncated};
    std::unique_lock lock(st.mu);
    for (;;) {
      bool ok = WaitState(st, lock, {}, &ctx, [&] {
        return !st.in[0].empty() || !st.in[1].empty() || (st.in_eof[0] && st.in_eof[1]) ||
               st.close_requested || st.err;
      });
      if (!ok) return base::Fail(ctx.cause());
      if (st.close_requested) return base::Fail(base::ErrClosed());
      bool wake = false;
      for (int s = 0; s < 2; s++) {
        size_t n = st.in[s].size();
        // The inner min keeps the subtraction from going below zero. With limit 10, 8 bytes kept
        // and 5 new ones, 2 are added and the stream is marked truncated.
        size_t keep = std::min(n, limit - std::min(limit, dst[s]->size()));
        dst[s]->append(st.in[s].data(), keep);
        if (keep < n) *trunc[s] = true;
        st.in[s].Consume(n);
        // The queue was just emptied, so the half-full test of ChannelIO::Read is not needed.
        if (st.throttled[s]) {
          st.throttled[s] = false;
          wake = true;
        }
      }
      if (wake) {
        lock.unlock();
        io_.WakeCore();
        lock.lock();
      }
      // Tested before err on purpose: a connection that ends also sets both end marks, and Wait
      // then prefers a known exit status to the error.
      if (st.in[0].empty() && st.in[1].empty() && st.in_eof[0] && st.in_eof[1]) break;
      if (st.err) return base::Fail(st.err);
    }
    // Wait takes the same mutex.
    lock.unlock();
    auto status = Wait(ctx);
    if (!status) return base::Fail(status.error());
    out.status = *status;
    return out;
  }

  // Waits for the channel to finish, not merely for the status. Unread output beyond the queue's
  // size keeps a channel from finishing, so a command that prints a lot must be read as it runs,
  // as Capture does.
  base::Result<ExitStatus> Wait(const base::Context& ctx) override {
    ChanState& st = io_.st();
    CtxWaker waker(ctx, io_.shared_st());
    std::unique_lock lock(st.mu);
    bool ok = WaitState(st, lock, {}, &ctx, [&] { return st.finished || st.close_requested; });
    if (!ok) return base::Fail(ctx.cause());
    // A status that arrived counts even if the connection failed or the process was closed
    // afterwards.
    if (st.exit_known) return st.exit;
    if (st.err) return base::Fail(st.err);
    if (st.close_requested) return base::Fail(base::ErrClosed());
    return st.exit;
  }

 private:
  ChannelIO io_;
};

}  // namespace

// ---- Handshake ---------------------------------------------------------------

namespace {

// Builds the comma-separated list libssh takes for algorithm names.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// In order of preference: SSH picks the first of the client's ciphers that the server offers too.
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,"
    "aes128-ctr,aes192-ctr,aes256-ctr";

}  // namespace

// Takes over fd in all cases: a failure closes it, directly or along with the Core. It blocks the
// calling thread, limited by the context and the deadline.
base::Result<std::unique_ptr<Client>> Client::Handshake(int fd, ClientConfig config) {
  base::Context ctx = config.context;
  base::CancelFunc cancel_deadline = [] {};
  if (config.deadline != base::Clock::time_point{}) {
    auto [c, cancel] = base::WithDeadline(ctx, config.deadline);
    ctx = c;
    cancel_deadline = cancel;
  }
  base::ScopeExit cleanup(cancel_deadline);

  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // libssh gets its own descriptor for the same socket. It may close that one at will, while fd
  // stays valid for ShutdownSocket, and a shutdown through fd ends the duplicate's traffic as
  // well.
  int lib_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ssh_session s = lib_fd >= 0 ? ssh_new() : nullptr;
  if (s == nullptr) {
    if (lib_fd >= 0) ::close(lib_fd);
    ::close(fd);
    return base::Fail(base::Error::New("ssh: cannot create a session"));
  }
  // The Core owns the session and both descriptors from here, also when the
  // handshake fails; its thread starts only on success.
  auto core = std::make_shared<Core>(s, fd, lib_fd, config.keepalive_interval,
                                     std::max(1, config.keepalive_max_missed));

  // Ending the context shuts the socket down, which ends any blocking libssh
  // call at once (the callback keeps the Core, and so the descriptor, alive).
  // Agents are shut down too: libssh waits on them without a time limit
  // while they sign.
  std::vector<std::shared_ptr<Agent>> agents;
  for (const AuthMethod& m : config.auth) {
    if (m.agent) agents.push_back(m.agent);
  }
  auto stop = base::AfterFunc(ctx, [core, agents] {
    core->ShutdownSocket();
    for (const auto& a : agents) a->Close();
  });
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Client>> {
    stop();
    // Once ctx has ended, the libssh error is usually just the effect of the socket being shut
    // down, so the reason ctx ended is reported in its place.
    if (ctx.done()) {
      err = base::WithCause("ssh: handshake with " + config.address + ": " + ctx.err().message(),
                            ctx.cause());
    }
    return base::Fail(err);
  };

  // Certificate host-key types are read over a second connection; the
  // session itself negotiates the certified key's own algorithms.
  std::vector<std::string> cert_algs, plain_algs;
  for (const auto& a : config.host_key_algorithms) {
    (a.ends_with("-cert-v01@openssh.com") ? cert_algs : plain_algs).push_back(a);
  }
  std::optional<Certificate> probed;
  std::vector<std::string> session_algs = plain_algs;
  if (!cert_algs.empty()) {
    if (!config.dial_again) {
      return fail(base::WithCause("ssh: certificate host-key types need a second connection",
                                  ErrHandshake()));
    }
    auto pfd = config.dial_again(ctx);
    if (!pfd) return fail(base::WithCause("ssh: " + pfd.error().message(), ErrHandshake()));
    auto cert_blob = ProbeHostCertificate(*pfd, cert_algs, ctx);
    if (cert_blob) {
      auto cert = ParseCertificate(*cert_blob);
      if (!cert) {
        return fail(
            base::WithCause("ssh: host certificate: " + cert.error().message(), ErrHandshake()));
      }
      probed = std::move(*cert);
      std::string key_type = KeyTypeOf(probed->key);
      // An RSA key is of type ssh-rsa, but its signatures are negotiated under the SHA-2 names;
      // for other types the key's name serves as the algorithm too.
      std::vector<std::string> own = key_type == "ssh-rsa"
                                         ? std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256"}
                                         : std::vector<std::string>{key_type};
      session_algs = own;
      // The certified key's algorithms come first so that the server shows that same key here.
      // With an ed25519 certificate and plain types rsa-sha2-512 and ssh-ed25519, the list becomes
      // ssh-ed25519, rsa-sha2-512.
      for (const auto& a : plain_algs) {
        if (std::find(own.begin(), own.end(), a) == own.end()) session_algs.push_back(a);
      }
    } else if (!base::Is(cert_blob.error(), ErrNoHostCertificate()) || plain_algs.empty()) {
      // Only a host without a certificate may fall back to plain keys, and only if the caller
      // listed some. Other probe failures end the handshake.
      return fail(base::WithCause(
          "ssh: handshake with " + config.address + ": " + cert_blob.error().message(),
          ErrHandshake()));
    }
  }

  bool no = false;
  int verbosity = SSH_LOG_NOLOG;
  // With a descriptor set, libssh uses this socket and does not dial. Configuration files are
  // switched off so that a user's or the system's ssh_config cannot change the options set here.
  ssh_options_set(s, SSH_OPTIONS_FD, &lib_fd);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_HOST,
                  config.address.empty() ? "ssh-peer" : config.address.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, config.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION, "no");
  // An empty list leaves libssh's own choice of host key algorithms in place.
  if (!session_algs.empty()) {
    if (ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, Join(session_algs).c_str()) != 0) {
      return fail(base::WithCause(
          "ssh: host key algorithms refused: " + std::string(ssh_get_error(s)), ErrHandshake()));
    }
  }
  if (ctx.done()) return fail(ErrHandshake());

  if (ssh_connect(s) != SSH_OK) {
    return fail(base::WithCause("ssh: handshake with " + config.address + ": " + ssh_get_error(s),
                                ErrHandshake()));
  }

  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK) {
    return fail(base::WithCause("ssh: no host key", ErrHandshake()));
  }
  std::string blob = KeyBlob(server_key);
  ssh_key_free(server_key);
  if (blob.empty()) return fail(base::WithCause("ssh: unreadable host key", ErrHandshake()));
  // The certificate came over another connection, so it counts only if this session's key exchange
  // was made with the very key it certifies. Otherwise the callback sees the plain key, without a
  // certificate.
  HostKeyInfo host_key = DescribeHostKey(probed && probed->key == blob ? probed->blob : blob);
  // A missing callback refuses the host rather than accepting any key.
  if (!config.host_key_callback) {
    return fail(base::WithCause("ssh: no host key check configured", ErrHandshake()));
  }
  // Must stay ahead of authentication, so that no password or user name goes to a host that was
  // not accepted. The callback's error is returned as it is, for the caller to test.
  if (base::Error err = config.host_key_callback(host_key)) {
    stop();
    ssh_disconnect(s);
    return base::Fail(err);
  }

  bool authed = false;
  std::string last;
  // Methods are tried in the caller's order until one succeeds. A partial success moves on too, so
  // a server that wants a key and then a password can be satisfied by listing both.
  for (const AuthMethod& m : config.auth) {
    if (ctx.done()) break;
    int ar = SSH_AUTH_DENIED;
    if (m.key) {
      ar = ssh_userauth_publickey(s, nullptr, static_cast<ssh_key>(m.key->native()));
    } else if (m.password) {
      ar = ssh_userauth_password(s, nullptr, m.password->c_str());
    } else if (m.agent) {
      // libssh keeps the descriptor it is given, so it gets a duplicate and the Agent keeps its
      // own. If libssh does not take it, the duplicate is closed here.
      int afd = ::fcntl(m.agent->fd(), F_DUPFD_CLOEXEC, 0);
      if (afd >= 0 && ssh_set_agent_socket(s, afd) == SSH_OK) {
        ar = ssh_userauth_agent(s, nullptr);
      } else if (afd >= 0) {
        ::close(afd);
      }
    }
    if (ar == SSH_AUTH_SUCCESS) {
      authed = true;
      break;
    }
    last = ssh_get_error(s);
    // A refusal leaves the connection usable for the next method; a lost connection does not.
    if (ar == SSH_AUTH_ERROR && ssh_is_connected(s) == 0) break;
  }
  if (!authed) {
    return fail(base::WithCause(
        "ssh: authentication as " + config.user + " failed" + (last.empty() ? "" : ": " + last),
        ErrAuthFailed()));
  }
  // From here on the context no longer governs the connection, which outlives the handshake. If
  // ctx ended before this point the socket may already be shut down, hence the test that follows.
  stop();
  if (ctx.done()) return fail(ErrHandshake());
  core->Start();
  std::unique_ptr<Client> client(new Client(core));
  client->host_key_ = std::move(host_key);
  return client;
}

// Waits for the I/O thread. Channels may outlive the client: they hold the Core and from then on
// report the connection's end.
Client::~Client() { core_->Join(); }

// Returns at once; the end shows through done() and Wait().
void Client::Close() { core_->RequestClose(); }

const base::Signal& Client::done() const { return core_->done(); }

base::Error Client::Wait() const {
  core_->done().wait();
  return core_->end_err();
}

namespace {

// Queues the channel and waits until the loop reports it open or finished. Returns the shared
// state, which the caller wraps in a connection or a process.
template <class T>
base::Result<std::shared_ptr<ChanState>> OpenChannel(const std::shared_ptr<Core>& core,
                                                     const base::Context& ctx, bool exec,
                                                     const std::string& host, int port,
                                                     const std::string& command, std::string name,
                                                     std::string unix_path = {}) {
  auto st = std::make_shared<ChanState>();
  // Set before Add, because the I/O thread reads the name without taking the lock.
  st->name = std::move(name);
  if (base::Error err = core->Add(st, exec, host, port, command, std::move(unix_path))) return base::Fail(err);
  CtxWaker waker(ctx, st);
  std::unique_lock lock(st->mu);
  bool ok = WaitState(*st, lock, {}, &ctx, [&] { return st->opened || st->finished; });
  if (!ok) {
    // The loop still holds the state and will close the channel; nobody waits for that here.
    st->close_requested = true;
    lock.unlock();
    core->Wake();
    return base::Fail(ctx.cause());
  }
  // Tests opened, not finished: a short command may have ended already, and its output and status
  // are still to be read.
  if (!st->opened) return base::Fail(st->err ? st->err : ErrChannelOpen());
  return st;
}

}  // namespace

base::Result<std::unique_ptr<web::Conn>> Client::OpenDirectTCPIP(const base::Context& ctx,
                                                                 const std::string& host,
                                                                 int port) {
  // The brackets keep an IPv6 address apart from the port: ::1 and 22 give [::1]:22. The server is
  // sent the host without them.
  std::string addr =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  auto st = OpenChannel<web::Conn>(core_, ctx, false, host, port, "", "direct-tcpip " + addr);
  if (!st) return base::Fail(st.error());
  return std::unique_ptr<web::Conn>(new ChannelConn(core_, *st, addr));
}

base::Result<std::unique_ptr<web::Conn>> Client::OpenDirectStreamlocal(const base::Context& ctx,
                                                                       const std::string& path) {
  // A path that is set makes Service open a stream-local channel; host and port are not used then.
  // The path also serves as the remote address.
  auto st = OpenChannel<web::Conn>(core_, ctx, false, "", 0, "", "direct-streamlocal " + path, path);
  if (!st) return base::Fail(st.error());
  return std::unique_ptr<web::Conn>(new ChannelConn(core_, *st, path));
}

// Returns once the server has shown itself alive after this request, or with the reason why the
// connection or ctx ended first.
base::Error Client::KeepAlive(const base::Context& ctx) {
  auto n = core_->RequestPing();
  if (!n) return n.error();
  return core_->WaitPing(*n, ctx);
}

// Returns when the server has accepted the command, not when it has finished. ctx covers the
// opening only; Wait and Capture take their own.
base::Result<std::unique_ptr<Process>> Client::Exec(const base::Context& ctx,
                                                    const std::string& command) {
  auto st = OpenChannel<Process>(core_, ctx, true, "", 0, command, "exec");
  if (!st) return base::Fail(st.error());
  return std::unique_ptr<Process>(new ExecProcess(core_, *st));
}

}  // namespace tolv::ssh
