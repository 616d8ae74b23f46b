#include "internal/web/server.h"

#include <cxxabi.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/net_error.h"
#include "internal/base/text.h"
#include "internal/web/mime.h"
#include "internal/web/socket.h"
#include "internal/web/splice.h"
#include "internal/web/worker_pool.h"

namespace tolv::web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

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
// How long a thread that finished a reply waits for the next request on its
// connection before handing the connection to the event loop. Clients that
// send their next request at once (most keep-alive clients) keep their
// thread; idle ones give it up almost at once.
constexpr auto kNextRequestGrace = std::chrono::milliseconds(20);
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

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a request path; false for a broken escape.
bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Splits the request target into host, decoded path and raw query.
bool ParseTarget(std::string_view method, std::string_view target, Request* r) {
  if (target.empty()) return false;
  if (method == "CONNECT" && target[0] != '/') {
    r->host = std::string(target);
    return true;
  }
  if (target == "*") {
    r->path = "*";
    return true;
  }
  std::string_view rest = target;
  if (target[0] != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    rest = target.substr(scheme + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    r->host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) r->raw_query = std::string(rest.substr(q + 1));
  if (raw_path.empty()) raw_path = "/";
  return Unescape(raw_path, &r->path);
}

std::string DemangledCurrentType() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return {};
  int status = 0;
  char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : t->name();
  std::free(name);
  return out;
}

// The Date header, formatted once a second per thread.
const std::string& DateNow() {
  thread_local int64_t cached_second = -1;
  thread_local std::string cached;
  auto now = base::Clock::now();
  int64_t sec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (sec != cached_second) {
    cached_second = sec;
    cached = FormatHTTPTime(now);
  }
  return cached;
}

// The reply the server sends by itself when it cannot hand a request to the
// handler; the connection closes after it.
std::string RawErrorReply(std::string_view status, std::string_view detail) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += status;
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

// What a request head that failed to parse is answered with.
struct HeadRefusal {
  std::string_view status;
  std::string_view detail;
};

HeadRefusal RefusalFor(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return {"431 Request Header Fields Too Large", ""};
  if (ec == http::error::bad_transfer_encoding) {
    return {"501 Not Implemented", "Unsupported transfer encoding"};
  }
  return {"400 Bad Request", ""};
}

}  // namespace

const base::Error& ErrServerClosed() {
  static const base::Error err = base::Error::New("http: Server closed");
  return err;
}

// ---- Server state ----------------------------------------------------------

namespace {

// kIdle: waiting for a request head; kActive: a request in progress;
// kClosing: closed by Shutdown while idle; kHijacked: a handler took it over.
enum class Phase { kIdle, kActive, kClosing, kHijacked };

// What becomes of a connection once a request is over.
enum class After {
  kNext,      // keep it for the next request
  kClose,     // close it now
  kLinger,    // stop writing, read what the client still sends, then close
  kHijacked,  // a handler took it over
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
  // Closing: the reply went out, reading what the client still sends.
  bool lingering = false;
  base::Clock::time_point linger_deadline{};
  size_t lingered = 0;

  // Changed without Server::Impl::mu on the request path; Shutdown claims
  // idle connections with a compare-and-swap, so a connection either starts
  // its request or is closed, never both.
  std::atomic<Phase> phase{Phase::kIdle};

  // The parent of the connection's request contexts: requests register with
  // it instead of with the server's context, which every connection shares.
  // Made at the first request; ended with the connection.
  base::Context ctx;
  base::CancelFunc ctx_cancel;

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
    return waiting_idle ? idle_deadline : head_deadline;
  }
};

enum class HeadStatus { kComplete, kWait, kClosed, kBad };

struct HeadResult {
  HeadStatus status;
  HeadRefusal refusal{};
};

}  // namespace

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

  // Reads and parses as much of a request head as has arrived, without
  // blocking.
  HeadResult ReadHead(ServerConn& c);
  // On a pooled thread: reads the next head, waiting a moment for it.
  HeadResult AwaitHead(ServerConn& c);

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
  void RunConn(const std::shared_ptr<ServerConn>& c);
  After ServeRequest(ServerConn& c);

  // Ends a connection: closes it and forgets it.
  void Drop(ServerConn& c);
  void Forget(uint64_t id);
  void CloseAll();
  void LogThreadFailure(const base::Error& err);

  // TLS side.
  void AcceptedTLS(std::unique_ptr<Socket> socket);
  void RunTLSRelay(const std::shared_ptr<TLSRelay>& relay, std::shared_ptr<Socket> socket);
  void CloseRelays();
  void JoinRelays();
};

namespace {

const base::Error& ErrChunkLineTooLong() {
  static const base::Error err = base::Error::New("http: chunk line too long");
  return err;
}
const base::Error& ErrTrailerTooLarge() {
  static const base::Error err = base::Error::New("http: trailer too large");
  return err;
}
const base::Error& ErrBadChunking() {
  static const base::Error err = base::Error::New("http: malformed chunked encoding");
  return err;
}

// The request body as the handler reads it: the framing (a length or
// chunks) is decoded here, from the connection's buffer first and then from
// the socket, within fixed limits on every line of framing.
class ServerBody : public Body {
 public:
  enum class Framing { kNone, kLength, kChunked };

  ServerBody(ServerConn& c, Framing framing, uint64_t length, bool expect_continue,
             size_t trailer_budget)
      : c_(c),
        framing_(framing),
        left_(length),
        expect_continue_(expect_continue),
        trailer_budget_(trailer_budget),
        done_(framing == Framing::kNone || (framing == Framing::kLength && length == 0)) {}

  base::Result<size_t> Read(char* out, size_t n) override {
    if (err_) return base::Fail(err_);
    if (done_ || n == 0) return size_t{0};
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      // Once the reply has started, an interim reply can no longer go out.
      if (!(response_started_ && *response_started_)) {
        if (auto w = c_.socket->Write("HTTP/1.1 100 Continue\r\n\r\n"); !w) {
          err_ = w.error();
          return base::Fail(err_);
        }
      }
    }
    auto got = framing_ == Framing::kLength ? ReadLength(out, n) : ReadChunked(out, n);
    if (!got) err_ = got.error();
    return got;
  }

  bool done() const { return done_; }
  bool failed() const { return static_cast<bool>(err_); }
  bool expect_continue_pending() const { return expect_continue_ && !sent_continue_; }
  // Where the writer records that the reply's head went out.
  void set_response_started(const bool* flag) { response_started_ = flag; }

 private:
  enum class ChunkState { kSize, kData, kDataEnd, kTrailer };

  base::Result<size_t> ReadLength(char* out, size_t n) {
    auto got = ReadRaw(out, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    if (!got) return got;
    if (*got == 0) return base::Fail(base::ErrUnexpectedEOF());
    left_ -= *got;
    if (left_ == 0) done_ = true;
    return got;
  }

  base::Result<size_t> ReadChunked(char* out, size_t n) {
    for (;;) {
      switch (state_) {
        case ChunkState::kSize: {
          auto line = ReadLine(kMaxChunkLine, ErrChunkLineTooLong());
          if (!line) return base::Fail(line.error());
          auto size = ParseChunkSize(*line);
          c_.in.consume(line->size() + 2);
          if (!size) return base::Fail(size.error());
          if (*size == 0) {
            state_ = ChunkState::kTrailer;
          } else {
            left_ = *size;
            state_ = ChunkState::kData;
          }
          break;
        }
        case ChunkState::kData: {
          auto got = ReadRaw(out, static_cast<size_t>(std::min<uint64_t>(n, left_)));
          if (!got) return got;
          if (*got == 0) return base::Fail(base::ErrUnexpectedEOF());
          left_ -= *got;
          if (left_ == 0) state_ = ChunkState::kDataEnd;
          return got;
        }
        case ChunkState::kDataEnd: {
          auto line = ReadLine(0, ErrBadChunking());
          if (!line) return base::Fail(line.error());
          c_.in.consume(2);
          state_ = ChunkState::kSize;
          break;
        }
        case ChunkState::kTrailer: {
          // Trailer fields are read and dropped; together they count
          // against the limit of a request head.
          size_t budget = trailer_budget_ > trailer_used_ ? trailer_budget_ - trailer_used_ : 0;
          auto line = ReadLine(budget, ErrTrailerTooLarge());
          if (!line) return base::Fail(line.error());
          size_t len = line->size();
          c_.in.consume(len + 2);
          trailer_used_ += len + 2;
          if (len == 0) {
            done_ = true;
            return size_t{0};
          }
          if (trailer_used_ > trailer_budget_) return base::Fail(ErrTrailerTooLarge());
          break;
        }
      }
    }
  }

  // Body bytes: from the buffer when it holds some, else straight from the
  // socket into out (no copy).
  base::Result<size_t> ReadRaw(char* out, size_t n) {
    if (n == 0) return size_t{0};
    if (!c_.in.empty()) {
      size_t k = std::min(n, c_.in.size());
      std::memcpy(out, c_.in.data(), k);
      c_.in.consume(k);
      return k;
    }
    return c_.socket->Read(out, n);
  }

  // A CRLF-terminated line of at most `limit` bytes (CRLF not counted) at
  // the front of the buffer, read in as needed; the view stays valid until
  // the buffer is consumed or filled. A bare LF is refused.
  base::Result<std::string_view> ReadLine(size_t limit, const base::Error& too_long) {
    size_t scanned = 0;
    for (;;) {
      std::string_view have = c_.in.view();
      size_t lf = have.find('\n', scanned);
      if (lf != std::string_view::npos) {
        if (lf == 0 || have[lf - 1] != '\r') return base::Fail(ErrBadChunking());
        if (lf - 1 > limit) return base::Fail(too_long);
        return have.substr(0, lf - 1);
      }
      if (have.size() > limit + 1) return base::Fail(too_long);
      scanned = have.size();
      char* at = c_.in.prepare(kBodyRead);
      // Never read past what the line may still hold by much.
      size_t room = std::min(c_.in.room(), limit + 2 - have.size() + kBodyRead);
      auto got = c_.socket->Read(at, room);
      if (!got) return base::Fail(got.error());
      if (*got == 0) return base::Fail(base::ErrUnexpectedEOF());
      c_.in.commit(*got);
    }
  }

  static base::Result<uint64_t> ParseChunkSize(std::string_view line) {
    uint64_t size = 0;
    size_t i = 0;
    for (; i < line.size(); ++i) {
      int v = HexValue(line[i]);
      if (v < 0) break;
      if (i >= 15) return base::Fail(base::Error::New("http: chunk size too large"));
      size = size * 16 + static_cast<uint64_t>(v);
    }
    if (i == 0) return base::Fail(ErrBadChunking());
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] != ';') return base::Fail(ErrBadChunking());
    for (; i < line.size(); ++i) {
      // Extensions are ignored, but no control byte may hide in them.
      unsigned char ch = static_cast<unsigned char>(line[i]);
      if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return base::Fail(ErrBadChunking());
    }
    return size;
  }

  ServerConn& c_;
  const Framing framing_;
  uint64_t left_;  // bytes left of the body (kLength) or of the chunk (kData)
  ChunkState state_ = ChunkState::kSize;
  const bool expect_continue_;
  bool sent_continue_ = false;
  const size_t trailer_budget_;
  size_t trailer_used_ = 0;
  bool done_;
  const bool* response_started_ = nullptr;
  base::Error err_;
};

// The ResponseWriter of one request on a server connection.
class ConnWriter : public ResponseWriter, public PipeWriter {
 public:
  ConnWriter(Server::Impl& srv, ServerConn& c, const Request& req, ServerBody& body,
             bool close_after)
      : srv_(srv),
        c_(c),
        req_(req),
        body_(body),
        head_(req.method == "HEAD"),
        http10_(req.proto == "HTTP/1.0"),
        close_after_(close_after) {}

  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (hijacked_) {
      srv_.Log("http: response.WriteHeader on hijacked connection");
      return;
    }
    if (wrote_header_) {
      srv_.Log("http: superfluous response.WriteHeader call");
      return;
    }
    if (status < 100 || status > 999) {
      srv_.Log("http: invalid WriteHeader code " + std::to_string(status));
      return;
    }
    if (status >= 100 && status <= 199 && status != 101) {
      // An informational reply goes out at once and the real one follows.
      if (!http10_ && status != 100) {
        std::string out;
        AppendStatusLine(status, &out);
        AppendFields(header_, &out);
        out += "\r\n";
        Send({out});
      }
      return;
    }
    wrote_header_ = true;
    status_ = status;
    sent_header_ = header_;
    if (sent_header_.Has("Content-Length")) {
      std::string v = sent_header_.Get("Content-Length");
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      if (!v.empty() && end == v.c_str() + v.size() && n >= 0 &&
          v.find_first_not_of("0123456789") == std::string::npos) {
        declared_ = n;
      } else {
        srv_.Log("http: invalid Content-Length of " + base::Quote(v) + " sent");
        sent_header_.Del("Content-Length");
      }
    }
  }

  base::Result<size_t> Write(std::string_view data) override {
    if (hijacked_) {
      srv_.Log("http: response.Write on hijacked connection");
      return base::Fail(ErrHijacked());
    }
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowedForStatus(status_)) return base::Fail(ErrBodyNotAllowed());
    if (write_err_) return base::Fail(write_err_);
    if (data.empty()) return size_t{0};
    written_ += static_cast<int64_t>(data.size());
    if (declared_ >= 0 && written_ > declared_) {
      written_ -= static_cast<int64_t>(data.size());
      return base::Fail(base::Error::New("http: wrote more than the declared Content-Length"));
    }
    if (head_) {
      // Nothing of a HEAD body is sent; the first bytes still choose the
      // content type and the length.
      if (!head_sent_ && pending_.size() < 512) pending_.append(data.substr(0, 512));
      return data.size();
    }
    if (pending_.size() + data.size() < kBufferSize) {
      pending_.append(data);
      return data.size();
    }
    // Large enough to go now: the head, what was kept back and this data
    // leave in one system call, without copying the data.
    SendHead(false);
    SendBody(data, false);
    if (write_err_) return base::Fail(write_err_);
    return data.size();
  }

  base::Error Flush() override {
    if (hijacked_) return ErrHijacked();
    if (!wrote_header_) WriteHeader(200);
    SendHead(false);
    SendBody({}, false);
    return write_err_;
  }

  base::Result<size_t> WriteFromPipe(SplicePipe& pipe) override {
    if (hijacked_) {
      srv_.Log("http: response.Write on hijacked connection");
      return base::Fail(ErrHijacked());
    }
    if (!wrote_header_) WriteHeader(200);
    // Only a body of declared length goes out unframed, byte for byte.
    if (declared_ < 0 || head_ || !BodyAllowedForStatus(status_)) {
      return base::Fail(ErrNotSupported());
    }
    if (write_err_) return base::Fail(write_err_);
    const auto n = static_cast<int64_t>(pipe.pending());
    if (written_ + n > declared_) {
      return base::Fail(base::Error::New("http: wrote more than the declared Content-Length"));
    }
    SendHead(false);
    SendBody({}, false);
    if (write_err_) return base::Fail(write_err_);
    if (n == 0) return size_t{0};
    written_ += n;
    // The body's last bytes go out at once instead of waiting to be joined.
    auto put = c_.socket->SpliceOut(pipe, written_ < declared_);
    if (!put) {
      write_err_ = put.error();
      return base::Fail(write_err_);
    }
    return *put;
  }

  base::Result<std::unique_ptr<Conn>> Hijack() override {
    if (hijacked_) return base::Fail(ErrHijacked());
    if (wrote_header_ || head_sent_) {
      return base::Fail(base::Error::New("http: Hijack after the response was started"));
    }
    hijacked_ = true;
    {
      std::lock_guard lock(srv_.mu);
      c_.phase = Phase::kHijacked;
    }
    srv_.changed.notify_all();  // Shutdown does not wait for taken-over connections
    // The new owner sets its own limits.
    c_.socket->SetReadDeadline({});
    c_.socket->SetWriteDeadline({});
    c_.socket->SetStallTimeout(std::chrono::nanoseconds(0));
    return std::unique_ptr<Conn>(std::make_unique<SocketConn>(c_.socket, c_.in.take()));
  }

  base::Error Interrupt() override {
    std::lock_guard lock(srv_.mu);
    if (c_.phase == Phase::kHijacked) return ErrHijacked();
    c_.socket->Shutdown();  // wakes a blocked read or write on the handler's thread
    return {};
  }

  // Completes the reply after the handler returned.
  void Finish() {
    if (hijacked_) return;
    if (!wrote_header_) WriteHeader(200);
    SendHead(true);
    SendBody({}, true);
    if (declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowedForStatus(status_)) {
      close_after_ = true;  // the client still waits for the rest
    }
  }

  // Throws away a reply that has not gone out, for the 500 after a panic.
  bool Reset() {
    if (head_sent_ || hijacked_) return false;
    header_ = Header();
    sent_header_ = Header();
    pending_.clear();
    wrote_header_ = false;
    status_ = 200;
    written_ = 0;
    declared_ = -1;
    return true;
  }

  bool hijacked() const { return hijacked_; }
  const bool* head_sent_flag() const { return &head_sent_; }
  bool close_after() const { return close_after_ || static_cast<bool>(write_err_); }
  bool write_failed() const { return static_cast<bool>(write_err_); }
  void set_close_after() { close_after_ = true; }

 private:
  void AppendStatusLine(int status, std::string* out) const {
    if (status == 200) {
      *out += http10_ ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
      return;
    }
    *out += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    *out += std::to_string(status);
    *out += ' ';
    std::string_view text = StatusText(status);
    if (text.empty()) {
      *out += "status code ";
      *out += std::to_string(status);
    } else {
      *out += text;
    }
    *out += "\r\n";
  }

  static bool ValidFieldName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
      bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                               std::string_view::npos);
      if (!ok) return false;
    }
    return true;
  }

  static void AppendFields(const Header& h, std::string* out) {
    for (const auto& f : h.fields()) {
      if (!ValidFieldName(f.name)) continue;  // would corrupt the head
      for (const auto& v : f.values) {
        *out += f.name;
        *out += ": ";
        // Line breaks inside a value would start a new field; fold them.
        size_t from = 0;
        for (;;) {
          size_t brk = v.find_first_of("\r\n", from);
          if (brk == std::string::npos) {
            out->append(v, from, std::string::npos);
            break;
          }
          out->append(v, from, brk - from);
          *out += ' ';
          from = brk + 1;
        }
        *out += "\r\n";
      }
    }
  }

  // Builds the status line and header once, into out_.
  void SendHead(bool final) {
    if (head_sent_ || write_err_) return;
    head_sent_ = true;
    Header& h = sent_header_;
    const bool body_allowed = BodyAllowedForStatus(status_);
    h.Del("Transfer-Encoding");
    if (!body_.done() && !final_body_ok()) close_after_ = true;
    if (body_.failed()) close_after_ = true;  // where the next request starts is unknown
    if (srv_.ShuttingDown()) close_after_ = true;
    if (HasToken(h, "Connection", "close")) close_after_ = true;

    if (declared_ >= 0) {
      // The handler said how long the body is.
    } else if (final && body_allowed &&
               !(head_ && (written_ == 0 || written_ >= static_cast<int64_t>(kBufferSize)))) {
      h.Set("Content-Length", std::to_string(written_));
    } else if (head_ || !body_allowed) {
      // No body follows.
    } else if (!http10_) {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      close_after_ = true;  // the end of the connection ends the body
    }
    if (!body_allowed) h.Del("Content-Length");
    if (!h.Has("Content-Type") && body_allowed && !pending_.empty()) {
      h.Set("Content-Type", DetectContentType(pending_));
    }
    if (!h.Has("Date")) h.Set("Date", DateNow());
    if (close_after_ && !http10_ && !HasToken(h, "Connection", "close")) {
      h.Set("Connection", "close");
    }
    out_.reserve(256);
    AppendStatusLine(status_, &out_);
    AppendFields(h, &out_);
    out_ += "\r\n";
    if (head_) pending_.clear();
  }

  // Whether an unread request body can be skipped after the reply.
  bool final_body_ok() const {
    if (body_.expect_continue_pending()) return false;
    return req_.content_length < 0 || req_.content_length <= static_cast<int64_t>(kMaxDrain);
  }

  // Sends the head (if waiting), the kept-back body bytes and `more`, framed
  // as one chunk when the reply is chunked, and the last chunk when `last`.
  void SendBody(std::string_view more, bool last) {
    if (write_err_) return;
    std::string_view pieces[6];
    size_t count = 0;
    if (!out_.empty()) pieces[count++] = out_;
    char size_line[32];
    const size_t body = pending_.size() + more.size();
    if (body > 0 && !head_ && BodyAllowedForStatus(status_)) {
      if (chunked_) {
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", body);
        pieces[count++] = std::string_view(size_line, static_cast<size_t>(len));
      }
      if (!pending_.empty()) pieces[count++] = pending_;
      if (!more.empty()) pieces[count++] = more;
      if (chunked_) pieces[count++] = "\r\n";
    }
    if (last && chunked_) pieces[count++] = "0\r\n\r\n";
    if (count > 0) Send(std::span<const std::string_view>(pieces, count));
    out_.clear();
    pending_.clear();
  }

  void Send(std::span<const std::string_view> pieces) {
    if (write_err_) return;
    if (auto w = c_.socket->WriteV(pieces); !w) write_err_ = w.error();
  }
  void Send(std::initializer_list<std::string_view> pieces) {
    Send(std::span<const std::string_view>(pieces.begin(), pieces.size()));
  }

  Server::Impl& srv_;
  ServerConn& c_;
  const Request& req_;
  ServerBody& body_;
  const bool head_;
  const bool http10_;
  bool close_after_;

  Header header_;
  Header sent_header_;  // the header as it was at WriteHeader
  int status_ = 200;
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  int64_t declared_ = -1;  // Content-Length the handler set
  int64_t written_ = 0;    // body bytes the handler wrote
  std::string pending_;    // body bytes not yet sent
  std::string out_;        // the head, built and not yet sent
  base::Error write_err_;
};

// The Transfer-Encoding a request may carry: exactly "chunked", once.
bool TransferEncodingSupported(const http::request_parser<http::empty_body>::value_type& msg) {
  size_t count = 0;
  bool ok = true;
  for (const auto& field : msg) {
    if (field.name() != http::field::transfer_encoding) continue;
    ++count;
    std::string_view v(field.value().data(), field.value().size());
    std::string_view t = base::TrimSpace(v);
    ok = ok && t.size() == 7 && beast::iequals(t, "chunked");
  }
  return count <= 1 && ok;
}

}  // namespace

After Server::Impl::ServeRequest(ServerConn& c) {
  Socket& sock = *c.socket;
  auto& msg = c.parser->get();
  auto refuse = [&](std::string_view status, std::string_view detail) {
    (void)sock.Write(RawErrorReply(status, detail));
    return After::kLinger;
  };

  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (msg.version() != 10 && msg.version() != 11) {
    (void)sock.Write(RawErrorReply("505 HTTP Version Not Supported", ""));
    return After::kClose;
  }
  if (msg.count(http::field::host) > 1) return refuse("400 Bad Request", "too many Host headers");
  if (msg.count(http::field::origin) > 1) {
    return refuse("400 Bad Request", "too many Origin headers");
  }
  // Only plain chunking is understood; anything else would leave the body's
  // end unknown and its bytes could pass for a second request.
  if (!TransferEncodingSupported(msg)) {
    return refuse("501 Not Implemented", "Unsupported transfer encoding");
  }
  for (const auto& field : msg) {
    req.header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  if (!ParseTarget(req.method, req.target, &req)) {
    return refuse("400 Bad Request", "invalid request target");
  }
  if (req.host.empty()) {
    auto host = msg.find(http::field::host);
    if (host == msg.end() && req.proto == "HTTP/1.1") {
      return refuse("400 Bad Request", "missing required Host header");
    }
    if (host != msg.end()) req.host = std::string(host->value());
  }
  ServerBody::Framing framing = ServerBody::Framing::kNone;
  uint64_t length = 0;
  if (c.parser->chunked()) {
    req.content_length = -1;
    framing = ServerBody::Framing::kChunked;
  } else if (auto len = c.parser->content_length()) {
    req.content_length = static_cast<int64_t>(*len);
    framing = ServerBody::Framing::kLength;
    length = *len;
  }
  req.remote_addr = sock.remote_addr();

  // HTTP/1.0 connections serve one request.
  const bool wants_close = req.proto == "HTTP/1.0" || HasToken(req.header, "Connection", "close");
  const bool expect_continue = req.proto == "HTTP/1.1" &&
                               HasToken(req.header, "Expect", "100-continue") &&
                               framing != ServerBody::Framing::kNone &&
                               !(length == 0 && framing == ServerBody::Framing::kLength);

  auto [request_ctx, cancel] = base::WithCancel(c.ctx);
  req.ctx = request_ctx;
  ServerBody body(c, framing, length, expect_continue, opts.max_header_bytes);
  req.body = &body;
  ConnWriter w(*this, c, req, body, wants_close);
  body.set_response_started(w.head_sent_flag());

  // The disconnect watch ends the request's context if the client goes away
  // while the handler runs.
  {
    std::lock_guard lock(c.watch_mu);
    c.cancel = cancel;
  }
  if (c.watch_fired.exchange(false)) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c.id;
    ::epoll_ctl(watch_fd, EPOLL_CTL_MOD, sock.fd(), &ev);
  }

  bool panicked = false;
  auto report = [&](Panic p) {
    panicked = true;
    Log("http: panic serving " + req.remote_addr + ": " + p.value);
    if (opts.panic_hook) {
      try {
        opts.panic_hook(req, p);
      } catch (...) {
        Log("http: panic hook failed");
      }
    }
  };
  try {
    opts.handler(w, req);
  } catch (const std::exception& e) {
    report(Panic{e.what(), DemangledCurrentType()});
  } catch (...) {
    report(Panic{"exception of type " + DemangledCurrentType(), DemangledCurrentType()});
  }
  {
    std::lock_guard lock(c.watch_mu);
    c.cancel = nullptr;
  }

  if (w.hijacked()) {
    cancel();
    return After::kHijacked;
  }
  if (panicked) {
    if (w.Reset()) {
      w.set_close_after();
      Error(w, StatusText(500), 500);
      w.Finish();
      cancel();
      return After::kLinger;
    }
    cancel();
    return After::kClose;  // the reply is cut short; the client must not take it as complete
  }
  w.Finish();
  cancel();
  if (w.write_failed()) return After::kClose;

  bool keep = !w.close_after();
  if (keep && !body.done()) {
    // Skip what the handler left of the body, within reason.
    char scratch[16384];
    size_t drained = 0;
    while (!body.done() && !body.failed() && drained < kMaxDrain) {
      auto got = body.Read(scratch, std::min(sizeof scratch, kMaxDrain - drained));
      if (!got) break;
      drained += *got;
    }
    keep = body.done();
  }
  if (keep) return After::kNext;
  if (!body.done() && !body.failed()) return After::kLinger;
  return After::kClose;
}

HeadResult Server::Impl::ReadHead(ServerConn& c) {
  const size_t limit = opts.max_header_bytes;
  for (;;) {
    if (!c.in.empty()) {
      if (!c.parser) {
        c.parser.emplace();
        c.parser->header_limit(static_cast<std::uint32_t>(
            std::min<size_t>(limit, std::numeric_limits<std::uint32_t>::max())));
        c.parser->eager(false);
        // Bodies stream to the handler, which sets its own limits.
        c.parser->body_limit(boost::none);
      }
      beast::error_code ec;
      size_t used = c.parser->put(net::const_buffer(c.in.data(), c.in.size()), ec);
      c.in.consume(used);
      if (c.parser->is_header_done()) return {HeadStatus::kComplete};
      if (ec && ec != http::error::need_more) return {HeadStatus::kBad, RefusalFor(ec)};
      if (c.in.size() > limit + kHeadRead) {
        return {HeadStatus::kBad, RefusalFor(http::error::header_limit)};
      }
    }
    char* at = c.in.prepare(std::max(kHeadRead, std::min(c.in.size(), limit)));
    ssize_t n = ::recv(c.socket->fd(), at, c.in.room(), MSG_DONTWAIT);
    if (n > 0) {
      c.in.commit(static_cast<size_t>(n));
      if (c.waiting_idle) {
        // The first byte of the next request: from now on its head has
        // the head limit to arrive in.
        c.waiting_idle = false;
        c.head_deadline = opts.read_header_timeout.count() > 0
                              ? base::Clock::now() + opts.read_header_timeout
                              : base::Clock::time_point{};
      }
      continue;
    }
    if (n == 0) return {HeadStatus::kClosed};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {HeadStatus::kWait};
    return {HeadStatus::kClosed};
  }
}

HeadResult Server::Impl::AwaitHead(ServerConn& c) {
  const auto grace_end = base::Clock::now() + kNextRequestGrace;
  for (;;) {
    HeadResult r = ReadHead(c);
    if (r.status != HeadStatus::kWait) return r;
    auto now = base::Clock::now();
    auto deadline = c.deadline();
    if (deadline != base::Clock::time_point{} && now >= deadline) return {HeadStatus::kClosed};
    if (now >= grace_end) return r;
    auto until = grace_end;
    if (deadline != base::Clock::time_point{} && deadline < until) until = deadline;
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(until - now);
    timespec ts{0, static_cast<long>(std::max<int64_t>(wait.count(), 1) * 1000)};
    pollfd p{c.socket->fd(), POLLIN, 0};
    if (::ppoll(&p, 1, &ts, nullptr) == 0 && base::Clock::now() >= grace_end) return r;
  }
}

void Server::Impl::RunConn(const std::shared_ptr<ServerConn>& c) {
  After after = After::kClose;
  try {
    if (!c->ctx_cancel) {
      auto [conn_ctx, conn_cancel] = base::WithCancel(ctx);
      c->ctx = conn_ctx;
      c->ctx_cancel = conn_cancel;
    }
    for (;;) {
      if (closed_flag.load()) break;
      // Shutdown may have claimed the connection as idle while its head
      // arrived.
      Phase idle = Phase::kIdle;
      if (!c->phase.compare_exchange_strong(idle, Phase::kActive)) break;
      if (c->socket->is_shut_down()) break;
      after = ServeRequest(*c);
      c->parser.reset();
      if (after != After::kNext) break;
      after = After::kClose;
      c->phase.store(Phase::kIdle);
      // Shutdown sets its flag before it closes idle connections: a
      // connection that went idle after that sees the flag here.
      if (shutting_down_flag.load()) break;
      // The next request: its head may be here already or come at once.
      c->waiting_idle = c->in.empty();
      if (c->waiting_idle) {
        c->idle_deadline = opts.idle_timeout.count() > 0 ? base::Clock::now() + opts.idle_timeout
                                                         : base::Clock::time_point{};
      } else {
        c->head_deadline = opts.read_header_timeout.count() > 0
                               ? base::Clock::now() + opts.read_header_timeout
                               : base::Clock::time_point{};
      }
      HeadResult r = AwaitHead(*c);
      if (r.status == HeadStatus::kComplete) continue;
      if (r.status == HeadStatus::kWait) {
        after = After::kNext;  // parked below
      } else if (r.status == HeadStatus::kBad) {
        (void)c->socket->Write(RawErrorReply(r.refusal.status, r.refusal.detail));
        after = After::kLinger;
      }
      break;
    }
  } catch (const std::exception& e) {
    Log(std::string("http: connection from ") + c->socket->remote_addr() + " failed: " + e.what());
    after = After::kClose;
  } catch (...) {
    Log("http: connection from " + c->socket->remote_addr() + " failed");
    after = After::kClose;
  }
  active.fetch_sub(1, std::memory_order_relaxed);
  switch (after) {
    case After::kHijacked:
      // The handler's owner closed or keeps the connection; the server
      // forgets it.
      Forget(c->id);
      return;
    case After::kNext:
    case After::kLinger:
      if (after == After::kLinger) {
        c->socket->ShutdownWrite();
        c->lingering = true;
        c->linger_deadline = base::Clock::now() + kLingerTime;
      }
      try {
        Park(c);
      } catch (...) {
        Drop(*c);  // out of memory: close rather than lose track of it
      }
      return;
    case After::kClose:
      Drop(*c);
      return;
  }
}

void Server::Impl::Drop(ServerConn& c) {
  c.socket->Shutdown();
  Forget(c.id);
}

void Server::Impl::Forget(uint64_t id) {
  std::lock_guard lock(mu);
  conns.erase(id);
  changed.notify_all();
}

// ---- Event loop ------------------------------------------------------------

base::Error Server::Impl::StartLoop() {
  watch_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (watch_fd < 0) return base::SysErr("epoll_create1", errno);
  try {
    watch_desc = std::make_unique<net::posix::stream_descriptor>(io);
    beast::error_code ec;
    watch_desc->assign(watch_fd, ec);
    if (ec) return base::Error::New("http: event loop: " + ec.message());
    pool = std::make_unique<WorkerPool>(opts.worker_keep_idle, opts.thread_factory);
    work.emplace(io.get_executor());
    ArmWatch();
    io_thread = std::thread([this] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          Log(std::string("http: event loop: ") + e.what());
        } catch (...) {
          Log("http: event loop failed");
        }
      }
    });
  } catch (const std::exception& e) {
    return base::Error::New(std::string("http: cannot start the event loop: ") + e.what());
  }
  return {};
}

void Server::Impl::StopLoop() {
  if (!io_thread.joinable()) return;
  net::post(io, [this] {
    beast::error_code ec;
    tick.cancel();
    if (watch_desc) watch_desc->cancel(ec);
  });
  work.reset();
  io.stop();
  io_thread.join();
}

void Server::Impl::Accepted(std::unique_ptr<Socket> socket) {
  auto c = std::make_shared<ServerConn>();
  c->socket = std::shared_ptr<Socket>(std::move(socket));
  c->socket->SetStallTimeout(opts.stall_timeout);
  c->waiting_idle = false;
  c->head_deadline = opts.read_header_timeout.count() > 0
                         ? base::Clock::now() + opts.read_header_timeout
                         : base::Clock::time_point{};
  {
    std::lock_guard lock(mu);
    if (shutting_down) {
      c->socket->Shutdown();
      return;
    }
    c->id = ++next_id;
    conns.emplace(c->id, c);
  }
  try {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    ::epoll_ctl(watch_fd, EPOLL_CTL_ADD, c->socket->fd(), &ev);
    Park(c);
  } catch (...) {
    Drop(*c);
    throw;
  }
}

void Server::Impl::Park(std::shared_ptr<ServerConn> c) {
  c->in.release_if_empty();
  net::post(io, [this, c = std::move(c)] { ParkNow(c); });
}

void Server::Impl::ParkNow(const std::shared_ptr<ServerConn>& c) {
  if (closed_flag.load()) {
    Drop(*c);
    return;
  }
  ++c->park_gen;
  if (!c->desc) {
    // Registered with epoll afresh: a connection that became readable
    // before it got here is reported at once.
    c->desc = std::make_unique<net::posix::stream_descriptor>(io);
    beast::error_code ec;
    c->desc->assign(c->socket->fd(), ec);
    if (ec) {
      (void)c->desc->release();
      c->desc.reset();
      Log("http: cannot watch a connection: " + ec.message());
      Drop(*c);
      return;
    }
  }
  ArmRead(c);
  ArmTimer(c);
}

void Server::Impl::ArmRead(const std::shared_ptr<ServerConn>& c) {
  c->desc->async_wait(net::posix::stream_descriptor::wait_read,
                      [this, c, gen = c->park_gen](const beast::error_code& ec) {
                        if (ec || gen != c->park_gen || !c->desc) return;
                        OnReadable(c);
                      });
}

void Server::Impl::ArmTimer(const std::shared_ptr<ServerConn>& c) {
  auto deadline = c->deadline();
  if (deadline == base::Clock::time_point{}) {
    if (c->timer) c->timer->cancel();
    return;
  }
  if (!c->timer) c->timer = std::make_unique<net::system_timer>(io);
  c->timer->expires_at(deadline);
  c->timer->async_wait([this, c, gen = c->park_gen](const beast::error_code& ec) {
    if (ec || gen != c->park_gen || !c->desc) return;
    OnTimer(c);
  });
}

void Server::Impl::OnTimer(const std::shared_ptr<ServerConn>& c) {
  auto deadline = c->deadline();
  // A timer moved since it fired (a head started arriving) is stale.
  if (deadline == base::Clock::time_point{} || base::Clock::now() < deadline) return;
  Unpark(*c);
  Drop(*c);
}

void Server::Impl::OnReadable(const std::shared_ptr<ServerConn>& c) {
  if (c->lingering) {
    char scratch[16384];
    for (;;) {
      ssize_t n = ::recv(c->socket->fd(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) {
        c->lingered += static_cast<size_t>(n);
        if (c->lingered < kMaxLinger) continue;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ArmRead(c);
        return;
      }
      Unpark(*c);
      Drop(*c);
      return;
    }
  }
  const bool was_idle = c->waiting_idle;
  HeadResult r = ReadHead(*c);
  switch (r.status) {
    case HeadStatus::kComplete:
      Unpark(*c);
      Dispatch(c);
      return;
    case HeadStatus::kWait:
      ArmRead(c);
      if (was_idle && !c->waiting_idle) ArmTimer(c);  // now the head limit applies
      return;
    case HeadStatus::kClosed:
      Unpark(*c);
      Drop(*c);
      return;
    case HeadStatus::kBad:
      // The refusal is small: it fits the socket's buffer of a fresh
      // connection, so it goes out without blocking or not at all.
      {
        std::string reply = RawErrorReply(r.refusal.status, r.refusal.detail);
        (void)::send(c->socket->fd(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      StartLinger(c);
      return;
  }
}

void Server::Impl::StartLinger(const std::shared_ptr<ServerConn>& c) {
  c->socket->ShutdownWrite();
  c->lingering = true;
  c->linger_deadline = base::Clock::now() + kLingerTime;
  c->in.consume(c->in.size());
  ++c->park_gen;
  ArmRead(c);
  ArmTimer(c);
}

void Server::Impl::Unpark(ServerConn& c) {
  ++c.park_gen;
  // A connection away from the event loop holds none of its objects.
  c.timer.reset();
  if (c.desc) {
    (void)c.desc->release();
    c.desc.reset();
  }
}

void Server::Impl::Dispatch(const std::shared_ptr<ServerConn>& c) {
  active.fetch_add(1, std::memory_order_relaxed);
  loaded_since_trim = true;
  ArmTick();
  base::Error err;
  try {
    err = pool->Submit([this, c] { RunConn(c); });
  } catch (const std::exception& e) {
    err = base::Error::New(std::string("http: cannot queue a connection: ") + e.what());
  }
  if (!err) return;
  active.fetch_sub(1, std::memory_order_relaxed);
  LogThreadFailure(err);
  Drop(*c);  // refused: without a thread it cannot be served
}

void Server::Impl::LogThreadFailure(const base::Error& err) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_thread_failure_log.load();
  const int64_t every = std::chrono::nanoseconds(kThreadFailureLogEvery).count();
  if (last != 0 && now - last < every) return;
  if (!last_thread_failure_log.compare_exchange_strong(last, now)) return;
  Log("http: refusing a connection: " + err.message());
}

void Server::Impl::ArmWatch() {
  watch_desc->async_wait(net::posix::stream_descriptor::wait_read,
                         [this](const beast::error_code& ec) {
                           if (ec) return;
                           OnWatch();
                           ArmWatch();
                         });
}

void Server::Impl::OnWatch() {
  epoll_event events[64];
  int n = ::epoll_wait(watch_fd, events, 64, 0);
  for (int i = 0; i < n; ++i) {
    // epoll_event is packed: copy the id out rather than bind a reference
    // to a misaligned member.
    const uint64_t id = events[i].data.u64;
    std::shared_ptr<ServerConn> c;
    {
      std::lock_guard lock(mu);
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      c = it->second;
    }
    // Marked first: a request that starts now re-arms the watch and sees the
    // event again.
    c->watch_fired.store(true);
    base::CancelFunc cancel;
    {
      std::lock_guard lock(c->watch_mu);
      cancel = c->cancel;
    }
    if (!cancel) continue;
    char byte;
    ssize_t got = ::recv(c->socket->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // With bytes still to read (a pipelined request) the client has not gone.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      cancel();
    }
  }
}

// Request threads are started only here, on the event loop (Dispatch), and
// they are what the housekeeping looks after; so the timer is armed on the
// way to the pool and lapses once no thread is left and memory has been
// returned. An idle server has no timer pending at all.
void Server::Impl::ArmTick() {
  if (tick_armed) return;
  tick_armed = true;
  idle_ticks = 0;
  tick.expires_after(kTick);
  tick.async_wait([this](const beast::error_code& ec) {
    if (!ec) OnTick();
  });
}

void Server::Impl::OnTick() {
  tick_armed = false;
  // Read before the reap: a thread that ends files itself for joining in
  // the same step that takes it off the live list, so with none live now
  // the reap below joins every thread there was.
  const bool threads_left = pool->threads() > 0;
  pool->Reap();
  // Memory freed after a burst goes back to the system once the server
  // has been idle for a whole period.
  if (active.load(std::memory_order_relaxed) == 0) {
    if (++idle_ticks >= 2 && loaded_since_trim) {
      loaded_since_trim = false;
      ::malloc_trim(0);
    }
  } else {
    idle_ticks = 0;
    loaded_since_trim = true;
  }
  // Threads still alive end on their own later and must be joined; a burst
  // not yet followed by a trim still owes one. New threads come only
  // through Dispatch, on this thread, which arms the timer again.
  const bool more = threads_left || active.load(std::memory_order_relaxed) > 0 || loaded_since_trim;
  if (more) {
    const int idle = idle_ticks;
    ArmTick();
    idle_ticks = idle;
  }
  if (opts.on_housekeeping) opts.on_housekeeping();
}

void Server::Impl::CloseAll() {
  std::vector<std::shared_ptr<Socket>> to_close;
  {
    std::lock_guard lock(mu);
    shutting_down = true;
    closed = true;
    shutting_down_flag = true;
    closed_flag = true;
    for (const auto& [id, c] : conns) {
      if (c->phase != Phase::kHijacked) to_close.push_back(c->socket);
    }
  }
  listener->Close();
  for (auto& s : to_close) s->Shutdown();
  cancel();
  CloseRelays();
}

// ---- TLS relays ------------------------------------------------------------

namespace {

// How long the client may keep its side open once the server has finished
// with the connection: the rest of what it sends has nowhere to go.
constexpr auto kTLSCloseGrace = std::chrono::seconds(5);
constexpr size_t kRelayChunk = 16384;

bool WriteAllFd(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

void Server::Impl::AcceptedTLS(std::unique_ptr<Socket> socket) {
  std::shared_ptr<Socket> shared(std::move(socket));
  std::lock_guard lock(relays_mu);
  // Relays that have finished are joined here, so their threads never pile up.
  for (auto it = relays.begin(); it != relays.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = relays.erase(it);
    } else {
      ++it;
    }
  }
  if (relays_closed) {
    shared->Shutdown();
    return;
  }
  auto relay = std::make_shared<TLSRelay>();
  try {
    relay->thread = std::thread([this, relay, shared] { RunTLSRelay(relay, shared); });
  } catch (const std::system_error& e) {
    shared->Shutdown();
    LogThreadFailure(base::Error::New(std::string("http: cannot start a TLS relay: ") + e.what()));
    return;
  }
  relays.push_back(std::move(relay));
}

void Server::Impl::RunTLSRelay(const std::shared_ptr<TLSRelay>& relay,
                               std::shared_ptr<Socket> socket) {
  struct MarkDone {
    TLSRelay& r;
    ~MarkDone() { r.done.store(true); }
  } mark{*relay};
  const std::string local = socket->local_addr();
  const std::string remote = socket->remote_addr();
  auto [hctx, hcancel] = opts.tls_handshake_timeout.count() > 0
                             ? base::WithTimeout(ctx, opts.tls_handshake_timeout)
                             : base::WithCancel(ctx);
  auto handshake = TLSServer(hctx, std::make_unique<SocketConn>(socket, std::string()), *opts.tls);
  hcancel();
  if (!handshake) {
    if (!closed_flag.load()) {
      Log("http: TLS handshake error from " + remote + ": " + handshake.error().message());
    }
    return;
  }
  std::shared_ptr<Conn> tls(std::move(*handshake));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    Log("http: TLS relay for " + remote + ": socketpair: " + std::strerror(errno));
    (void)tls->Close();
    return;
  }
  const int outer = pair[1];
  {
    std::lock_guard lock(relays_mu);
    if (relays_closed) {
      ::close(pair[0]);
      ::close(outer);
      (void)tls->Close();
      return;
    }
    relay->conn = tls;
  }
  try {
    Accepted(std::make_unique<Socket>(pair[0], local, remote));
  } catch (...) {
    Log("http: TLS relay for " + remote + ": cannot serve the connection");
  }
  // Server to client: what the server writes on its end goes out encrypted;
  // when the server closes its end, the TLS connection's sending side ends.
  std::thread up;
  try {
    up = std::thread([tls, outer] {
      std::unique_ptr<char[]> buf(new char[kRelayChunk]);
      for (;;) {
        ssize_t got = ::recv(outer, buf.get(), kRelayChunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (!tls->Write(std::string_view(buf.get(), static_cast<size_t>(got)))) {
          (void)tls->Close();
          ::shutdown(outer, SHUT_RDWR);
          return;
        }
      }
      (void)tls->CloseWrite();
      (void)tls->SetReadDeadline(base::Clock::now() + kTLSCloseGrace);
    });
  } catch (const std::system_error&) {
    (void)tls->Close();
    ::shutdown(outer, SHUT_RDWR);
  }
  // Client to server: decrypted bytes go to the server's end.
  {
    std::unique_ptr<char[]> buf(new char[kRelayChunk]);
    for (;;) {
      auto got = tls->Read(buf.get(), kRelayChunk);
      if (!got || *got == 0) {
        ::shutdown(outer, got ? SHUT_WR : SHUT_RDWR);
        break;
      }
      if (!WriteAllFd(outer, buf.get(), *got)) {
        ::shutdown(outer, SHUT_RDWR);
        break;
      }
    }
  }
  if (up.joinable()) up.join();
  (void)tls->Close();
  ::close(outer);
  std::lock_guard lock(relays_mu);
  relay->conn.reset();
}

void Server::Impl::CloseRelays() {
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(relays_mu);
    relays_closed = true;
    for (const auto& r : relays) {
      if (r->conn) open.push_back(r->conn);
    }
  }
  for (auto& c : open) (void)c->Close();
}

void Server::Impl::JoinRelays() {
  CloseRelays();
  std::list<std::shared_ptr<TLSRelay>> all;
  {
    std::lock_guard lock(relays_mu);
    all.swap(relays);
  }
  for (auto& r : all) {
    if (r->thread.joinable()) r->thread.join();
  }
}

// ---- Server ----------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address,
                                                     ServerOptions options) {
  if (!options.handler) return base::Fail(std::string("http: server without a handler"));
  if (options.tls) {
    if (base::Error err = CheckTLSServerConfig(*options.tls)) return base::Fail(err);
  }
  auto listener = Listener::Listen(address);
  if (!listener) return base::Fail(listener.error());
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->listener = std::move(*listener);
  auto [ctx, cancel] = base::WithCancel(impl->opts.base_context);
  impl->ctx = ctx;
  impl->cancel = cancel;
  if (base::Error err = impl->StartLoop()) return base::Fail(err);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  Close();
  if (impl_->serve_thread.joinable()) impl_->serve_thread.join();
  {
    // Taken-over connections too: their handlers run on threads joined here.
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, c] : impl_->conns) c->socket->Shutdown();
  }
  {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait(lock, [&] { return impl_->conns.empty(); });
  }
  impl_->JoinRelays();
  impl_->StopLoop();
  impl_->pool.reset();
}

const std::string& Server::addr() const { return impl_->listener->addr(); }
int Server::port() const { return impl_->listener->port(); }

base::Error Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return ErrServerClosed();
    if (s.serving) return base::Error::New("http: server is already serving");
    s.serving = true;
  }
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    std::string failure;
    try {
      auto accepted = s.listener->Accept();
      if (accepted) {
        backoff = std::chrono::milliseconds(0);
        if (s.opts.tls) {
          s.AcceptedTLS(std::move(*accepted));
        } else {
          s.Accepted(std::move(*accepted));
        }
      } else if (base::Is(accepted.error(), base::ErrClosed())) {
        return ErrServerClosed();
      } else {
        failure = accepted.error().message();
      }
    } catch (const std::exception& e) {
      // Out of memory while taking the connection: it is closed, and the
      // server carries on like after a failed accept.
      failure = e.what();
    }
    if (!failure.empty()) {
      // Out of descriptors or memory: wait for connections to end, longer
      // each time, and try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
      if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
      try {
        s.Log("http: Accept error: " + failure + "; retrying in " + base::FormatDuration(backoff));
      } catch (...) {
      }
      if (!base::SleepFor(s.ctx, backoff)) return ErrServerClosed();
      continue;
    }
    if (s.ShuttingDown()) return ErrServerClosed();
  }
}

base::Error Server::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ErrServerClosed();
  if (impl_->serve_thread.joinable()) return base::Error::New("http: server is already serving");
  try {
    impl_->serve_thread = std::thread([this] { (void)Serve(); });
  } catch (const std::system_error& e) {
    return base::Error::New(std::string("http: cannot start serving: ") + e.what());
  }
  return {};
}

base::Error Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(s.mu);
    s.shutting_down = true;
    s.shutting_down_flag = true;
    hooks = s.on_shutdown;
  }
  s.listener->Close();
  for (auto& f : hooks) f();

  auto stop = base::AfterFunc(ctx, [&s] {
    std::lock_guard lock(s.mu);
    s.changed.notify_all();
  });
  bool drained;
  {
    std::unique_lock lock(s.mu);
    // Closing is only shutdown(2): it neither blocks nor writes. Connections
    // that go idle later see the flag and close themselves.
    for (const auto& [id, c] : s.conns) {
      Phase idle = Phase::kIdle;
      if (c->phase.compare_exchange_strong(idle, Phase::kClosing)) c->socket->Shutdown();
    }
    s.changed.wait(lock, [&] {
      if (ctx.done()) return true;
      for (const auto& [id, c] : s.conns) {
        if (c->phase != Phase::kHijacked) return false;
      }
      return true;
    });
    drained = !ctx.done();
    if (drained) {
      for (const auto& [id, c] : s.conns) {
        if (c->phase != Phase::kHijacked) drained = false;
      }
    }
  }
  stop();
  s.CloseAll();
  if (!drained) return ctx.err() ? ctx.err() : base::ErrDeadlineExceeded();
  return {};
}

base::Error Server::Shutdown(base::Clock::time_point deadline) {
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
  base::Error err = Shutdown(ctx);
  cancel();
  return err;
}

base::Error Server::Close() {
  impl_->CloseAll();
  return {};
}

void Server::RegisterOnShutdown(std::function<void()> f) {
  std::lock_guard lock(impl_->mu);
  impl_->on_shutdown.push_back(std::move(f));
}

}  // namespace tolv::web
