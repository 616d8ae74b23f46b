/*
 * Sends HTTP/1.1 requests over pooled connections, follows redirects and keeps cookies. Client::Do
 * loops over Client::Send, which adds the jar's cookies and calls Transport::RoundTrip; that takes
 * an idle connection or dials one and hands it to Impl::Send. Impl::Send writes the request, large
 * or unsized bodies on a BodyWriter thread, parses the reply's head and returns a body object that
 * owns the connection from then on. A reply body must be read to its end or closed: that is when
 * its connection goes back to the pool or is closed, and when a Client timeout is cancelled. The
 * pool's lists are shared under one mutex, and connections are closed with that mutex released.
 */
#include "internal/foundation/web/client.h"

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "internal/foundation/base/net_error.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/splice.h"

namespace tolv::web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

// Beast's synchronous read-stream requirements over a Conn; counts the bytes
// read so that a request can tell a connection closed before any reply from
// one that broke in the middle.
class ConnStream {
 public:
  // Keeps a reference, so the connection must outlive the stream; first_byte may be empty and
  // otherwise runs once, at the first non-empty read.
  explicit ConnStream(Conn& c, std::function<void()> first_byte = {})
      : c_(c), first_byte_(std::move(first_byte)) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    // Only the first non-empty buffer is filled: a read stream may return fewer bytes than asked
    // for. Empty buffers are skipped, because a zero-byte result would be taken for the end of the
    // stream.
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto got = c_.Read(static_cast<char*>(b.data()), b.size());
      if (!got) {
        // Beast carries only error codes, so the real error is kept for last_error(). A timeout
        // stays distinguishable because Send turns it into ErrResponseHeaderTimeout; other
        // failures become connection_reset, one of the codes that allow a retry.
        last_error_ = got.error();
        ec = base::IsNetTimeout(got.error()) ? beast::error_code(net::error::timed_out)
                                             : beast::error_code(net::error::connection_reset);
        return 0;
      }
      if (*got == 0) ec = net::error::eof;
      // Tested before read_ grows, which is what makes the callback run once for the stream's
      // whole life, interim replies included.
      if (read_ == 0 && *got > 0 && first_byte_) first_byte_();
      read_ += *got;
      return *got;
    }
    return 0;
  }

  // Beast's stream requirements ask for a throwing overload beside the one that fills an error
  // code.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  const base::Error& last_error() const { return last_error_; }
  uint64_t bytes_read() const { return read_; }

 private:
  Conn& c_;
  std::function<void()> first_byte_;
  base::Error last_error_;
  uint64_t read_ = 0;
};

using Parser = http::response_parser<http::buffer_body>;

// Accepts the characters of an HTTP token; methods, header names and cookie names are checked with
// it. Taking each byte as unsigned matters, since std::isalnum is undefined for the negative
// values that bytes from 0x80 up would have as a signed char.
bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = std::isalnum(c) ||
              (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                             std::string_view::npos);
    if (!ok) return false;
  }
  return true;
}

// CR or LF in a value would end the field's line early and let the rest of it be read as further
// header lines.
bool ValidFieldValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// The first header field that cannot be written as it is; the values are
// left out of the text, since they may hold credentials.
base::Error CheckHeaderFields(const Header& header) {
  for (const auto& f : header.fields()) {
    // BuildHead drops these three from the caller's fields and writes its own, so their values
    // here are not sent.
    if (f.name == "Host" || f.name == "Content-Length" || f.name == "Transfer-Encoding") continue;
    if (!ValidToken(f.name)) {
      return base::Error::New("net/http: invalid header field name " + base::Quote(f.name));
    }
    for (const auto& v : f.values) {
      if (!ValidFieldValue(v)) {
        return base::Error::New("net/http: invalid header field value for " + base::Quote(f.name));
      }
    }
  }
  return {};
}

// Says whether a request may be sent a second time without the caller knowing. The server may have
// acted on the first copy, so only methods without side effects qualify, and a body rules it out
// because Read has already used it up.
bool CanRetry(const ClientRequest& req) {
  if (req.body && req.content_length != 0) return false;
  return req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" ||
         req.method == "TRACE";
}

// A body over a string.
class StringResponseBody : public ResponseBody {
 public:
  explicit StringResponseBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return base::Fail(base::ErrClosed());
    // pos_ never passes the size, so the subtraction cannot wrap; at the end k is 0, which callers
    // read as the end of the body. With 10 bytes, pos_ 8 and n 4, k is 2.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// A request body reading from a string that copies of the request share,
// so that sending it again (a redirect) copies nothing.
class SharedStringBody : public Body {
 public:
  // Each object has its own position over the shared text, so a new one starts at the first byte
  // however far the others have read.
  explicit SharedStringBody(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_->size() - pos_);
    std::memcpy(buf, data_->data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

// Wraps a body so that finish runs once, at whichever comes first: the end of the data, a failed
// read, Close or destruction. It always offers PipeReader, and ReadToPipe answers ErrNotSupported
// when the inner body lacks it.
class FinishBody : public ResponseBody, public PipeReader {
 public:
  FinishBody(std::unique_ptr<ResponseBody> inner, std::function<void()> finish)
      : inner_(std::move(inner)), finish_(std::move(finish)) {}
  ~FinishBody() override { Close(); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto got = inner_->Read(buf, n);
    // A zero count means the end only when bytes were asked for; a read with n == 0 must not
    // trigger finish while data remains.
    if (!got || (*got == 0 && n > 0)) Finish();
    return got;
  }
  base::Error Close() override {
    // The inner body is closed before finish runs, so a finish that cancels the request's context
    // acts on a connection that has already been released.
    base::Error err = inner_->Close();
    Finish();
    return err;
  }
  bool writable() const override { return inner_->writable(); }
  base::Result<size_t> Write(std::string_view data) override { return inner_->Write(data); }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  Header trailer() const override { return inner_->trailer(); }
  base::Result<size_t> ReadToPipe(SplicePipe& pipe, size_t n) override {
    auto* inner = dynamic_cast<PipeReader*>(inner_.get());
    if (inner == nullptr) return base::Fail(ErrNotSupported());
    auto got = inner->ReadToPipe(pipe, n);
    // ErrNotSupported is no end: the caller goes on with Read, so finish must not run yet. Any
    // other error, or zero bytes when some were asked for, is final.
    if (!got ? !base::Is(got.error(), ErrNotSupported()) : (*got == 0 && n > 0)) Finish();
    return got;
  }

 private:
  void Finish() {
    // Read, Close and the destructor can each get here, possibly on different threads; the flag
    // keeps the callback to a single run.
    std::call_once(once_, [this] {
      if (finish_) finish_();
    });
  }
  std::unique_ptr<ResponseBody> inner_;
  std::function<void()> finish_;
  std::once_flag once_;
};

}  // namespace

// Defaults for bodies that can only be read. UpgradedBody overrides both, and FinishBody passes
// them on to the body it wraps.
base::Result<size_t> ResponseBody::Write(std::string_view) { return base::Fail(ErrNotSupported()); }
base::Error ResponseBody::CloseWrite() { return ErrNotSupported(); }

namespace {
constexpr size_t kForwardBuffer = 256 * 1024;
// Below this a pipe costs more system calls than it saves copying.
constexpr int64_t kSpliceAtLeast = 64 * 1024;
}  // namespace

// Copies body to w until the body ends, through a kernel pipe where both sides allow it and
// through a buffer otherwise. On success it returns an empty error and leaves body open for the
// caller to close; on failure it closes body itself.
base::Error ForwardBody(ResponseWriter& w, ResponseBody& body, int64_t length) {
  // The two failure paths differ: when the source breaks, the reply already under way is
  // interrupted too; when the reply breaks, only the source needs closing.
  auto read_failed = [&](base::Error err) {
    (void)body.Close();
    (void)w.Interrupt();
    return err;
  };
  auto write_failed = [&](base::Error err) {
    (void)body.Close();
    return err;
  };
  // The kernel path needs a pipe and a reply that takes bytes from one (the
  // call with the empty pipe also sends the status and header).
  auto* to = dynamic_cast<PipeWriter*>(&w);
  auto* from = dynamic_cast<PipeReader*>(&body);
  std::unique_ptr<SplicePipe> pipe;
  // An unknown length, given as a negative number, is below the threshold and so takes the
  // buffered path.
  if (to != nullptr && from != nullptr && length >= kSpliceAtLeast) {
    // Failing to open a pipe is not an error here: pipe stays null and the loop copies through
    // memory.
    if (auto p = SplicePipe::Open()) pipe = std::move(*p);
  }
  if (pipe) {
    if (auto ready = to->WriteFromPipe(*pipe); !ready) {
      if (!base::Is(ready.error(), ErrNotSupported())) return write_failed(ready.error());
      // Dropping the pipe sends the whole body down the buffered path, while any other error from
      // this first call ends the transfer.
      pipe.reset();
    }
  }
  std::string buf;
  for (;;) {
    if (pipe) {
      auto n = from->ReadToPipe(*pipe, pipe->capacity());
      if (n) {
        if (*n == 0) return {};
        if (auto put = to->WriteFromPipe(*pipe); !put) return write_failed(put.error());
        continue;
      }
      // ErrNotSupported falls through to one ordinary Read, and the next turn tries the pipe
      // again. ConnBody gives this answer while its parser's buffer still holds body bytes, so a
      // transfer can begin with copies and then change over to the pipe.
      if (!base::Is(n.error(), ErrNotSupported())) return read_failed(n.error());
      // Bytes the body holds in memory come first, the ordinary way.
    }
    // Allocated at the first buffered read, so a transfer that stays on the pipe does not pay for
    // the 256 KiB.
    if (buf.empty()) buf.resize(kForwardBuffer);
    auto n = body.Read(buf.data(), buf.size());
    if (!n) return read_failed(n.error());
    if (*n == 0) return {};
    if (auto put = w.Write(std::string_view(buf.data(), *n)); !put) {
      return write_failed(put.error());
    }
    (void)w.Flush();
  }
}

namespace {

// Presents the two-way body of an upgraded reply as a Conn, owning the body and closing it on
// destruction. Deadlines are refused, since a ResponseBody has no means to set them.
class UpgradedBodyConn : public Conn {
 public:
  explicit UpgradedBodyConn(std::unique_ptr<ResponseBody> body) : body_(std::move(body)) {}
  ~UpgradedBodyConn() override { (void)body_->Close(); }
  base::Result<size_t> Read(char* buf, size_t n) override { return body_->Read(buf, n); }
  base::Result<size_t> Write(std::string_view data) override { return body_->Write(data); }
  base::Error Close() override { return body_->Close(); }
  base::Error CloseWrite() override { return body_->CloseWrite(); }
  base::Error SetReadDeadline(base::Clock::time_point) override { return ErrNotSupported(); }
  base::Error SetWriteDeadline(base::Clock::time_point) override { return ErrNotSupported(); }

 private:
  std::unique_ptr<ResponseBody> body_;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> UpgradedConn(std::unique_ptr<ResponseBody> body) {
  // Only a body that reports itself writable can be a connection. The body was passed by value, so
  // a refused one is destroyed on return.
  if (!body || !body->writable()) return base::Fail(ErrNotSupported());
  return std::unique_ptr<Conn>(std::make_unique<UpgradedBodyConn>(std::move(body)));
}

std::unique_ptr<ResponseBody> NewStringResponseBody(std::string data) {
  return std::make_unique<StringResponseBody>(std::move(data));
}

std::unique_ptr<ResponseBody> WithFinish(std::unique_ptr<ResponseBody> body,
                                         std::function<void()> finish) {
  return std::make_unique<FinishBody>(std::move(body), std::move(finish));
}

const base::Error& ErrResponseHeaderTimeout() {
  return base::Sentinel<ErrResponseHeaderTimeout>("net/http: timeout awaiting response headers");
}

const base::Error& ErrResponseHeaderTooLarge() {
  return base::Sentinel<ErrResponseHeaderTooLarge>(
      "net/http: server response headers exceeded the limit; aborted");
}

base::Result<ClientRequest> NewRequest(const base::Context& ctx, std::string_view method,
                                       std::string_view url) {
  // The method is written as it stands into the request line, so a space or a line break in it
  // would change the request's framing.
  if (!ValidToken(method)) {
    return base::Fail("net/http: invalid method " + base::Quote(method));
  }
  auto u = url::Parse(url);
  if (!u) return base::Fail(u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return base::Fail("unsupported protocol scheme " + base::Quote(u->scheme));
  }
  ClientRequest req;
  req.method = std::string(method);
  req.url = std::move(*u);
  req.ctx = ctx;
  return req;
}

base::Result<ClientRequest> NewRequest(const base::Context& ctx, std::string_view method,
                                       std::string_view url, std::string body) {
  auto req = NewRequest(ctx, method, url);
  if (!req) return req;
  // The size has to be taken before the string is moved into shared storage below.
  req->content_length = static_cast<int64_t>(body.size());
  auto shared = std::make_shared<const std::string>(std::move(body));
  req->body = std::make_shared<SharedStringBody>(shared);
  // A 307 or 308 redirect needs the body from its start: each call makes a new reader over the
  // same text. The lambda shares ownership, so the text lasts as long as any copy of the request.
  req->get_body = [shared]() -> base::Result<std::shared_ptr<Body>> {
    return std::make_shared<SharedStringBody>(shared);
  };
  return req;
}

// ---- Connection pool -----------------------------------------------------------

namespace {

// One connection of the pool with the read buffer that belongs to it.
struct PersistConn {
  // Bytes read past one reply stay in buf, so the connection and its buffer must travel together.
  // key names the list that Put returns the connection to, and idle_since is set by Put each time.
  std::unique_ptr<Conn> conn;
  beast::flat_buffer buf;
  std::string key;
  base::Clock::time_point idle_since;
};

}  // namespace

// The connection pool, shared with reply bodies through weak pointers: a body that outlives the
// Transport finds the pool gone and closes its connection itself. mu guards idle, idle_count,
// closed and the starting of the reaper.
struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  explicit Impl(TransportOptions o) : options(std::move(o)) {
    if (!options.dialer) options.dialer = std::make_shared<TCPDialer>();
  }

  TransportOptions options;
  mutable std::mutex mu;
  std::condition_variable cv;
  // In each list the front has been idle longest, as Put appends and Get takes from the back.
  // idle_count is the sum of the list sizes, so each push, pop or clear must adjust it; empty
  // lists are erased to keep keys from piling up.
  std::map<std::string, std::deque<std::shared_ptr<PersistConn>>> idle;
  size_t idle_count = 0;
  bool closed = false;
  std::thread reaper;
  // The reaper waits with no deadline (no idle connection was left when it
  // last looked); guarded by mu.
  bool reaper_unbounded = false;
  std::atomic<uint64_t> dials{0};

  // A live idle connection for key, or null. Connections that the server
  // closed while they waited are found and dropped here.
  std::shared_ptr<PersistConn> Get(const std::string& key) {
    for (;;) {
      std::vector<std::shared_ptr<PersistConn>> stale;
      std::shared_ptr<PersistConn> found;
      {
        std::lock_guard lock(mu);
        auto it = idle.find(key);
        if (it == idle.end()) return nullptr;
        auto& list = it->second;
        while (!list.empty()) {
          auto pc = list.back();  // the most recently used one
          list.pop_back();
          --idle_count;
          // The back is the newest entry, so when it has expired the older ones have too, and this
          // loop empties the list.
          if (Expired(*pc, base::Clock::now())) {
            stale.push_back(std::move(pc));
            continue;
          }
          found = std::move(pc);
          break;
        }
        if (list.empty()) idle.erase(it);
      }
      // Closing, and the probe in StillOpen, touch the network and so happen after mu is released.
      // A connection that fails the probe is closed and the search starts again, until a live one
      // is found or the list is gone.
      for (auto& pc : stale) pc->conn->Close();
      if (!found || StillOpen(*found)) return found;
      found->conn->Close();
    }
  }

  // Whether an idle connection is still usable: a read with a deadline that
  // has already passed must time out. An end of stream (the server closed
  // it) or bytes nobody asked for mean it is not.
  static bool StillOpen(PersistConn& pc) {
    // Leftover bytes belong to no request, and the next reply would be parsed starting with them.
    if (pc.buf.size() > 0) return false;
    // If the deadline cannot be set the probe might block, so it is skipped and the connection is
    // taken as usable.
    if (pc.conn->SetReadDeadline(base::Clock::now() - std::chrono::seconds(1))) return true;
    char c;
    auto got = pc.conn->Read(&c, 1);
    // Clears the past deadline; left in place it would make the next request's first read time
    // out.
    pc.conn->SetReadDeadline({});
    return !got && base::IsNetTimeout(got.error());
  }

  // An idle timeout of zero or less means connections do not expire.
  bool Expired(const PersistConn& pc, base::Clock::time_point now) const {
    return options.idle_conn_timeout > std::chrono::nanoseconds::zero() &&
           now - pc.idle_since >= options.idle_conn_timeout;
  }

  // Takes back a connection whose reply was read cleanly, or closes it when the pool is shut,
  // keep-alive is off or the host's list is full.
  void Put(std::shared_ptr<PersistConn> pc) {
    std::shared_ptr<PersistConn> evicted;
    {
      std::lock_guard lock(mu);
      auto& list = idle[pc->key];
      if (closed || options.disable_keep_alives || options.max_idle_conns_per_host <= 0 ||
          list.size() >= static_cast<size_t>(options.max_idle_conns_per_host)) {
        // idle[key] above creates a list when there was none, so a refused connection must not
        // leave an empty one behind. This comes before the move below, which empties pc.
        if (list.empty()) idle.erase(pc->key);
        evicted = std::move(pc);
      } else {
        pc->idle_since = base::Clock::now();
        list.push_back(std::move(pc));
        ++idle_count;
        // The total limit is enforced after adding: with a limit of 2, a third connection makes
        // the count 3, and the one idle longest, whatever its host, is taken out to bring it back
        // to 2.
        if (options.max_idle_conns > 0 &&
            idle_count > static_cast<size_t>(options.max_idle_conns)) {
          evicted = PopOldestLocked();
        }
        StartReaperLocked();
        // A reaper that waits for a deadline wakes by then and finds this
        // connection, whose own deadline is later; only one that waits
        // for the pool to fill again is told. Waking it for every
        // returned connection would cost each request a thread wake-up.
        if (reaper_unbounded) cv.notify_all();
      }
    }
    // Closed here, after the lock's scope, so that a slow close does not hold up other requests.
    if (evicted) evicted->conn->Close();
  }

  // Must be called with mu held. Comparing the front of each list is enough, since each front is
  // the oldest of its key. Returns null when nothing is idle; the caller closes the result once it
  // has released the lock.
  std::shared_ptr<PersistConn> PopOldestLocked() {
    auto oldest = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (it->second.empty()) continue;
      if (oldest == idle.end() ||
          it->second.front()->idle_since < oldest->second.front()->idle_since) {
        oldest = it;
      }
    }
    if (oldest == idle.end()) return nullptr;
    auto pc = oldest->second.front();
    oldest->second.pop_front();
    if (oldest->second.empty()) idle.erase(oldest);
    --idle_count;
    return pc;
  }

  // Closes idle connections as their time runs out, on a thread started
  // with the first idle connection.
  void StartReaperLocked() {
    // Must be called with mu held. A joinable thread means the reaper is already running, and
    // without an idle timeout there is nothing for it to do.
    if (reaper.joinable() || options.idle_conn_timeout <= std::chrono::nanoseconds::zero()) return;
    // The thread uses a plain this pointer, which holds because Shutdown joins it before the Impl
    // goes away.
    reaper = std::thread([this] {
      std::unique_lock lock(mu);
      while (!closed) {
        auto now = base::Clock::now();
        std::vector<std::shared_ptr<PersistConn>> expired;
        std::optional<base::Clock::time_point> next;
        for (auto it = idle.begin(); it != idle.end();) {
          auto& list = it->second;
          // Entries are ordered by age, so the scan of a list can stop at the first one that has
          // not expired.
          while (!list.empty() && Expired(*list.front(), now)) {
            expired.push_back(list.front());
            list.pop_front();
            --idle_count;
          }
          if (!list.empty()) {
            auto t = list.front()->idle_since +
                     std::chrono::duration_cast<base::Clock::duration>(options.idle_conn_timeout);
            if (!next || t < *next) next = t;
          }
          // erase returns the next valid iterator; advancing an erased one would be undefined.
          it = list.empty() ? idle.erase(it) : std::next(it);
        }
        if (!expired.empty()) {
          lock.unlock();
          for (auto& pc : expired) pc->conn->Close();
          expired.clear();
          lock.lock();
          // While the lock was released for the closes the lists may have changed and closed may
          // have been set, so next is out of date: check and scan again before waiting.
          continue;
        }
        // next is the earliest expiry over all lists. An early or spurious wake-up does no harm,
        // since the loop scans afresh each time.
        if (next) {
          cv.wait_until(lock, *next);
        } else {
          reaper_unbounded = true;
          cv.wait(lock);
          reaper_unbounded = false;
        }
      }
    });
  }

  void CloseIdle() {
    std::vector<std::shared_ptr<PersistConn>> all;
    {
      std::lock_guard lock(mu);
      for (auto& [key, list] : idle) {
        // Collects the connections under the lock and closes them after it. Those in use by a
        // request are not in the lists and are not touched.
        for (auto& pc : list) all.push_back(std::move(pc));
      }
      idle.clear();
      idle_count = 0;
    }
    for (auto& pc : all) pc->conn->Close();
  }

  void Shutdown() {
    {
      std::lock_guard lock(mu);
      // From here on Put closes what it is given instead of storing it, so replies still being
      // read cannot refill the pool.
      closed = true;
      cv.notify_all();
    }
    // Joined without holding mu, because the reaper needs it to return from its wait and see
    // closed. CloseIdle then runs with no reaper working on the lists.
    if (reaper.joinable()) reaper.join();
    CloseIdle();
  }

  // Opens a connection for the request's URL, with a TLS handshake for https, and gives it an
  // empty read buffer. The trace callbacks run on this thread, and the done callbacks run on
  // failure as well.
  base::Result<std::shared_ptr<PersistConn>> Dial(const ClientRequest& req,
                                                  const std::string& key) {
    const base::Context& ctx = req.ctx;
    std::string address = req.url.HostPort();
    const ClientTrace* trace = req.trace.get();
    if (trace && trace->connect_start) trace->connect_start(address);
    auto conn = options.dialer->Dial(ctx, "tcp", address);
    if (trace && trace->connect_done) trace->connect_done(conn ? base::Error() : conn.error());
    if (!conn) return base::Fail(conn.error());
    // Counted once the dialer succeeds, so a connection whose TLS handshake then fails is included
    // in Dials().
    dials.fetch_add(1);
    if (req.url.scheme == "https") {
      base::Context hctx = ctx;
      // Starts as a no-op so that cancel() can be called below whether or not a handshake timeout
      // was set.
      base::CancelFunc cancel = [] {};
      if (options.tls_handshake_timeout > std::chrono::nanoseconds::zero()) {
        std::tie(hctx, cancel) = base::WithTimeout(ctx, options.tls_handshake_timeout);
      }
      if (trace && trace->tls_handshake_start) trace->tls_handshake_start();
      auto tls = TLSClient(hctx, std::move(*conn), options.tls, req.url.host);
      cancel();
      if (trace && trace->tls_handshake_done)
        trace->tls_handshake_done(tls ? base::Error() : tls.error());
      if (!tls) return base::Fail(tls.error());
      conn = std::move(tls);
    }
    auto pc = std::make_shared<PersistConn>();
    pc->conn = std::move(*conn);
    pc->key = key;
    // Beast reads as much as the buffer has room for: a roomy buffer keeps a
    // download from turning into many small reads.
    pc->buf.reserve(64 * 1024);
    // A reply's head and its trailer are parsed whole from this buffer: it
    // may hold no more than the head limit and one read besides.
    constexpr size_t kOneRead = 64 * 1024;
    // The sum is capped instead of wrapping around. With a head limit of 1,048,576 the buffer may
    // grow to 1,114,112 bytes; past that Beast reports buffer_overflow, which ConnBody::Read
    // reports as a header that is too large.
    pc->buf.max_size(options.max_response_header_bytes > SIZE_MAX - kOneRead
                         ? SIZE_MAX
                         : options.max_response_header_bytes + kOneRead);
    return pc;
  }

  base::Result<ClientResponse> Send(const ClientRequest& req, std::shared_ptr<PersistConn> pc,
                                    bool reused, bool* retry);
};

namespace {

// The request line and header.
base::Result<std::string> BuildHead(const ClientRequest& req, bool keep_alive) {
  std::string head;
  head.reserve(512);
  head += req.method;
  head += ' ';
  head += req.url.RequestURI();
  head += " HTTP/1.1\r\nHost: ";
  head += req.host.empty() ? req.url.Host() : req.host;
  head += "\r\n";
  // A null body or a length of 0 means no body; a negative length means a body of unknown size,
  // which is sent chunked.
  const bool has_body = req.body != nullptr && req.content_length != 0;
  if (base::Error err = CheckHeaderFields(req.header)) return base::Fail(err);
  for (const auto& f : req.header.fields()) {
    // The framing must agree with what WriteBody sends, so it is derived from content_length below
    // and not taken from the caller's fields.
    if (f.name == "Host" || f.name == "Content-Length" || f.name == "Transfer-Encoding") continue;
    for (const auto& v : f.values) {
      head += f.name;
      head += ": ";
      head += v;
      head += "\r\n";
    }
  }
  if (has_body && req.content_length > 0) {
    head += "Content-Length: " + std::to_string(req.content_length) + "\r\n";
  } else if (has_body) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // States that the body is empty for methods that normally carry one, so that the server does
    // not have to guess or demand a length.
    head += "Content-Length: 0\r\n";
  }
  // A Connection field set by the caller, such as one asking for an upgrade, has been written
  // above and is left to stand alone.
  if (!keep_alive && !req.header.Has("Connection")) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// Sends the head and the body (chunked when length < 0). *local is set when
// the failure is the body's own (a failed read, fewer bytes than declared)
// rather than the connection's.
base::Error WriteBody(Conn& conn, std::string head, Body& body, int64_t length, bool* local) {
  *local = false;
  // The head and the first piece of the body go out together.
  constexpr size_t kChunk = 64 * 1024;
  std::string out = std::move(head);
  std::vector<char> buf(kChunk);
  const bool chunked = length < 0;
  int64_t left = length;
  int64_t sent = 0;
  for (;;) {
    // Never asks for more than the declared rest, so surplus bytes in the body are not sent. For a
    // length of 100,000 the reads ask for 65,536 and then 34,464, if each is filled; then want is
    // 0 and the loop ends below.
    size_t want = chunked ? kChunk : static_cast<size_t>(std::min<int64_t>(left, kChunk));
    size_t got = 0;
    if (want > 0) {
      auto r = body.Read(buf.data(), want);
      if (!r) {
        *local = true;
        return base::Wrap(r.error(), "net/http: reading the request body");
      }
      got = *r;
    }
    if (got == 0) {
      // The body ended before its declared length. The server is still waiting for the missing
      // bytes, so the request cannot be completed on this connection.
      if (!chunked && left > 0) {
        *local = true;
        return base::Error::New("net/http: ContentLength=" + std::to_string(length) +
                                " with Body length " + std::to_string(sent));
      }
      // The zero-size chunk ends a chunked body. If the body gave no bytes at all, out still holds
      // the head, and both leave in this one write.
      if (chunked) out += "0\r\n\r\n";
      if (!out.empty()) {
        if (auto w = conn.Write(out); !w) return w.error();
      }
      return {};
    }
    sent += static_cast<int64_t>(got);
    if (chunked) {
      char size[24];
      // The chunk size goes out in hex: 65,536 bytes become "10000". At most 16 digits, CR, LF and
      // the terminating NUL make 19 bytes, within the 24 reserved.
      std::snprintf(size, sizeof size, "%zx\r\n", got);
      out += size;
      out.append(buf.data(), got);
      out += "\r\n";
    } else {
      out.append(buf.data(), got);
      left -= static_cast<int64_t>(got);
    }
    if (auto w = conn.Write(out); !w) return w.error();
    out.clear();
  }
}

// Sends a request body on a thread of its own while the reply is read, so
// that a server answering before the body has all arrived (an echo, an
// early refusal) is heard instead of both sides waiting on full socket
// buffers. The body must stay valid until the reply body is finished.
class BodyWriter {
 public:
  static std::shared_ptr<BodyWriter> Start(Conn* conn, std::string head, std::shared_ptr<Body> body,
                                           int64_t length) {
    std::shared_ptr<BodyWriter> w(new BodyWriter);
    // The thread gets a plain pointer, which the joining destructor keeps valid. If it held a
    // shared_ptr it could drop the last reference itself and end up joining itself.
    BodyWriter* self = w.get();
    w->thread_ =
        std::thread([self, conn, head = std::move(head), body = std::move(body), length]() mutable {
          bool local = false;
          base::Error err = WriteBody(*conn, std::move(head), *body, length, &local);
          // A body that failed leaves the request unfinishable: end it.
          if (err && local) conn->Close();
          // Results are stored after the connection work is over, so done() == true means the
          // thread will not write to the connection again.
          std::lock_guard lock(self->mu_);
          self->err_ = std::move(err);
          self->local_ = local;
          self->done_ = true;
        });
    return w;
  }
  ~BodyWriter() { Join(); }

  void Join() {
    // Release, Close and the destructor may each join, while a std::thread can be joined once.
    // Later callers return at once, and concurrent ones wait until the join is over.
    std::call_once(joined_, [this] {
      if (thread_.joinable()) thread_.join();
    });
  }
  bool done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  base::Error err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  // The body's own failure, once finished; empty otherwise.
  base::Error local_err() const {
    std::lock_guard lock(mu_);
    return local_ ? err_ : base::Error();
  }

 private:
  BodyWriter() = default;
  std::thread thread_;
  std::once_flag joined_;
  mutable std::mutex mu_;
  base::Error err_;
  bool local_ = false;
  bool done_ = false;
};

// A reply body read from a pooled connection.
class ConnBody : public ResponseBody, public PipeReader {
 public:
  ConnBody(std::shared_ptr<PersistConn> pc, std::unique_ptr<Parser> parser,
           std::weak_ptr<Transport::Impl> pool, std::function<bool()> stop_cancel, bool reusable,
           base::Context ctx, std::shared_ptr<BodyWriter> writer)
      : pc_(std::move(pc)),
        parser_(std::move(parser)),
        pool_(std::move(pool)),
        stop_cancel_(std::move(stop_cancel)),
        reusable_(reusable),
        ctx_(std::move(ctx)),
        writer_(std::move(writer)) {
    // Counted before any of the body is parsed, since the parser adds trailer fields to the same
    // container.
    for (auto it = parser_->get().begin(); it != parser_->get().end(); ++it) ++head_fields_;
    // A reply with nothing to read, such as one to HEAD or one with a length of 0, gives its
    // connection back here, before the caller has even received the body object.
    if (parser_->is_done()) Release(true);
  }

  Header trailer() const override {
    std::lock_guard lock(mu_);
    return trailer_;
  }
  ~ConnBody() override { Close(); }

  base::Result<size_t> Read(char* out, size_t n) override {
    // An error is final: once set, each later Read returns it again, and after a clean end each
    // later Read returns 0.
    if (err_) return base::Fail(err_);
    if (done_) return size_t{0};
    if (n == 0) return size_t{0};
    StartRawWhenReady();
    if (raw_left_ > 0) return ReadRaw(out, n);
    ConnStream stream(*pc_->conn);
    for (;;) {
      // The parser writes into the caller's memory and lowers size as it goes, so n minus what is
      // left is the number of bytes delivered.
      auto& body = parser_->get().body();
      body.data = out;
      body.size = n;
      body.more = true;
      beast::error_code ec;
      http::read_some(stream, pc_->buf, *parser_, ec);
      size_t got = n - parser_->get().body().size;
      // need_buffer only says that the caller's buffer is full, which is an ordinary result here.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // The order matters: Close and a cancelled context both close the connection, which shows
        // up as a network error. Testing them first reports the cause instead of its symptom.
        if (closed_.load()) {
          err_ = base::ErrClosed();
        } else if (ctx_.done()) {
          err_ = base::Wrap(ctx_.err(), "net/http: request canceled");
        } else if (ec == http::error::partial_message || ec == net::error::eof) {
          err_ = base::ErrUnexpectedEOF();
        } else if (ec == http::error::buffer_overflow) {
          err_ = ErrResponseHeaderTooLarge();  // a trailer past the head limit
        } else if (stream.last_error()) {
          err_ = stream.last_error();
        } else {
          err_ = base::Error::New("net/http: invalid response body: " + ec.message());
        }
        Release(false);
        // Bytes decoded before the failure are still delivered; the error waits in err_ for the
        // next call.
        if (got > 0) return got;
        return base::Fail(err_);
      }
      if (parser_->is_done()) {
        done_ = true;
        KeepTrailer();
        Release(true);
      }
      // One pass may consume only chunk framing and yield no body bytes. Returning 0 then would
      // tell the caller that the body had ended, so the loop goes on.
      if (got > 0 || done_) return got;
    }
  }

  // Once the parser's buffer holds none of a body of known length, the rest
  // of it is read raw (ReadRaw, ReadToPipe): this notes how much that is.
  void StartRawWhenReady() {
    // For example, with a length of 1,000,000 of which 60,000 arrived along with the head, the
    // parser hands out those 60,000 and raw_left_ then becomes 940,000. Chunked bodies, and bodies
    // that end with the connection, stay with the parser.
    if (raw_left_ == 0 && pc_->buf.size() == 0 && !parser_->is_done() && !parser_->chunked()) {
      if (auto left = parser_->content_length_remaining()) raw_left_ = *left;
    }
  }

  // The rest of a body of known length once the parser's buffer holds none
  // of it: no framing is left to decode, so it comes straight from the
  // connection into the caller's buffer, in reads as large as the caller's,
  // without the parser's copy and its 64 KiB reads. The parser is not used
  // again for this reply.
  base::Result<size_t> ReadRaw(char* out, size_t n) {
    // Capped at the rest of this body, so that a read cannot take bytes belonging to whatever
    // follows on the connection.
    return RawResult(pc_->conn->Read(out, static_cast<size_t>(std::min<uint64_t>(n, raw_left_))));
  }

  // ReadRaw with the bytes moved into pipe, when the connection is a plain
  // socket.
  base::Result<size_t> ReadToPipe(SplicePipe& pipe, size_t n) override {
    if (err_) return base::Fail(err_);
    if (done_ || n == 0) return size_t{0};
    StartRawWhenReady();
    // Other kinds of connection, and bodies not yet in the raw stage, answer ErrNotSupported
    // without setting err_, so the caller can go on with Read.
    auto* plain = raw_left_ > 0 ? dynamic_cast<SocketConn*>(pc_->conn.get()) : nullptr;
    Socket* socket = plain != nullptr ? plain->RawSocket() : nullptr;
    if (socket == nullptr) return base::Fail(ErrNotSupported());
    return RawResult(socket->SpliceIn(pipe, static_cast<size_t>(std::min<uint64_t>(n, raw_left_))));
  }

  base::Result<size_t> RawResult(base::Result<size_t> got) {
    // Shared end of both raw paths. Their callers return early for n == 0, so zero bytes here
    // means that the connection ended with part of the body still due.
    if (!got || *got == 0) {
      if (closed_.load()) {
        err_ = base::ErrClosed();
      } else if (ctx_.done()) {
        err_ = base::Wrap(ctx_.err(), "net/http: request canceled");
      } else if (!got) {
        err_ = got.error();
      } else {
        err_ = base::ErrUnexpectedEOF();
      }
      Release(false);
      return base::Fail(err_);
    }
    raw_left_ -= *got;
    // The parser knows nothing of the raw bytes, so done_ marks the end here, and the connection
    // is released as soon as the last byte arrives.
    if (raw_left_ == 0) {
      done_ = true;
      Release(true);
    }
    return *got;
  }

  base::Error Close() override {
    {
      // closed_ is set before the connection is closed, so that a Read woken by the close reports
      // ErrClosed. The lock is dropped first because Release takes it too. Closing before the end
      // of the body costs the connection; after the end it does nothing.
      std::lock_guard lock(mu_);
      if (released_) return {};
      closed_.store(true);
    }
    // Wakes a read blocked on another thread; that thread releases.
    pc_->conn->Close();
    Release(false);
    return {};
  }

 private:
  // The fields the parser added after the head: the trailer of a chunked
  // body.
  void KeepTrailer() {
    if (!parser_->chunked()) return;
    Header t;
    size_t i = 0;
    for (const auto& f : parser_->get()) {
      if (i++ < head_fields_) continue;
      t.Add(f.name_string(), std::string(f.value()));
    }
    std::lock_guard lock(mu_);
    trailer_ = std::move(t);
  }

  // Gives the connection back to the pool, or closes it; once. A request
  // body still being sent costs the connection.
  void Release(bool clean) {
    bool reuse = false;
    {
      std::lock_guard lock(mu_);
      if (released_) return;
      released_ = true;
      done_ = done_ || clean;
      // Stopping fails when the cancel callback has already started. That callback closes the
      // connection, which therefore must not reach the pool.
      const bool cancel_ran = !stop_cancel_();
      reuse = clean && reusable_ && !cancel_ran && !closed_.load();
    }
    // A server may answer before it has received the whole request. If the writer is still
    // sending, the rest of that body would run into the next request on this connection, so it is
    // reused only after a finished and successful send.
    if (reuse && writer_) {
      if (writer_->done()) {
        writer_->Join();
        reuse = !writer_->err();
      } else {
        reuse = false;
      }
    }
    // No pool is left once the Transport has been destroyed; the connection is then closed.
    auto pool = pool_.lock();
    if (reuse && pool) {
      pool->Put(pc_);
    } else {
      pc_->conn->Close();
    }
    // Joined after the close, which wakes a writer blocked on a full socket. Joining first could
    // wait forever for a server that has stopped reading. In the reuse case the writer was joined
    // above.
    if (writer_) writer_->Join();
  }

  std::shared_ptr<PersistConn> pc_;
  std::unique_ptr<Parser> parser_;
  std::weak_ptr<Transport::Impl> pool_;
  std::function<bool()> stop_cancel_;
  const bool reusable_;
  base::Context ctx_;
  std::shared_ptr<BodyWriter> writer_;
  mutable std::mutex mu_;
  bool released_ = false;
  std::atomic<bool> closed_{false};
  bool done_ = false;
  uint64_t raw_left_ = 0;  // body bytes ReadRaw has yet to read
  size_t head_fields_ = 0;  // fields of the reply head
  Header trailer_;
  base::Error err_;
};

// The body of a 101 reply: the upgraded connection, with the bytes already
// read past the reply's head first.
class UpgradedBody : public ResponseBody {
 public:
  UpgradedBody(std::shared_ptr<PersistConn> pc, std::function<bool()> stop_cancel,
               std::shared_ptr<BodyWriter> writer)
      : pc_(std::move(pc)), stop_cancel_(std::move(stop_cancel)), writer_(std::move(writer)) {}
  ~UpgradedBody() override { Close(); }

  base::Result<size_t> Read(char* out, size_t n) override {
    {
      // A server may send its first bytes of the new protocol together with the 101 head; they sit
      // in the buffer and must come out first. The lock is let go before the connection is read,
      // so a blocked Read does not hold it.
      std::lock_guard lock(mu_);
      if (pc_->buf.size() > 0 && n > 0) {
        size_t k = std::min(n, pc_->buf.size());
        std::memcpy(out, pc_->buf.data().data(), k);
        pc_->buf.consume(k);
        return k;
      }
    }
    return pc_->conn->Read(out, n);
  }
  bool writable() const override { return true; }
  base::Result<size_t> Write(std::string_view data) override { return pc_->conn->Write(data); }
  base::Error CloseWrite() override { return pc_->conn->CloseWrite(); }
  base::Error Close() override {
    // The close comes first so that a request body still being sent is unblocked before it is
    // joined. The connection never returns to the pool, as it no longer speaks HTTP.
    base::Error err = pc_->conn->Close();
    std::call_once(stopped_, [this] {
      stop_cancel_();
      if (writer_) writer_->Join();
    });
    return err;
  }

 private:
  std::shared_ptr<PersistConn> pc_;
  std::function<bool()> stop_cancel_;
  std::shared_ptr<BodyWriter> writer_;
  std::mutex mu_;
  std::once_flag stopped_;
};

}  // namespace

// Runs one exchange on pc: writes the request, reads heads until a final one arrives and hands the
// connection to the reply's body. On failure the connection is closed, and *retry says whether
// RoundTrip may try once more on another.
base::Result<ClientResponse> Transport::Impl::Send(const ClientRequest& req,
                                                   std::shared_ptr<PersistConn> pc, bool reused,
                                                   bool* retry) {
  *retry = false;
  const base::Context& ctx = req.ctx;
  // The callback may already be running on the cancelling thread when the
  // request stops it, and the reply may then be finished and the connection
  // freed on this one: it holds the connection while it closes it.
  auto stop_cancel = base::AfterFunc(ctx, [weak = std::weak_ptr<PersistConn>(pc)] {
    if (auto held = weak.lock()) held->conn->Close();
  });
  std::shared_ptr<BodyWriter> writer;
  // Common exit for failures. Closing the connection unblocks the writer so that it can be joined.
  // Then the most telling error wins: the request body's own failure, next a cancelled context,
  // and last the error passed in.
  auto fail = [&](base::Error err) -> base::Result<ClientResponse> {
    stop_cancel();
    pc->conn->Close();
    if (writer) {
      writer->Join();
      if (base::Error local = writer->local_err()) return base::Fail(local);
    }
    if (ctx.done()) return base::Fail(base::Wrap(ctx.err(), "net/http: request canceled"));
    return base::Fail(err);
  };

  const bool keep_alive = !options.disable_keep_alives && !req.close;
  auto head = BuildHead(req, keep_alive);
  if (!head) return fail(head.error());
  base::Error write_err;
  // A small body of known length fits the socket's buffer and goes out on
  // this thread; a larger one or a stream is sent while the reply is read.
  constexpr int64_t kInlineBody = 64 * 1024;
  if (req.body != nullptr && (req.content_length < 0 || req.content_length > kInlineBody)) {
    writer = BodyWriter::Start(pc->conn.get(), std::move(*head), req.body, req.content_length);
  } else if (req.body != nullptr && req.content_length > 0) {
    bool local = false;
    write_err = WriteBody(*pc->conn, std::move(*head), *req.body, req.content_length, &local);
    // A request whose own body failed cannot be completed, so no reply is awaited.
    if (local) return fail(write_err);
  } else if (auto w = pc->conn->Write(*head); !w) {
    // A failed write is only noted. A server that refuses early may have replied before closing,
    // and that reply is worth more to the caller, so write_err is returned only if no head can be
    // read.
    write_err = w.error();
  }
  const ClientTrace* trace = req.trace.get();
  if (trace && trace->wrote_request) trace->wrote_request(write_err);

  // One stream serves the interim and final heads, so its byte count covers everything received
  // for this request.
  ConnStream stream(*pc->conn, trace ? trace->got_first_response_byte : std::function<void()>());
  // Set once before the loop, so interim replies do not extend the time allowed for the final
  // head.
  if (options.response_header_timeout > std::chrono::nanoseconds::zero()) {
    pc->conn->SetReadDeadline(
        base::Clock::now() +
        std::chrono::duration_cast<base::Clock::duration>(options.response_header_timeout));
  }
  std::unique_ptr<Parser> parser;
  for (;;) {
    // A Beast parser handles a single message, so each head needs a new one. pc->buf is kept, as
    // it may already hold the start of the next head.
    parser = std::make_unique<Parser>();
    parser->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(options.max_response_header_bytes, UINT32_MAX)));
    // Removes Beast's default limit on body size; the body is streamed to the caller and not
    // gathered in memory.
    parser->body_limit(boost::none);
    // A reply to HEAD may state a length with no body following; without this the parser would
    // wait for bytes that do not come.
    if (req.method == "HEAD") parser->skip(true);
    beast::error_code ec;
    http::read_header(stream, pc->buf, *parser, ec);
    if (ec) {
      // A server may close an idle connection just as the request goes out. If nothing at all came
      // back on a reused connection, the failure is put down to that, and a request that CanRetry
      // accepts may go again. One received byte rules it out, since the server had begun to
      // answer.
      if (reused && stream.bytes_read() == 0 && pc->buf.size() == 0 && CanRetry(req) &&
          !ctx.done() &&
          (ec == net::error::eof || ec == net::error::connection_reset ||
           ec == http::error::end_of_stream)) {
        *retry = true;
      }
      if (ec == http::error::header_limit) return fail(ErrResponseHeaderTooLarge());
      if (ec == net::error::timed_out) return fail(ErrResponseHeaderTimeout());
      if (write_err) return fail(write_err);
      if (ec == net::error::eof || ec == http::error::end_of_stream ||
          ec == http::error::partial_message) {
        return fail(base::Wrap(base::ErrEOF(), reused ? "net/http: server closed idle connection"
                                                      : "net/http: server closed the connection"));
      }
      if (stream.last_error()) return fail(stream.last_error());
      if (pc->buf.size() > 0) {
        std::string start(static_cast<const char*>(pc->buf.data().data()),
                          std::min<size_t>(pc->buf.size(), 16));
        // A server expecting TLS may answer plain HTTP with a TLS record; a reply starting with
        // this byte gets a clearer message than a parse error.
        if (!start.empty() && start[0] == 0x15) {
          return fail(
              base::Error::New("net/http: the server answered with TLS to an HTTP request"));
        }
      }
      return fail(base::Error::New("net/http: malformed HTTP response: " + ec.message()));
    }
    int status = parser->get().result_int();
    // Replies such as 100 and 103 precede the real one and are skipped; 101 is final, because the
    // connection changes protocol after it.
    if (status >= 100 && status < 200 && status != 101) continue;  // interim reply
    break;
  }
  // The header timeout covers the head alone; left in place, the deadline would cut off a long
  // body.
  pc->conn->SetReadDeadline({});

  auto& msg = parser->get();
  ClientResponse resp;
  resp.status = msg.result_int();
  resp.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) resp.header.Add(f.name_string(), std::string(f.value()));
  resp.request_method = req.method;
  resp.request_url = req.url;
  if (auto n = parser->content_length()) {
    resp.content_length = static_cast<int64_t>(*n);
  } else if (parser->chunked() || parser->need_eof()) {
    resp.content_length = -1;
  } else {
    resp.content_length = 0;
  }
  if (req.method == "HEAD") {
    std::string cl = resp.header.Get("Content-Length");
    resp.content_length = -1;
    // For HEAD the length is what the server states, or -1 if that is absent or malformed. Fewer
    // than 19 digits always fit in int64_t, so std::stoll cannot throw: "1234" gives 1234 and
    // "12a" gives -1.
    if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() < 19) {
      resp.content_length = std::stoll(cl);
    }
  }

  if (resp.status == 101) {
    resp.content_length = -1;
    resp.body = std::make_unique<UpgradedBody>(pc, std::move(stop_cancel), std::move(writer));
    return resp;
  }
  // The connection can serve another request only if both sides agreed to keep it, the request
  // went out without a write error and the reply does not end by closing it.
  const bool reusable = keep_alive && !write_err && msg.keep_alive() && !parser->need_eof() &&
                        !HasToken(resp.header, "Connection", "close");
  resp.body = std::make_unique<ConnBody>(pc, std::move(parser), weak_from_this(),
                                         std::move(stop_cancel), reusable, ctx, std::move(writer));
  return resp;
}

Transport::Transport(TransportOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

Transport::~Transport() { impl_->Shutdown(); }

base::Result<ClientResponse> Transport::RoundTrip(const ClientRequest& req) {
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return base::Fail("unsupported protocol scheme " + base::Quote(req.url.scheme));
  }
  if (req.url.host.empty()) return base::Fail("http: no Host in request URL");
  if (!ValidToken(req.method))
    return base::Fail("net/http: invalid method " + base::Quote(req.method));
  if (req.ctx.done()) return base::Fail(base::Wrap(req.ctx.err(), "net/http: request canceled"));
  // A field that cannot be written (a value holding CR, LF or NUL, such as a
  // token that came from outside) fails before a connection is dialed or
  // taken from the pool, so nothing of the request leaves the process.
  if (base::Error err = CheckHeaderFields(req.header)) return base::Fail(err);
  // The scheme is part of the key so that a plain connection is not handed to an https request for
  // the same host and port, or the other way round.
  const std::string key = req.url.scheme + "|" + req.url.HostPort();
  for (int attempt = 0;; ++attempt) {
    auto pc = impl_->Get(key);
    const bool reused = pc != nullptr;
    if (!pc) {
      auto dialed = impl_->Dial(req, key);
      if (!dialed) {
        if (req.ctx.done()) {
          return base::Fail(base::Wrap(req.ctx.err(), "net/http: request canceled while dialing"));
        }
        return base::Fail(dialed.error());
      }
      pc = std::move(*dialed);
    }
    bool retry = false;
    auto resp = impl_->Send(req, pc, reused, &retry);
    // At most one retry: attempt 0 may repeat, attempt 1 returns whatever it gets. Sending the
    // same req again works because CanRetry admits only requests without a body.
    if (resp || !retry || attempt > 0) return resp;
  }
}

void Transport::CloseIdleConnections() { impl_->CloseIdle(); }

size_t Transport::IdleConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle_count;
}

uint64_t Transport::Dials() const { return impl_->dials.load(); }

std::shared_ptr<Transport> DefaultTransport() {
  // Shared by the clients created without a transport of their own, so they draw on the same idle
  // connections.
  static std::shared_ptr<Transport> t = std::make_shared<Transport>();
  return t;
}

// ---- Cookies -------------------------------------------------------------------

namespace {

// Space and comma pass, though they are special in header lists; FormatCookieHeader puts quotes
// around values that contain them.
bool ValidCookieValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

bool IsIP(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  if (host.empty()) return false;
  for (char c : host) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.')) return false;
  }
  return true;
}

// The directory of the request path: "/a/b/c" gives "/a/b", while "/a", an empty path and one
// without a leading slash give "/".
std::string DefaultCookiePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  size_t last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

bool PathMatch(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // The prefix must end at a path boundary: "/foo" covers "/foo/bar" but not "/foobar". The index
  // is in range, because a path that starts with cookie_path without being equal to it is longer.
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

}  // namespace

// Parses one Set-Cookie value. A bad name or value rejects the whole cookie; an attribute that is
// unknown or malformed is skipped and the cookie is kept. When an attribute is repeated, the last
// usable one wins.
std::optional<Cookie> ParseSetCookie(std::string_view line) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t semi = line.find(';');
    parts.push_back(base::Trim(line.substr(0, semi), " \t"));
    if (semi == std::string_view::npos) break;
    line.remove_prefix(semi + 1);
  }
  std::string_view first = parts[0];
  size_t eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Cookie c;
  std::string_view name = base::Trim(first.substr(0, eq), " \t");
  std::string_view value = base::Trim(first.substr(eq + 1), " \t");
  if (!ValidToken(name)) return std::nullopt;
  // Quotes are removed before the check below, which would reject them.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (!ValidCookieValue(value)) return std::nullopt;
  c.name = std::string(name);
  c.value = std::string(value);
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view attr = parts[i];
    if (attr.empty()) continue;
    size_t aeq = attr.find('=');
    // With no "=", aeq is npos and substr takes the whole attribute, so a bare "Secure" is
    // recognised with an empty value.
    std::string key = base::AsciiLower(base::Trim(attr.substr(0, aeq), " \t"));
    std::string_view val =
        aeq == std::string_view::npos ? std::string_view() : base::Trim(attr.substr(aeq + 1), " \t");
    if (key == "path") {
      c.path = std::string(val);
    } else if (key == "domain") {
      std::string d = base::AsciiLower(val);
      while (!d.empty() && d.front() == '.') d.erase(0, 1);
      c.domain = d;
    } else if (key == "max-age") {
      // At most 18 characters, so the number fits in int64_t and std::stoll cannot throw. "0" and
      // "-5" are accepted and make the jar delete the cookie; "05" and "1x" are ignored.
      if (val.empty() || val.size() > 18) continue;
      bool neg = val.front() == '-';
      std::string_view digits = neg ? val.substr(1) : val;
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
          (digits.front() == '0' && digits.size() > 1)) {
        continue;
      }
      int64_t n = std::stoll(std::string(digits));
      c.max_age = neg ? -n : n;
    } else if (key == "expires") {
      if (auto t = ParseHTTPTime(val)) c.expires = *t;
    } else if (key == "secure") {
      c.secure = true;
    } else if (key == "httponly") {
      c.http_only = true;
    } else if (key == "samesite") {
      std::string v = base::AsciiLower(val);
      if (v == "strict") c.same_site = "Strict";
      if (v == "lax") c.same_site = "Lax";
      if (v == "none") c.same_site = "None";
    }
  }
  return c;
}

std::vector<Cookie> ReadSetCookies(const Header& header) {
  std::vector<Cookie> out;
  for (const auto& line : header.Values("Set-Cookie")) {
    if (auto c = ParseSetCookie(line)) out.push_back(std::move(*c));
  }
  return out;
}

std::string FormatCookieHeader(const std::vector<Cookie>& cookies) {
  std::string out;
  for (const auto& c : cookies) {
    if (!out.empty()) out += "; ";
    out += c.name;
    out += '=';
    bool quote = c.value.find_first_of(" ,") != std::string::npos;
    if (quote) out += '"';
    out += c.value;
    if (quote) out += '"';
  }
  return out;
}

// Stores, replaces or deletes cookies received from u. A cookie the host may not set is skipped,
// and the others in the same call still count.
void MemoryCookieJar::SetCookies(const url::URL& u, const std::vector<Cookie>& cookies) {
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss") return;
  const std::string host = base::AsciiLower(u.host);
  if (host.empty()) return;
  const auto now = base::Clock::now();
  std::lock_guard lock(mu_);
  for (const Cookie& in : cookies) {
    Entry e;
    e.cookie = in;
    if (in.domain.empty() || in.domain == host) {
      e.cookie.domain = host;
      e.host_only = true;
    } else {
      // A parent domain, never for an address and never a bare top label.
      if (IsIP(host) || in.domain.find('.') == std::string::npos ||
          !host.ends_with("." + in.domain)) {
        continue;
      }
      e.host_only = false;
    }
    if (in.path.empty() || in.path.front() != '/') e.cookie.path = DefaultCookiePath(u.path);
    bool remove = false;
    // Max-Age takes precedence over Expires. It is turned into an expiry time here, so Cookies()
    // has a single field to test; a cookie with neither has no expiry and stays until it is
    // replaced or deleted.
    if (in.max_age) {
      if (*in.max_age <= 0) {
        remove = true;
      } else {
        e.cookie.expires = now + std::chrono::seconds(*in.max_age);
      }
    } else if (in.expires && *in.expires <= now) {
      remove = true;
    }
    // Name, domain, path and host_only together identify a cookie, so a deletion works only when
    // all four match the stored entry.
    auto same = [&](const Entry& x) {
      return x.cookie.name == e.cookie.name && x.cookie.domain == e.cookie.domain &&
             x.cookie.path == e.cookie.path && x.host_only == e.host_only;
    };
    auto it = std::find_if(entries_.begin(), entries_.end(), same);
    if (remove) {
      if (it != entries_.end()) entries_.erase(it);
      continue;
    }
    if (it != entries_.end()) {
      // A replaced cookie keeps its age and sequence number, so updating its value does not change
      // its place in the Cookie header.
      e.created = it->created;
      e.seq = it->seq;
      *it = std::move(e);
    } else {
      e.created = now;
      e.seq = seq_++;
      entries_.push_back(std::move(e));
    }
  }
}

std::vector<Cookie> MemoryCookieJar::Cookies(const url::URL& u) {
  const std::string host = base::AsciiLower(u.host);
  const bool https = u.scheme == "https" || u.scheme == "wss";
  std::string path = u.path.empty() ? "/" : u.path;
  const auto now = base::Clock::now();
  std::vector<const Entry*> found;
  std::lock_guard lock(mu_);
  // Expired entries go first: found holds pointers into entries_, which an erase afterwards would
  // invalidate. The lock is held until the results have been copied for the same reason.
  std::erase_if(entries_,
                [&](const Entry& e) { return e.cookie.expires && *e.cookie.expires <= now; });
  for (const Entry& e : entries_) {
    bool domain_ok = e.host_only
                         ? host == e.cookie.domain
                         : (host == e.cookie.domain || host.ends_with("." + e.cookie.domain));
    if (!domain_ok || !PathMatch(path, e.cookie.path)) continue;
    if (e.cookie.secure && !https) continue;
    found.push_back(&e);
  }
  // Longer paths come first, so the most specific cookie leads among those of one name. Equal
  // lengths fall back to seq, which is unique per entry and gives a fixed order, oldest first.
  std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) {
    if (a->cookie.path.size() != b->cookie.path.size()) {
      return a->cookie.path.size() > b->cookie.path.size();
    }
    return a->seq < b->seq;
  });
  std::vector<Cookie> out;
  for (const Entry* e : found) {
    // A request carries names and values alone, so the other attributes are left at their
    // defaults.
    Cookie c;
    c.name = e->cookie.name;
    c.value = e->cookie.value;
    out.push_back(std::move(c));
  }
  return out;
}

// ---- Client ---------------------------------------------------------------------

const base::Error& ErrUseLastResponse() {
  return base::Sentinel<ErrUseLastResponse>("net/http: use last response");
}

// Builds a policy that answers each redirect with err. Given ErrUseLastResponse(), it makes Do
// return the redirect reply itself instead of an error.
RedirectPolicy RefuseRedirects(base::Error err) {
  return [err](const ClientRequest&, const std::vector<ClientRequest>&) { return err; };
}

namespace {

// "Get \"http://h/x\"" as the prefix of a client error.
std::string Describe(const ClientRequest& req) {
  std::string m = req.method;
  for (size_t i = 1; i < m.size(); ++i) {
    m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  }
  return m + " " + base::Quote(req.url.Redacted());
}

// With parent example.com, host a.example.com matches, because the character before the suffix, at
// 13 - 11 - 1 = 1, is a dot; badexample.com does not. The size test keeps that index from
// wrapping.
bool SameOrSubdomain(std::string_view parent, std::string_view host) {
  return host == parent || (host.ends_with(parent) && host.size() > parent.size() &&
                            host[host.size() - parent.size() - 1] == '.');
}

// Reads a little of a redirect's body so that its connection can be
// reused, then closes it.
void Discard(ResponseBody& body) {
  char buf[2048];
  size_t total = 0;
  // Stops once 4,096 bytes have been read. A body that ends before that releases its connection to
  // the pool; for a longer one a new connection is cheaper than reading on, and Close gives this
  // one up.
  while (total < 2 * sizeof buf) {
    auto got = body.Read(buf, sizeof buf);
    if (!got || *got == 0) break;
    total += *got;
  }
  body.Close();
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.transport) options_.transport = DefaultTransport();
}

base::Result<ClientResponse> Client::Send(ClientRequest& req) {
  // The jar's cookies go into a copy, so that req does not carry them into a redirect; the next
  // call looks them up afresh for the new URL.
  ClientRequest out = req;
  if (options_.jar) {
    auto cookies = options_.jar->Cookies(req.url);
    if (!cookies.empty()) out.header.Add("Cookie", FormatCookieHeader(cookies));
  }
  auto resp = options_.transport->RoundTrip(out);
  if (!resp) return resp;
  // Done for each reply, redirects included, so that a cookie set by a redirect is already there
  // for the request that follows it.
  if (options_.jar) {
    auto set = ReadSetCookies(resp->header);
    if (!set.empty()) options_.jar->SetCookies(req.url, set);
  }
  return resp;
}

base::Result<ClientResponse> Client::Do(ClientRequest req) {
  base::CancelFunc cancel;
  // One deadline covers the whole call: each redirect inherits this context, and so does the
  // reading of the final body.
  if (options_.timeout > std::chrono::nanoseconds::zero()) {
    auto [ctx, c] = base::WithTimeout(req.ctx, options_.timeout);
    req.ctx = ctx;
    cancel = c;
  }
  auto finish = [&](base::Result<ClientResponse> r) -> base::Result<ClientResponse> {
    if (!cancel) return r;
    if (!r) {
      cancel();
      return r;
    }
    // The timeout has to stay in force after Do returns, while the caller reads the body, so
    // cancel is tied to the body's end. On an error there is no body and it is called at once.
    r->body = WithFinish(std::move(r->body), cancel);
    return r;
  };

  std::vector<ClientRequest> via;
  for (;;) {
    auto resp = Send(req);
    if (!resp) return finish(base::Fail(base::Wrap(resp.error(), Describe(req))));
    int status = resp->status;
    std::string location = resp->header.Get("Location");
    bool redirect =
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        !location.empty();
    // A redirect status without a Location has nowhere to go and is returned as an ordinary reply.
    if (!redirect) return finish(std::move(resp));

    auto target = url::ResolveReference(req.url, location);
    if (!target) {
      resp->body->Close();
      return finish(base::Fail(
          base::Wrap(base::Error::New("failed to parse Location header " + base::Quote(location) +
                                      ": " + target.error().message()),
                     Describe(req))));
    }
    ClientRequest next = req;
    next.url = std::move(*target);
    // An overriding host belonged to the old URL; cleared, it lets BuildHead take the Host field
    // from the new one.
    next.host.clear();
    // 307 and 308 repeat the method and the body. The others turn into a GET without a body,
    // though HEAD stays HEAD.
    if (status == 307 || status == 308) {
      if (req.body && req.content_length != 0) {
        if (!req.get_body) return finish(std::move(resp));  // cannot send the body again
        auto fresh = req.get_body();
        if (!fresh) {
          resp->body->Close();
          return finish(base::Fail(base::Wrap(fresh.error(), Describe(req))));
        }
        next.body = std::move(*fresh);
      }
    } else {
      if (req.method != "GET" && req.method != "HEAD") next.method = "GET";
      next.body = nullptr;
      next.content_length = 0;
      next.get_body = nullptr;
      next.header.Del("Content-Type");
    }
    // Credentials follow to the same host or a subdomain of it, not to a parent or another host.
    // Since next is copied from req, fields dropped once stay dropped even if a later redirect
    // leads back to the first host.
    if (!SameOrSubdomain(req.url.host, next.url.host)) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        next.header.Del(h);
      }
    }
    // Pushed before the check, so via holds each request sent so far. Without a policy of its own,
    // the client sends 10 requests and refuses the redirect that would make an eleventh; a policy
    // replaces that limit and has to set its own.
    via.push_back(req);
    base::Error err;
    if (options_.check_redirect) {
      err = options_.check_redirect(next, via);
    } else if (via.size() >= 10) {
      err = base::Error::New("stopped after 10 redirects");
    }
    // Tested before the general error case: it is a request for the redirect reply with its body
    // still open, not a failure.
    if (err == ErrUseLastResponse()) return finish(std::move(resp));
    if (err) {
      resp->body->Close();
      return finish(base::Fail(base::Wrap(err, Describe(next))));
    }
    // Done before the next request, so that a redirect to the same host can pick up this
    // connection from the pool.
    Discard(*resp->body);
    req = std::move(next);
  }
}

base::Result<ClientResponse> Client::Get(const base::Context& ctx, std::string_view url) {
  auto req = NewRequest(ctx, "GET", url);
  if (!req) return base::Fail(req.error());
  return Do(std::move(*req));
}

base::Result<ClientResponse> Client::Head(const base::Context& ctx, std::string_view url) {
  auto req = NewRequest(ctx, "HEAD", url);
  if (!req) return base::Fail(req.error());
  return Do(std::move(*req));
}

base::Result<ClientResponse> Client::Post(const base::Context& ctx, std::string_view url,
                                          std::string_view content_type, std::string body) {
  auto req = NewRequest(ctx, "POST", url, std::move(body));
  if (!req) return base::Fail(req.error());
  req->header.Set("Content-Type", std::string(content_type));
  return Do(std::move(*req));
}

}  // namespace tolv::web
