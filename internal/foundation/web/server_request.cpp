// The request path on a pooled thread: a request head is read and checked,
// its handler runs, and the connection goes on to its next request or back
// to the event loop.
#include <cxxabi.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "internal/foundation/base/text.h"
#include "internal/foundation/web/server_body.h"
#include "internal/foundation/web/server_impl.h"
#include "internal/foundation/web/server_writer.h"

namespace tolv::web {

namespace {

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
    int hi = base::HexDigitValue(s[i + 1]);
    int lo = base::HexDigitValue(s[i + 2]);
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

HeadRefusal RefusalFor(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return {"431 Request Header Fields Too Large", ""};
  if (ec == http::error::bad_transfer_encoding) {
    return {"501 Not Implemented", "Unsupported transfer encoding"};
  }
  return {"400 Bad Request", ""};
}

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

// A request that asks for an interim reply before it sends its body.
bool WantsContinue(const http::request_parser<http::empty_body>::value_type& msg) {
  if (msg.version() != 11) return false;
  for (const auto& field : msg) {
    if (field.name() != http::field::expect) continue;
    std::string v(field.value());
    for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (v.find("100-continue") != std::string::npos) return true;
  }
  return false;
}

// Whether the front of `have` holds a whole chunk of a chunked body, or
// its end with the trailer. A sender that frames a chunk has given the
// handler something to do: a body streamed piece by piece (an upload the
// gateway forwards as it comes) reaches its handler with its first piece.
// Framing that cannot be read counts as here: the body's reader reports it
// to the handler.
bool ChunkHere(std::string_view have) {
  // The end of the CRLF-terminated line at `from`: npos while it has not
  // all arrived, `bad` for a bare LF.
  constexpr size_t bad = std::string_view::npos - 1;
  auto line_end = [&](size_t from) {
    const size_t lf = have.find('\n', from);
    if (lf == std::string_view::npos) return std::string_view::npos;
    return lf > from && have[lf - 1] == '\r' ? lf - 1 : bad;
  };
  const size_t eol = line_end(0);
  if (eol == std::string_view::npos) return false;
  if (eol == bad) return true;
  uint64_t size = 0;
  size_t i = 0;
  for (; i < eol; ++i) {
    const int v = base::HexDigitValue(have[i]);
    if (v < 0) break;
    if (i >= 15) return true;
    size = size * 16 + static_cast<uint64_t>(v);
  }
  if (i == 0) return true;
  if (size == 0) {
    // The last chunk: here once its trailer has ended.
    for (size_t at = eol + 2;;) {
      const size_t end = line_end(at);
      if (end == std::string_view::npos) return false;
      if (end == bad || end == at) return true;
      at = end + 2;
    }
  }
  // A chunk with data: here once its data and their line end have come.
  if (size > have.size()) return false;
  return eol + 2 + static_cast<size_t>(size) + 2 <= have.size();
}

}  // namespace

BodyFill Server::Impl::FillBody(ServerConn& c) {
  auto& msg = c.parser->get();
  // Requests the handler refuses, or that wait for leave to send, go on.
  if (!TransferEncodingSupported(msg) || WantsContinue(msg)) return BodyFill::kReady;
  const bool chunked = c.parser->chunked();
  size_t want = 0;
  if (chunked) {
    want = kBodyPrefetch;
  } else if (auto len = c.parser->content_length()) {
    want = static_cast<size_t>(std::min<uint64_t>(*len, kBodyPrefetch));
  }
  for (;;) {
    if (c.in.size() >= want || (chunked && ChunkHere(c.in.view()))) return BodyFill::kReady;
    // Read onto the stack and keep what came: a stalled body holds only
    // the bytes it sent.
    char scratch[kBodyPrefetch];
    const size_t need = want - c.in.size();
    ssize_t n = ::recv(c.socket->fd(), scratch, need, MSG_DONTWAIT);
    if (n > 0) {
      std::memcpy(c.in.prepare(static_cast<size_t>(n)), scratch, static_cast<size_t>(n));
      c.in.commit(static_cast<size_t>(n));
      if (c.awaiting_body && opts.stall_timeout.count() > 0) {
        c.body_deadline = base::Clock::now() + opts.stall_timeout;
      }
      continue;
    }
    if (n == 0) return BodyFill::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return BodyFill::kWait;
    return BodyFill::kClosed;
  }
}

void Server::Impl::StartBodyWait(ServerConn& c) {
  c.awaiting_body = true;
  c.body_deadline = opts.stall_timeout.count() > 0 ? base::Clock::now() + opts.stall_timeout
                                                   : base::Clock::time_point{};
  // A request in progress: Shutdown waits for it rather than closing it.
  c.phase.store(Phase::kActive);
}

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
    ssize_t n;
    if (c.in.empty()) {
      // The start of a head: read onto the stack and keep only what came,
      // so that a crowd of connections each sending a short request does
      // not hold (or touch) a whole read buffer each.
      char first[kHeadRead];
      n = ::recv(c.socket->fd(), first, sizeof first, MSG_DONTWAIT);
      if (n > 0) {
        std::memcpy(c.in.prepare(static_cast<size_t>(n)), first, static_cast<size_t>(n));
      }
    } else {
      char* at = c.in.prepare(std::max(kHeadRead, std::min(c.in.size(), limit)));
      n = ::recv(c.socket->fd(), at, c.in.room(), MSG_DONTWAIT);
    }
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

After Server::Impl::ServeConn(const std::shared_ptr<ServerConn>& c) {
  After after = After::kClose;
  try {
    if (!c->ctx_cancel) {
      auto [conn_ctx, conn_cancel] = base::WithCancel(ctx);
      c->ctx = conn_ctx;
      c->ctx_cancel = conn_cancel;
    }
    // A connection taken from the hot set is ready to read, its head not
    // read yet.
    if (!c->parser || !c->parser->is_header_done()) {
      HeadResult r = ReadHead(*c);
      switch (r.status) {
        case HeadStatus::kComplete:
          switch (FillBody(*c)) {
            case BodyFill::kReady:
              break;
            case BodyFill::kWait:
              StartBodyWait(*c);
              return After::kAwaitBody;
            case BodyFill::kClosed:
              return After::kClose;
          }
          break;
        case HeadStatus::kWait: {
          // Part of a head came: the rest is waited for on the event loop,
          // under the head limit, like any head sent slowly.
          if (c->parser) {
            const auto deadline = c->deadline();
            if (deadline != base::Clock::time_point{} && base::Clock::now() >= deadline) {
              return After::kClose;
            }
            return After::kNext;
          }
          return pool->saturated() ? After::kNext : After::kHot;
        }
        case HeadStatus::kClosed:
          return After::kClose;
        case HeadStatus::kBad:
          (void)c->socket->Write(RawErrorReply(r.refusal.status, r.refusal.detail));
          return After::kLinger;
      }
    }
    for (;;) {
      if (closed_flag.load()) break;
      // A body that stalled while it was waited for on the event loop: the
      // handler's reads of the socket fail at once with a time-out, as they
      // would had the stall happened on this thread.
      if (c->body_timed_out) c->socket->SetReadDeadline(base::Clock::now());
      // Shutdown may have claimed the connection as idle while its head
      // arrived. One whose body was waited for is active already.
      Phase idle = Phase::kIdle;
      if (!c->phase.compare_exchange_strong(idle, Phase::kActive) && idle != Phase::kActive) break;
      if (c->socket->is_shut_down()) break;
      after = ServeRequest(*c);
      c->parser.reset();
      if (c->body_timed_out) {
        c->body_timed_out = false;
        c->socket->SetReadDeadline(base::Clock::time_point{});
      }
      if (after != After::kNext) break;
      after = After::kClose;
      c->phase.store(Phase::kIdle);
      // Shutdown sets its flag before it closes idle connections: a
      // connection that went idle after that sees the flag here.
      if (shutting_down_flag.load()) break;
      // The next request: its head may be here already.
      c->waiting_idle = c->in.empty();
      if (c->waiting_idle) {
        c->idle_deadline = opts.idle_timeout.count() > 0 ? base::Clock::now() + opts.idle_timeout
                                                         : base::Clock::time_point{};
      } else {
        c->head_deadline = opts.read_header_timeout.count() > 0
                               ? base::Clock::now() + opts.read_header_timeout
                               : base::Clock::time_point{};
      }
      HeadResult r = ReadHead(*c);
      if (r.status == HeadStatus::kComplete) {
        const BodyFill f = FillBody(*c);
        if (f == BodyFill::kReady) continue;
        if (f == BodyFill::kWait) {
          StartBodyWait(*c);
          after = After::kAwaitBody;
        }
        break;
      }
      if (r.status == HeadStatus::kWait) {
        // Not here yet: the connection waits for it in the hot set, or,
        // while requests wait for threads that the pool does not start at
        // once, on the event loop right away.
        after = pool->saturated() ? After::kNext : After::kHot;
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
  return after;
}

void Server::Impl::Release(const std::shared_ptr<ServerConn>& c, After after) {
  if (after == After::kHot) {
    // Still the pool's: it stays counted as active.
    if (EnterHot(c)) return;
    after = After::kNext;
  }
  if (c->hot_registered) Unregister(*c);
  active.fetch_sub(1, std::memory_order_relaxed);
  switch (after) {
    case After::kHijacked:
      // The handler's owner closed or keeps the connection; the server
      // forgets it.
      Forget(c->id);
      return;
    case After::kNext:
    case After::kAwaitBody:
    case After::kLinger:
    case After::kHot:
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

void Server::Impl::RunConn(std::shared_ptr<ServerConn> c) {
  {
    std::lock_guard lock(hot_mu);
    ++hot_runners;
  }
  // A thread started for the hot set begins there.
  if (!c) c = TakeHot();
  while (c) {
    Release(c, ServeConn(c));
    c = TakeHot();
  }
  std::lock_guard lock(hot_mu);
  --hot_runners;
}

// ---- The hot set -------------------------------------------------------------

bool Server::Impl::EnterHot(const std::shared_ptr<ServerConn>& c) {
  if (closed_flag.load()) return false;
  const int op = c->hot_registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  c->hot_registered = true;
  uint64_t seq = 0;
  try {
    std::lock_guard lock(hot_mu);
    seq = ++hot_seq;
    hot_expiry.push_back(HotExpiry{base::Clock::now() + kNextRequestGrace, c->id, seq});
    hot[c->id] = HotEntry{c, seq};
  } catch (...) {
    return false;  // out of memory: the event loop takes it
  }
  // Armed only once it is listed: a thread that sees it ready finds it.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c->id;
  int rc = ::epoll_ctl(hot_fd, op, c->socket->fd(), &ev);
  if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(hot_fd, EPOLL_CTL_MOD, c->socket->fd(), &ev);
  if (rc != 0 && errno == ENOENT) rc = ::epoll_ctl(hot_fd, EPOLL_CTL_ADD, c->socket->fd(), &ev);
  if (rc != 0) {
    std::lock_guard lock(hot_mu);
    auto it = hot.find(c->id);
    // Still listed as this entry: take it back, the caller parks it.
    // Otherwise its grace ended meanwhile and it went to the event loop.
    if (it == hot.end() || it->second.seq != seq) return true;
    hot.erase(it);
    return false;
  }
  if (!hot_watch.exchange(true)) {
    try {
      net::post(io, [this] { ArmHotWatch(); });
    } catch (...) {
      hot_watch.store(false);
    }
  }
  return true;
}

void Server::Impl::ClaimLocked(const epoll_event* events, int n) {
  for (int i = 0; i < n; ++i) {
    // epoll_event is packed: the id is copied out.
    const uint64_t id = events[i].data.u64;
    auto it = hot.find(id);
    // Gone already: its grace ended and it went to the event loop.
    if (it == hot.end()) continue;
    hot_ready.push_back(std::move(it->second.conn));
    hot.erase(it);
  }
}

void Server::Impl::ExpireLocked(base::Clock::time_point now,
                                std::vector<std::shared_ptr<ServerConn>>& expired) {
  while (!hot_expiry.empty() && hot_expiry.front().at <= now) {
    const HotExpiry e = hot_expiry.front();
    hot_expiry.pop_front();
    auto it = hot.find(e.id);
    if (it == hot.end() || it->second.seq != e.seq) continue;  // taken since
    expired.push_back(std::move(it->second.conn));
    hot.erase(it);
  }
}

void Server::Impl::LeaveHot(std::vector<std::shared_ptr<ServerConn>>& expired) {
  for (auto& c : expired) {
    Unregister(*c);
    active.fetch_sub(1, std::memory_order_relaxed);
    try {
      Park(c);
    } catch (...) {
      Drop(*c);
    }
  }
  expired.clear();
}

void Server::Impl::Unregister(ServerConn& c) {
  (void)::epoll_ctl(hot_fd, EPOLL_CTL_DEL, c.socket->fd(), nullptr);
  c.hot_registered = false;
}

std::shared_ptr<ServerConn> Server::Impl::TakeHot() {
  std::vector<std::shared_ptr<ServerConn>> expired;
  epoll_event events[kHotBatch];
  bool looked = false;  // the set was polled since the last take
  for (;;) {
    std::shared_ptr<ServerConn> next;
    bool helper = false;
    int timeout_ms = -1;  // -1: poll without waiting
    {
      std::unique_lock lock(hot_mu);
      const auto now = base::Clock::now();
      ExpireLocked(now, expired);
      if (!hot_ready.empty()) {
        next = std::move(hot_ready.front());
        hot_ready.pop_front();
        // More ready than this thread serves: one more thread, up to one
        // per core.
        if (!hot_ready.empty() && !hot_helper && hot_runners < cpus) {
          hot_helper = true;
          helper = true;
        }
      } else if (looked) {
        // A closed server keeps nothing: the event loop drops them all.
        if (closed_flag.load()) {
          for (auto& [id, e] : hot) expired.push_back(std::move(e.conn));
          hot.clear();
          hot_expiry.clear();
        }
        // Nothing ready. Another thread watches the set, or there is
        // nothing left to watch: back to the pool.
        if (hot.empty() || hot_polling) {
          lock.unlock();
          LeaveHot(expired);
          return nullptr;
        }
        hot_polling = true;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(hot_expiry.front().at - now);
        timeout_ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 1, 1000));
      }
    }
    LeaveHot(expired);
    if (next) {
      hot_takes.fetch_add(1, std::memory_order_relaxed);
      if (helper) AddHotHelper();
      return next;
    }
    const bool blocking = timeout_ms >= 0;
    int n = ::epoll_wait(hot_fd, events, kHotBatch, blocking ? timeout_ms : 0);
    looked = true;
    std::lock_guard lock(hot_mu);
    if (blocking) hot_polling = false;
    if (n > 0) ClaimLocked(events, n);
  }
}

void Server::Impl::AddHotHelper() {
  auto refused = [this](const base::Error& err) {
    {
      std::lock_guard lock(hot_mu);
      hot_helper = false;
    }
    LogThreadFailure(err);
  };
  try {
    pool->Submit(
        [this] {
          {
            std::lock_guard lock(hot_mu);
            hot_helper = false;
          }
          RunConn(nullptr);
        },
        refused);
  } catch (...) {
    std::lock_guard lock(hot_mu);
    hot_helper = false;
  }
}

// Runs on the event loop while the hot set holds connections.
void Server::Impl::ArmHotWatch() {
  hot_watch_takes = hot_takes.load(std::memory_order_relaxed);
  hot_timer.expires_after(kHotWatchPeriod);
  hot_timer.async_wait([this](const beast::error_code& ec) {
    if (!ec) OnHotWatch();
  });
}

void Server::Impl::OnHotWatch() {
  bool empty = false;
  bool stalled = false;
  {
    std::lock_guard lock(hot_mu);
    empty = hot.empty() && hot_ready.empty();
    // Connections wait, no thread watches them and none was taken for a
    // whole period: the threads are all busy with long requests.
    stalled = !empty && !hot_polling && !hot_helper &&
              hot_takes.load(std::memory_order_relaxed) == hot_watch_takes;
    if (stalled) hot_helper = true;
  }
  if (stalled) AddHotHelper();
  if (empty) {
    hot_watch.store(false);
    {
      std::lock_guard lock(hot_mu);
      if (hot.empty() && hot_ready.empty()) return;
    }
    // A connection came in meanwhile; whoever sets the flag arms the watch.
    if (hot_watch.exchange(true)) return;
  }
  ArmHotWatch();
}

void Server::Impl::Drop(ServerConn& c) {
  c.socket->Shutdown();
  Forget(c.id);
}

void Server::Impl::Forget(uint64_t id) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  if (it->second->reclaimed) --reclaimed_pending;
  conns.erase(it);
  changed.notify_all();
}

}  // namespace tolv::web
