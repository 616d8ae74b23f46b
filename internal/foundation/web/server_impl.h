// The HTTP server's private state: the connection record, its read buffer
// and Server::Impl, shared by the server's sources (server*.cpp) and by no
// one else. It brings Asio and Beast with it: include it only there.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/web/conn.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/worker_pool.h"

namespace tolv::web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

// Response bytes kept back before the head goes out: a reply that fits is
// sent with a Content-Length, a longer one is chunked.
constexpr size_t kBufferSize = 4096;
// How much of an unread request body is skipped after the handler to keep
// the connection; past that the connection is closed instead.
constexpr size_t kMaxDrain = 256 * 1024;
// How long a closing connection keeps reading so that the client sees the
// reply instead of a reset, and how much it reads at most meanwhile.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kMaxLinger = 1 << 20;
// The longest chunk-size line of a chunked body, extensions included.
constexpr size_t kMaxChunkLine = 4096;
// The first read of a request head; the buffer grows as the head does.
constexpr size_t kHeadRead = 4096;
// Reads of body framing into the connection buffer.
constexpr size_t kBodyRead = 16384;
// How long a connection whose reply went out stays with the pooled threads
// (in the hot set, below) waiting for its next request before it is handed
// to the event loop. Clients that send their next request at once (most
// keep-alive clients) are served again without the event loop; idle ones
// leave almost at once.
constexpr auto kNextRequestGrace = std::chrono::milliseconds(20);
// How often the event loop looks at the hot set while it holds connections:
// when no pooled thread has taken one in a whole period and none watches
// the set (every thread is busy with a long request), it starts a thread.
constexpr auto kHotWatchPeriod = std::chrono::milliseconds(2);
// The most readiness events taken from the hot set at once.
constexpr int kHotBatch = 64;
// How much of a request body has to be here before the request takes a
// thread: a body (or the part of it up to this size) that has not arrived
// yet is waited for on the event loop, so connections whose bodies stall
// hold no thread. A handler sees a body stream in only past this size.
// Requests that ask to be told to go on (Expect: 100-continue) are not held
// back.
constexpr size_t kBodyPrefetch = kRequestBodyPrefetch;
// Descriptors kept free of connections for the rest of the service (files,
// child processes, the event loop): near the limit the oldest idle
// connections are closed to make room for new ones, so that a flood of
// connections can neither starve fresh requests nor the service itself.
constexpr size_t kMinSpareDescriptors = 64;
// The most connections taken from the listen queue in one go before they
// are handed to the event loop together.
constexpr size_t kAcceptBatch = 64;
// How many idle connections an accept that ran out of descriptors closes
// before it tries again.
constexpr size_t kReclaimBatch = 64;
// The event loop's housekeeping period (thread reaping, memory return). The
// timer runs only while there is housekeeping ahead; see OnTick.
constexpr auto kTick = std::chrono::seconds(1);
// Thread-start failures are logged at most this often.
constexpr auto kThreadFailureLogEvery = std::chrono::minutes(1);

// The bytes read from a connection and not consumed yet: a request head in
// the making, then the start of its body or the next request.
class InBuf {
 public:
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  const char* data() const { return buf_.get() + begin_; }
  std::string_view view() const { return {data(), size()}; }

  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Makes room for at least n more bytes and returns where they go; room()
  // tells how many fit.
  char* prepare(size_t n) {
    if (cap_ - end_ < n && begin_ > 0) {
      std::memmove(buf_.get(), data(), size());
      end_ -= begin_;
      begin_ = 0;
    }
    if (cap_ - end_ < n) {
      size_t cap = std::max(cap_ * 2, end_ + n);
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    return buf_.get() + end_;
  }
  size_t room() const { return cap_ - end_; }
  void commit(size_t n) { end_ += n; }
  // An idle connection keeps no buffer.
  void release_if_empty() {
    if (!empty()) return;
    buf_.reset();
    cap_ = begin_ = end_ = 0;
  }
  std::string take() {
    std::string out(view());
    begin_ = end_ = 0;
    return out;
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The value of a hexadecimal digit, or -1.

// The reply the server sends by itself when it cannot hand a request to the
// handler; the connection closes after it.
std::string RawErrorReply(std::string_view status, std::string_view detail);

// What a request head that failed to parse is answered with.
struct HeadRefusal {
  std::string_view status;
  std::string_view detail;
};

// kIdle: waiting for a request head; kActive: a request in progress;
// kClosing: closed by Shutdown while idle; kHijacked: a handler took it over.
enum class Phase { kIdle, kActive, kClosing, kHijacked };

// What becomes of a connection once a request is over.
enum class After {
  kNext,      // keep it for the next request
  kClose,     // close it now
  kLinger,    // stop writing, read what the client still sends, then close
  kHijacked,  // a handler took it over
  kAwaitBody,  // the next request's body is not here yet: wait on the event loop
  kHot,       // waiting for its next request in the hot set
};

// One accepted connection. While it waits for a request head it belongs to
// the event loop; once a head is complete, to one pooled thread, until the
// connection goes idle again.
struct ServerConn {
  uint64_t id = 0;
  std::shared_ptr<Socket> socket;
  InBuf in;
  // The head being read; emplaced at its first byte.
  std::optional<http::request_parser<http::empty_body>> parser;
  // Waiting for the first byte of a kept-alive request (the idle limit
  // applies) rather than for the rest of a head (the head limit applies).
  bool waiting_idle = false;
  base::Clock::time_point idle_deadline{};  // zero: none
  base::Clock::time_point head_deadline{};  // zero: none
  // The head is complete and its body is being waited for (kBodyPrefetch);
  // the stall limit applies, counted from the last byte that came.
  bool awaiting_body = false;
  base::Clock::time_point body_deadline{};  // zero: none
  // The stall limit passed while the body was waited for: the request goes
  // to its handler, whose reads then fail with a time-out.
  bool body_timed_out = false;
  // Closing: the reply went out, reading what the client still sends.
  bool lingering = false;
  base::Clock::time_point linger_deadline{};
  size_t lingered = 0;

  // Changed without Server::Impl::mu on the request path; Shutdown claims
  // idle connections with a compare-and-swap, so a connection either starts
  // its request or is closed, never both.
  std::atomic<Phase> phase{Phase::kIdle};
  // Closed to make room near the connection limit; guarded by
  // Server::Impl::mu.
  bool reclaimed = false;

  // The parent of the connection's request contexts: requests register with
  // it instead of with the server's context, which every connection shares.
  // Made at the first request; ended with the connection.
  base::Context ctx;
  base::CancelFunc ctx_cancel;

  // Registered with the hot set's epoll (armed or not); set and read by the
  // thread that owns the connection, handed on through Server::Impl::hot_mu.
  bool hot_registered = false;

  // Event loop side, used on its thread only.
  std::unique_ptr<net::posix::stream_descriptor> desc;
  std::unique_ptr<net::system_timer> timer;
  uint64_t park_gen = 0;  // bumped at every park and unpark; stale callbacks see a change

  // The disconnect watch: the cancel function of the request in progress.
  std::mutex watch_mu;  // guards cancel; taken after Server::Impl::mu, never before
  base::CancelFunc cancel;
  std::atomic<bool> watch_fired{false};

  ~ServerConn() {
    // The descriptor belongs to the Socket; the event loop only borrowed it.
    if (desc) (void)desc->release();
    if (ctx_cancel) ctx_cancel();
  }

  base::Clock::time_point deadline() const {
    if (lingering) return linger_deadline;
    if (awaiting_body) return body_deadline;
    return waiting_idle ? idle_deadline : head_deadline;
  }
};

enum class HeadStatus { kComplete, kWait, kClosed, kBad };

// Whether a request whose head is complete has enough of its body.
enum class BodyFill { kReady, kWait, kClosed };

struct HeadResult {
  HeadStatus status;
  HeadRefusal refusal{};
};

struct Server::Impl {
  ServerOptions opts;
  std::unique_ptr<Listener> listener;
  base::Context ctx;  // ends when the server stops
  base::CancelFunc cancel;

  std::mutex mu;                    // guards everything below; never held while writing to a socket
  std::condition_variable changed;  // a connection went away or changed phase
  std::map<uint64_t, std::shared_ptr<ServerConn>> conns;
  std::vector<std::function<void()>> on_shutdown;
  uint64_t next_id = 0;
  bool serving = false;
  bool shutting_down = false;
  bool closed = false;
  std::thread serve_thread;

  // Lock-free copies of the flags for the request path.
  std::atomic<bool> shutting_down_flag{false};
  std::atomic<bool> closed_flag{false};

  // Connections the server may hold at once: the open-file limit less the
  // spare descriptors; 0 for no limit.
  size_t max_conns = 0;
  // Connections ReclaimIdle closed that are not forgotten yet.
  size_t reclaimed_pending = 0;

  // Connections a pooled thread is serving now.
  std::atomic<int64_t> active{0};
  std::atomic<int64_t> last_thread_failure_log{0};  // steady nanoseconds; 0 = never

  // The event loop: waits for request heads, idle connections, lingering
  // closes and client disconnects. One thread.
  net::io_context io{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread io_thread;
  net::system_timer tick{io};
  bool tick_armed = false;         // event loop thread only
  bool loaded_since_trim = false;  // event loop thread only
  int idle_ticks = 0;              // event loop thread only

  // Connections whose peer went away, reported by epoll (EPOLLRDHUP,
  // one-shot per arming); the event loop reads it.
  int watch_fd = -1;
  std::unique_ptr<net::posix::stream_descriptor> watch_desc;

  std::unique_ptr<WorkerPool> pool;

  // The hot set: connections whose reply went out and whose next request is
  // awaited for a moment (kNextRequestGrace) by the pooled threads rather
  // than by the event loop. It is one epoll set for all of them (each
  // connection one-shot, keyed by its id), so that a thread that finished a
  // request takes whichever connection is ready next, several at a time,
  // without sleeping while there is work: under load a few threads serve
  // many connections with no wake-up per request. A thread that finds
  // nothing ready blocks on the set only when no other thread does; the
  // others go back to the pool. Connections still waiting at the end of
  // their grace go to the event loop.
  int hot_fd = -1;
  struct HotEntry {
    std::shared_ptr<ServerConn> conn;
    uint64_t seq = 0;
  };
  struct HotExpiry {
    base::Clock::time_point at;
    uint64_t id = 0;
    uint64_t seq = 0;
  };
  std::mutex hot_mu;  // guards the hot_ fields below; taken alone, or after nothing but c->watch_mu never
  std::unordered_map<uint64_t, HotEntry> hot;       // waiting connections, by id
  std::deque<HotExpiry> hot_expiry;                 // grace ends, in order (stale ones skipped)
  std::deque<std::shared_ptr<ServerConn>> hot_ready;  // taken from the set, not yet served
  uint64_t hot_seq = 0;
  bool hot_polling = false;  // a thread blocks on the set
  size_t hot_runners = 0;    // threads serving connections of the pool
  bool hot_helper = false;   // a thread was asked for and has not started yet
  std::atomic<uint64_t> hot_takes{0};  // connections taken from the set, ever
  size_t cpus = 1;  // the cores this process may run on
  // The event loop's watch of the hot set (see kHotWatchPeriod).
  net::system_timer hot_timer{io};
  std::atomic<bool> hot_watch{false};
  uint64_t hot_watch_takes = 0;  // event loop thread only

  // TLS: every accepted connection gets a relay thread that runs the
  // handshake and then carries plaintext between the TLS connection and one
  // end of a socket pair; the other end is served like any accepted socket.
  struct TLSRelay {
    std::thread thread;
    std::atomic<bool> done{false};
    std::shared_ptr<Conn>
        conn;  // the TLS connection once the handshake is over; guarded by relays_mu
  };
  std::mutex relays_mu;  // guards relays, relays_closed and TLSRelay::conn; taken alone
  std::list<std::shared_ptr<TLSRelay>> relays;
  bool relays_closed = false;

  ~Impl() {
    if (watch_desc) (void)watch_desc->release();
    if (watch_fd >= 0) ::close(watch_fd);
    if (hot_fd >= 0) ::close(hot_fd);
  }

  void Log(std::string_view line) {
    if (opts.error_log) {
      opts.error_log(line);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  }

  bool ShuttingDown() const { return shutting_down_flag.load(std::memory_order_relaxed); }

  base::Error StartLoop();
  void StopLoop();
  void Accepted(std::unique_ptr<Socket> socket);
  // A batch of accepted connections, handed to the event loop at once.
  void Accepted(std::vector<std::unique_ptr<Socket>>& sockets);

  // Reads and parses as much of a request head as has arrived, without
  // blocking.
  HeadResult ReadHead(ServerConn& c);
  // Reads, without blocking, what has arrived of the body of the request
  // whose head is complete, up to kBodyPrefetch; kReady once the request
  // may take a thread.
  BodyFill FillBody(ServerConn& c);
  // Sets the connection up to wait for its body on the event loop.
  void StartBodyWait(ServerConn& c);

  // Event loop side.
  void Park(std::shared_ptr<ServerConn> c);
  void ParkNow(const std::shared_ptr<ServerConn>& c);
  void ArmRead(const std::shared_ptr<ServerConn>& c);
  void ArmTimer(const std::shared_ptr<ServerConn>& c);
  void OnReadable(const std::shared_ptr<ServerConn>& c);
  void OnTimer(const std::shared_ptr<ServerConn>& c);
  void Unpark(ServerConn& c);
  void StartLinger(const std::shared_ptr<ServerConn>& c);
  void Dispatch(const std::shared_ptr<ServerConn>& c);
  void ArmWatch();
  void OnWatch();
  void ArmTick();
  void OnTick();

  // On a pooled thread.
  void RunConn(std::shared_ptr<ServerConn> c);
  // Serves the connection's requests while they come; tells what becomes
  // of it.
  After ServeConn(const std::shared_ptr<ServerConn>& c);
  // Ends a connection's turn on a pooled thread as `after` says.
  void Release(const std::shared_ptr<ServerConn>& c, After after);
  After ServeRequest(ServerConn& c);

  // The hot set. EnterHot puts a connection there (false when it cannot:
  // the caller parks it instead); TakeHot gives the next connection to
  // serve, or none when the calling thread may go back to the pool.
  bool EnterHot(const std::shared_ptr<ServerConn>& c);
  std::shared_ptr<ServerConn> TakeHot();
  // With hot_mu held: moves the ready connections the events name to
  // hot_ready, and the ones past their grace to `expired`.
  void ClaimLocked(const epoll_event* events, int n);
  void ExpireLocked(base::Clock::time_point now,
                    std::vector<std::shared_ptr<ServerConn>>& expired);
  // Hands connections past their grace to the event loop.
  void LeaveHot(std::vector<std::shared_ptr<ServerConn>>& expired);
  // Takes the connection out of the hot set's epoll.
  void Unregister(ServerConn& c);
  // Asks the pool for one more thread to serve the hot set.
  void AddHotHelper();
  void ArmHotWatch();
  void OnHotWatch();

  // Ends a connection: closes it and forgets it.
  void Drop(ServerConn& c);
  void Forget(uint64_t id);
  void CloseAll();
  // Near the connection limit: closes the oldest connections that wait for
  // a request (or for the rest of one's head) until `room` more fit, and
  // tells how many it closed.
  size_t ReclaimIdle(size_t room);
  size_t ReclaimIdleLocked(size_t room);  // with mu held
  // After an accept failed: true when closing idle connections made room.
  bool MadeRoom(const base::Error& err);
  // Before accepting: waits (closing the oldest idle connections) until a
  // batch of new ones fits under max_conns.
  void WaitForRoom();
  void LogThreadFailure(const base::Error& err);

  // TLS side.
  void AcceptedTLS(std::unique_ptr<Socket> socket);
  void RunTLSRelay(const std::shared_ptr<TLSRelay>& relay, std::shared_ptr<Socket> socket);
  void CloseRelays();
  void JoinRelays();
};

}  // namespace tolv::web
