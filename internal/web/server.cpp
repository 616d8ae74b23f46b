#include "internal/web/server.h"

#include <cxxabi.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/net_error.h"
#include "internal/base/text.h"
#include "internal/web/mime.h"
#include "internal/web/socket.h"

namespace tolv::web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

// Response bytes kept back before the head goes out: a reply that fits is
// sent with a Content-Length, a longer one is chunked.
constexpr size_t kBufferSize = 4096;
// How much of an unread request body is skipped to keep the connection.
constexpr size_t kMaxDrain = 256 * 1024;
// How long a closing connection keeps reading so that the client sees the
// reply instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// Beast's synchronous stream requirements over a Socket.
class SocketStream {
 public:
  explicit SocketStream(Socket& s) : s_(s) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto got = s_.Read(static_cast<char*>(b.data()), b.size());
      if (!got) {
        last_error_ = got.error();
        ec = base::IsNetTimeout(got.error()) ? beast::error_code(net::error::timed_out)
                                             : beast::error_code(net::error::connection_reset);
        return 0;
      }
      if (*got == 0) ec = net::error::eof;
      return *got;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  const base::Error& last_error() const { return last_error_; }

 private:
  Socket& s_;
  base::Error last_error_;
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

// Reads what the client still sends for a while after our side stopped
// writing, so that a reply is not lost to a reset, then closes.
void LingerClose(Socket& s) {
  s.ShutdownWrite();
  s.SetReadDeadline(base::Clock::now() + kLingerTime);
  char scratch[4096];
  size_t total = 0;
  while (total < (1u << 20)) {
    auto got = s.Read(scratch, sizeof scratch);
    if (!got || *got == 0) break;
    total += *got;
  }
  s.Shutdown();
}

// ---- Disconnect watcher ----------------------------------------------------

// Watches the connections whose handlers are running and ends a request's
// context when its client goes away (the peer closed or reset the
// connection with nothing left to read). Registration costs no system call:
// the watcher picks new entries up on its next round (at most kRound later),
// and sleeps without rounds while nothing is registered.
class DisconnectWatcher {
 public:
  static constexpr auto kRound = std::chrono::milliseconds(100);

  DisconnectWatcher() {
    thread_ = std::thread([this] { Run(); });
  }
  ~DisconnectWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  uint64_t Add(std::shared_ptr<Socket> s, std::function<void()> gone) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    entries_.emplace(id, Entry{std::move(s), std::move(gone)});
    if (parked_) cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }

 private:
  struct Entry {
    std::shared_ptr<Socket> socket;
    std::function<void()> gone;
  };

  void Run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    std::vector<std::shared_ptr<Socket>> hold;  // keeps descriptors open while polled
    for (;;) {
      fds.clear();
      ids.clear();
      hold.clear();
      {
        std::unique_lock lock(mu_);
        parked_ = true;
        cv_.wait(lock, [&] { return stop_ || !entries_.empty(); });
        parked_ = false;
        if (stop_) return;
        for (const auto& [id, e] : entries_) {
          fds.push_back(pollfd{e.socket->fd(), POLLRDHUP, 0});
          ids.push_back(id);
          hold.push_back(e.socket);
        }
      }
      int r = ::poll(fds.data(), fds.size(), static_cast<int>(kRound.count()));
      if (r <= 0) continue;
      std::vector<std::function<void()>> fire;
      {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < fds.size(); ++i) {
          if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
          auto it = entries_.find(ids[i]);
          if (it == entries_.end()) continue;
          char c;
          ssize_t got = ::recv(fds[i].fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            fire.push_back(std::move(it->second.gone));
          }
          // With bytes still to read (a pipelined request) the client has not
          // gone; either way this request needs no more watching.
          entries_.erase(it);
        }
      }
      for (auto& f : fire) f();
    }
  }

  std::mutex mu_;  // guards entries_, next_, parked_, stop_
  std::condition_variable cv_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 0;
  bool parked_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

const base::Error& ErrServerClosed() {
  static const base::Error err = base::Error::New("http: Server closed");
  return err;
}

// ---- Server state ----------------------------------------------------------

struct ConnState {
  enum class Phase { kIdle, kActive, kHijacked };
  std::shared_ptr<Socket> socket;
  Phase phase = Phase::kIdle;
};

struct Server::Impl {
  ServerOptions opts;
  std::unique_ptr<Listener> listener;
  base::Context ctx;  // ends when the server stops
  base::CancelFunc cancel;
  DisconnectWatcher watcher;

  std::mutex mu;                    // guards everything below; never held while writing to a socket
  std::condition_variable changed;  // a connection or thread went away
  std::map<uint64_t, std::shared_ptr<ConnState>> conns;
  std::map<uint64_t, std::thread> threads;
  std::vector<std::thread> finished;
  std::vector<std::function<void()>> on_shutdown;
  uint64_t next_id = 0;
  bool serving = false;
  bool shutting_down = false;
  bool closed = false;
  std::thread serve_thread;

  void Log(std::string_view line) {
    if (opts.error_log) {
      opts.error_log(line);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  }

  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shutting_down;
  }

  void JoinFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      done.swap(finished);
    }
    for (auto& t : done) t.join();
  }

  void ServeConn(uint64_t id, std::shared_ptr<ConnState> cs);
  // Serves one request whose head is parsed; false when the connection must
  // close (or was taken over).
  bool ServeRequest(ConnState& cs, SocketStream& stream, beast::flat_buffer& buf,
                    http::request_parser<http::buffer_body>& parser, bool* hijacked);
  void CloseAll();
};

namespace {

// The request body as the handler reads it, parsed from the connection.
class ServerBody : public Body {
 public:
  ServerBody(Socket& socket, SocketStream& stream, beast::flat_buffer& buf,
             http::request_parser<http::buffer_body>& parser, bool expect_continue)
      : socket_(socket),
        stream_(stream),
        buf_(buf),
        parser_(parser),
        expect_continue_(expect_continue),
        done_(parser.is_done()) {}

  base::Result<size_t> Read(char* out, size_t n) override {
    if (err_) return base::Fail(err_);
    if (done_ || n == 0) return size_t{0};
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      // Once the reply has started, an interim reply can no longer go out.
      if (response_started_ && *response_started_) return ContinueRead(out, n);
      if (auto w = socket_.Write("HTTP/1.1 100 Continue\r\n\r\n"); !w) {
        err_ = w.error();
        return base::Fail(err_);
      }
    }
    return ContinueRead(out, n);
  }

  bool done() const { return done_; }
  bool failed() const { return static_cast<bool>(err_); }
  bool expect_continue_pending() const { return expect_continue_ && !sent_continue_; }
  // Where the writer records that the reply's head went out.
  void set_response_started(const bool* flag) { response_started_ = flag; }

 private:
  base::Result<size_t> ContinueRead(char* out, size_t n) {
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = n;
      body.more = true;
      beast::error_code ec;
      http::read_some(stream_, buf_, parser_, ec);
      size_t got = n - parser_.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec == net::error::eof) {
          err_ = base::ErrUnexpectedEOF();
        } else if (stream_.last_error() &&
                   (ec == net::error::timed_out || ec == net::error::connection_reset)) {
          err_ = stream_.last_error();
        } else {
          err_ = base::Error::New("http: invalid request body: " + ec.message());
        }
        if (got > 0) return got;
        return base::Fail(err_);
      }
      if (parser_.is_done()) done_ = true;
      if (got > 0 || done_) return got;
    }
  }

  Socket& socket_;
  SocketStream& stream_;
  beast::flat_buffer& buf_;
  http::request_parser<http::buffer_body>& parser_;
  bool expect_continue_;
  bool sent_continue_ = false;
  bool done_;
  const bool* response_started_ = nullptr;
  base::Error err_;
};

// The ResponseWriter of one request on a server connection.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Server::Impl& srv, ConnState& cs, const Request& req, ServerBody& body,
             beast::flat_buffer& buf, bool close_after)
      : srv_(srv),
        cs_(cs),
        req_(req),
        body_(body),
        buf_(buf),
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
        std::string out = StatusLine(status);
        AppendFields(header_, &out);
        out += "\r\n";
        Emit(std::move(out));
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
    pending_.append(data);
    if (pending_.size() >= kBufferSize) {
      SendHead(false);
      SendPending();
      if (write_err_) return base::Fail(write_err_);
    }
    return data.size();
  }

  base::Error Flush() override {
    if (hijacked_) return ErrHijacked();
    if (!wrote_header_) WriteHeader(200);
    SendHead(false);
    SendPending();
    return write_err_;
  }

  base::Result<std::unique_ptr<Conn>> Hijack() override {
    if (hijacked_) return base::Fail(ErrHijacked());
    if (wrote_header_ || head_sent_) {
      return base::Fail(base::Error::New("http: Hijack after the response was started"));
    }
    hijacked_ = true;
    {
      std::lock_guard lock(srv_.mu);
      cs_.phase = ConnState::Phase::kHijacked;
    }
    auto data = buf_.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    buf_.consume(buf_.size());
    cs_.socket->SetReadDeadline({});
    cs_.socket->SetWriteDeadline({});
    return std::unique_ptr<Conn>(std::make_unique<SocketConn>(cs_.socket, std::move(buffered)));
  }

  base::Error Interrupt() override {
    std::lock_guard lock(srv_.mu);
    if (cs_.phase == ConnState::Phase::kHijacked) return ErrHijacked();
    cs_.socket->Shutdown();  // wakes a blocked read or write on the handler's thread
    return {};
  }

  // Completes the reply after the handler returned.
  void Finish() {
    if (hijacked_) return;
    if (!wrote_header_) WriteHeader(200);
    SendHead(true);
    SendPending();
    if (chunked_ && !write_err_) Emit("0\r\n\r\n");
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
  void set_close_after() { close_after_ = true; }

 private:
  std::string StatusLine(int status) const {
    std::string line = http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    line += std::to_string(status);
    line += ' ';
    std::string_view text = StatusText(status);
    line += text.empty() ? "status code " + std::to_string(status) : std::string(text);
    line += "\r\n";
    return line;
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
        // Line breaks inside a value would start a new field; fold them.
        *out += f.name;
        *out += ": ";
        for (char c : v) *out += (c == '\r' || c == '\n') ? ' ' : c;
        *out += "\r\n";
      }
    }
  }

  // Puts the status line and header into the output once.
  void SendHead(bool final) {
    if (head_sent_ || write_err_) return;
    head_sent_ = true;
    Header& h = sent_header_;
    const bool body_allowed = BodyAllowedForStatus(status_);
    h.Del("Transfer-Encoding");
    if (!body_.done() && !final_body_ok()) close_after_ = true;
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
    std::string out = StatusLine(status_);
    AppendFields(h, &out);
    out += "\r\n";
    if (head_) pending_.clear();
    out_ = std::move(out);
  }

  // Whether an unread request body can be skipped after the reply.
  bool final_body_ok() const {
    if (body_.expect_continue_pending()) return false;
    return req_.content_length < 0 || req_.content_length <= static_cast<int64_t>(kMaxDrain);
  }

  // Sends the head (if waiting) and the kept-back body bytes.
  void SendPending() {
    if (write_err_) return;
    if (!pending_.empty() && !head_ && BodyAllowedForStatus(status_)) {
      if (chunked_) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
        out_ += size;
        out_ += pending_;
        out_ += "\r\n";
      } else {
        out_ += pending_;
      }
    }
    pending_.clear();
    if (!out_.empty()) {
      std::string out;
      out.swap(out_);
      Emit(std::move(out));
    }
  }

  void Emit(std::string data) {
    if (write_err_) return;
    if (auto w = cs_.socket->Write(data); !w) write_err_ = w.error();
  }

  Server::Impl& srv_;
  ConnState& cs_;
  const Request& req_;
  ServerBody& body_;
  beast::flat_buffer& buf_;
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
  std::string out_;        // bytes ready for the socket
  base::Error write_err_;
};

void WriteRawError(Socket& s, std::string_view status, std::string_view detail) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += status;
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  (void)s.Write(out);
}

}  // namespace

bool Server::Impl::ServeRequest(ConnState& cs, SocketStream& stream, beast::flat_buffer& buf,
                                http::request_parser<http::buffer_body>& parser, bool* hijacked) {
  Socket& sock = *cs.socket;
  auto& msg = parser.get();

  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (msg.version() != 10 && msg.version() != 11) {
    WriteRawError(sock, "505 HTTP Version Not Supported", "");
    return false;
  }
  for (const auto& field : msg) {
    req.header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  std::vector<std::string> hosts = req.header.Values("Host");
  if (hosts.size() > 1) {
    WriteRawError(sock, "400 Bad Request", "too many Host headers");
    LingerClose(sock);
    return false;
  }
  if (!ParseTarget(req.method, req.target, &req)) {
    WriteRawError(sock, "400 Bad Request", "invalid request target");
    LingerClose(sock);
    return false;
  }
  if (req.host.empty()) {
    if (hosts.empty() && req.proto == "HTTP/1.1") {
      WriteRawError(sock, "400 Bad Request", "missing required Host header");
      LingerClose(sock);
      return false;
    }
    if (!hosts.empty()) req.host = hosts.front();
  }
  if (parser.chunked()) {
    req.content_length = -1;
  } else if (auto len = parser.content_length()) {
    req.content_length = static_cast<int64_t>(*len);
  }
  req.remote_addr = sock.remote_addr();

  // HTTP/1.0 connections serve one request.
  const bool wants_close = req.proto == "HTTP/1.0" || HasToken(req.header, "Connection", "close");
  const bool expect_continue = req.proto == "HTTP/1.1" &&
                               HasToken(req.header, "Expect", "100-continue") && !parser.is_done();

  auto [request_ctx, cancel] = base::WithCancel(ctx);
  req.ctx = request_ctx;
  ServerBody body(sock, stream, buf, parser, expect_continue);
  req.body = &body;
  ConnWriter w(*this, cs, req, body, buf, wants_close);
  body.set_response_started(w.head_sent_flag());
  uint64_t watch = watcher.Add(cs.socket, cancel);

  bool panicked = false;
  try {
    opts.handler(w, req);
  } catch (const std::exception& e) {
    panicked = true;
    Panic p{e.what(), DemangledCurrentType()};
    Log("http: panic serving " + req.remote_addr + ": " + p.value);
    if (opts.panic_hook) {
      try {
        opts.panic_hook(req, p);
      } catch (...) {
        Log("http: panic hook failed");
      }
    }
  } catch (...) {
    panicked = true;
    Panic p{"exception of type " + DemangledCurrentType(), DemangledCurrentType()};
    Log("http: panic serving " + req.remote_addr + ": " + p.value);
    if (opts.panic_hook) {
      try {
        opts.panic_hook(req, p);
      } catch (...) {
        Log("http: panic hook failed");
      }
    }
  }
  watcher.Remove(watch);

  if (w.hijacked()) {
    *hijacked = true;
    cancel();
    return false;
  }
  if (panicked) {
    if (w.Reset()) {
      w.set_close_after();
      Error(w, StatusText(500), 500);
      w.Finish();
      cancel();
      LingerClose(sock);
    } else {
      cancel();
      sock.Shutdown();  // the reply is cut short; the client must not take it as complete
    }
    return false;
  }
  w.Finish();
  cancel();

  bool keep = !w.close_after();
  if (keep && !body.done()) {
    // Skip what the handler left of the body, within reason.
    char scratch[16384];
    size_t drained = 0;
    while (!body.done() && !body.failed() && drained <= kMaxDrain) {
      auto got = body.Read(scratch, sizeof scratch);
      if (!got) break;
      drained += *got;
    }
    keep = body.done();
  }
  if (!keep && !body.done() && !body.failed()) {
    LingerClose(sock);
    return false;
  }
  return keep;
}

void Server::Impl::ServeConn(uint64_t id, std::shared_ptr<ConnState> cs) {
  Socket& sock = *cs->socket;
  SocketStream stream(sock);
  beast::flat_buffer buf;
  bool first = true;
  bool hijacked = false;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (shutting_down && !first) break;
      cs->phase = ConnState::Phase::kIdle;
    }
    if (!first && buf.size() == 0) {
      // Wait for the next request without holding the head time-out to it.
      sock.SetReadDeadline(opts.idle_timeout.count() > 0 ? base::Clock::now() + opts.idle_timeout
                                                         : base::Clock::time_point{});
      auto ready = sock.WaitReadable();
      if (!ready || !*ready) break;
    }
    first = false;
    sock.SetReadDeadline(opts.read_header_timeout.count() > 0
                             ? base::Clock::now() + opts.read_header_timeout
                             : base::Clock::time_point{});
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(opts.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(boost::none);
    beast::error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        WriteRawError(sock, "431 Request Header Fields Too Large", "");
        LingerClose(sock);
      } else if (ec == http::error::end_of_stream || ec == net::error::eof ||
                 ec == net::error::timed_out || ec == net::error::connection_reset ||
                 ec == http::error::partial_message) {
        // The client went away or was too slow: nothing to answer.
      } else {
        WriteRawError(sock, "400 Bad Request", "");
        LingerClose(sock);
      }
      break;
    }
    sock.SetReadDeadline({});
    {
      std::lock_guard lock(mu);
      if (closed) break;
      cs->phase = ConnState::Phase::kActive;
    }
    // Shutdown may have closed the connection as idle while its head arrived.
    if (sock.is_shut_down()) break;
    if (!ServeRequest(*cs, stream, buf, parser, &hijacked)) break;
  }
  if (!hijacked) sock.Shutdown();

  std::lock_guard lock(mu);
  conns.erase(id);
  auto it = threads.find(id);
  if (it != threads.end()) {
    finished.push_back(std::move(it->second));
    threads.erase(it);
  }
  changed.notify_all();
}

void Server::Impl::CloseAll() {
  std::vector<std::shared_ptr<Socket>> to_close;
  {
    std::lock_guard lock(mu);
    shutting_down = true;
    closed = true;
    for (const auto& [id, cs] : conns) {
      if (cs->phase != ConnState::Phase::kHijacked) to_close.push_back(cs->socket);
    }
  }
  listener->Close();
  for (auto& s : to_close) s->Shutdown();
  cancel();
}

// ---- Server ----------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address,
                                                     ServerOptions options) {
  if (!options.handler) return base::Fail(std::string("http: server without a handler"));
  auto listener = Listener::Listen(address);
  if (!listener) return base::Fail(listener.error());
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->listener = std::move(*listener);
  auto [ctx, cancel] = base::WithCancel(impl->opts.base_context);
  impl->ctx = ctx;
  impl->cancel = cancel;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  Close();
  if (impl_->serve_thread.joinable()) impl_->serve_thread.join();
  {
    // Taken-over connections too: their handlers run on threads joined here.
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, cs] : impl_->conns) cs->socket->Shutdown();
  }
  {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait(lock, [&] { return impl_->threads.empty(); });
  }
  impl_->JoinFinished();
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
    s.JoinFinished();
    auto accepted = s.listener->Accept();
    if (!accepted) {
      if (base::Is(accepted.error(), base::ErrClosed())) return ErrServerClosed();
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
      if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
      s.Log("http: Accept error: " + accepted.error().message() + "; retrying in " +
            base::FormatDuration(backoff));
      if (!base::SleepFor(s.ctx, backoff)) return ErrServerClosed();
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto cs = std::make_shared<ConnState>();
    cs->socket = std::shared_ptr<Socket>(std::move(*accepted));
    std::lock_guard lock(s.mu);
    if (s.shutting_down) {
      cs->socket->Shutdown();
      return ErrServerClosed();
    }
    uint64_t id = ++s.next_id;
    s.conns.emplace(id, cs);
    s.threads.emplace(id, std::thread([&s, id, cs] { s.ServeConn(id, cs); }));
  }
}

base::Error Server::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ErrServerClosed();
  if (impl_->serve_thread.joinable()) return base::Error::New("http: server is already serving");
  impl_->serve_thread = std::thread([this] { (void)Serve(); });
  return {};
}

base::Error Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(s.mu);
    s.shutting_down = true;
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
    // Closing is only shutdown(2): it neither blocks nor writes.
    for (const auto& [id, cs] : s.conns) {
      if (cs->phase == ConnState::Phase::kIdle) cs->socket->Shutdown();
    }
    s.changed.wait(lock, [&] {
      if (ctx.done()) return true;
      for (const auto& [id, cs] : s.conns) {
        if (cs->phase != ConnState::Phase::kHijacked) return false;
      }
      return true;
    });
    drained = !ctx.done();
    if (drained) {
      for (const auto& [id, cs] : s.conns) {
        if (cs->phase != ConnState::Phase::kHijacked) drained = false;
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
