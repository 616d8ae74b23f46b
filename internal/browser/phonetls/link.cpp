/*
 * Carries TLS over a WebSocket by presenting its binary messages as a byte stream. Handshake wraps
 * the socket, optionally waits for the first message and puts it back as the one being read, then
 * gives the adapter to the TLS layer. Reads and writes have separate locks, so neither blocks the
 * other. Write deadlines, and read deadlines the connection cannot keep itself, are timers that
 * close the connection; they hold weak pointers to the shared state, so a late callback finds live
 * state or nothing.
 */
#include <algorithm>
#include <mutex>
#include <optional>

#include "internal/foundation/base/net_error.h"
#include "internal/browser/phonetls/phonetls.h"
#include "internal/foundation/web/socket.h"

namespace tolv::browser::phonetls {

struct WebSocketConn::State {
  std::unique_ptr<web::WebSocket> ws;

  std::mutex read_mu;  // one reader at a time; guards the current message
  // Without a value, the next Read fetches a message. offset counts the bytes of it already handed
  // out.
  std::optional<std::string> current;
  size_t offset = 0;

  std::mutex write_mu;  // one writer at a time

  // Separate from the read and write locks, because a close must get through while a reader or
  // writer holds one in a blocking call.
  std::mutex close_mu;
  bool closed = false;
  base::Error close_err;

  // Lock order: write_mu, then deadline_mu; close_mu is taken alone.
  std::mutex deadline_mu;
  base::Clock::time_point write_deadline{};
  // The armed timer: a context on the deadline timer and the registration
  // of its callback.
  base::CancelFunc timer_cancel;
  std::function<bool()> timer_stop;
  uint64_t write_generation = 0;
  bool write_active = false;
  // Set by the timer before it closes the connection, so Write can report a timeout instead of the
  // error the close caused.
  bool write_expired = false;
  // A read deadline on a connection that has none of its own (a client's
  // upgraded connection): its passing closes the link.
  base::CancelFunc read_timer_cancel;
  std::function<bool()> read_timer_stop;

  base::Error Close() {
    // Held across the close itself, so a second caller waits for the first result.
    std::lock_guard lock(close_mu);
    if (!closed) {
      closed = true;
      close_err = ws->conn().Close();
    }
    return close_err;
  }

  // Stops the armed timer (deadline_mu held).
  void StopTimerLocked() {
    // The write timer's callback takes deadline_mu, so a stop that waited for a running callback
    // would deadlock here. The generation number deals with a callback that has already started.
    if (timer_stop) timer_stop();
    if (timer_cancel) timer_cancel();
    timer_stop = nullptr;
    timer_cancel = nullptr;
  }

  // Re-arms the write deadline's timer for the write in progress
  // (deadline_mu held).
  static void ScheduleWriteDeadline(const std::shared_ptr<State>& self) {
    // Raised first, so that an earlier callback waiting for the lock gives up: one armed with 4
    // finds 5 and returns. Without a write in progress or with a zero deadline, no new timer is
    // armed.
    ++self->write_generation;
    self->StopTimerLocked();
    if (!self->write_active || self->write_deadline == base::Clock::time_point{}) return;
    const uint64_t generation = self->write_generation;
    auto [timer, cancel] = base::WithDeadline(base::Context::Background(), self->write_deadline);
    std::weak_ptr<State> weak = self;
    self->timer_cancel = cancel;
    self->timer_stop = base::AfterFunc(timer, [weak, generation] {
      auto state = weak.lock();
      if (!state) return;
      {
        std::lock_guard lock(state->deadline_mu);
        if (!state->write_active || state->write_generation != generation) return;
        state->write_expired = true;
      }
      // The lock is released first, so a slow close does not hold up SetWriteDeadline or the end
      // of Write.
      state->Close();
    });
  }
};

namespace {

base::Error WriteTimeout() { return base::NetErr("write", "", web::ErrIOTimeout(), true); }

}  // namespace

WebSocketConn::WebSocketConn(std::unique_ptr<web::WebSocket> ws)
    : state_(std::make_shared<State>()) {
  state_->ws = std::move(ws);
}

WebSocketConn::~WebSocketConn() {
  {
    std::lock_guard lock(state_->deadline_mu);
    state_->StopTimerLocked();
    if (state_->read_timer_stop) state_->read_timer_stop();
    if (state_->read_timer_cancel) state_->read_timer_cancel();
  }
  state_->Close();
}

void WebSocketConn::SetCurrentMessage(std::string data) {
  std::lock_guard lock(state_->read_mu);
  state_->current = std::move(data);
  state_->offset = 0;
}

base::Result<size_t> WebSocketConn::Read(char* buf, size_t n) {
  // Without this return, a zero n would take nothing from a non-empty message and the loop would
  // never end.
  if (n == 0) return size_t{0};
  std::lock_guard lock(state_->read_mu);
  for (;;) {
    if (!state_->current) {
      auto msg = state_->ws->ReadMessage();
      if (!msg) return base::Fail(msg.error());
      if (msg->type != web::MessageType::kBinary) {
        state_->Close();
        return base::Fail("remote transport accepts only binary WebSocket messages");
      }
      state_->current = std::move(msg->data);
      state_->offset = 0;
    }
    const std::string& cur = *state_->current;
    // A 10-byte message read with n of 4 comes out as 4, 4 and 2 bytes; one call never joins two
    // messages.
    size_t take = std::min(n, cur.size() - state_->offset);
    std::copy_n(cur.data() + state_->offset, take, buf);
    state_->offset += take;
    if (state_->offset >= cur.size()) state_->current.reset();
    // An empty message yields no bytes, so the loop goes on to the next one instead of returning
    // 0, which a reader could take as the end of the stream.
    if (take > 0) return take;
  }
}

base::Result<size_t> WebSocketConn::Write(std::string_view data) {
  std::lock_guard writing(state_->write_mu);
  {
    std::lock_guard lock(state_->deadline_mu);
    // A deadline already past fails the write before any byte is sent and leaves the link open.
    if (state_->write_deadline != base::Clock::time_point{} &&
        state_->write_deadline <= base::Clock::now()) {
      return base::Fail(WriteTimeout());
    }
    // Must be set before scheduling, which otherwise arms nothing.
    state_->write_active = true;
    state_->write_expired = false;
    State::ScheduleWriteDeadline(state_);
  }
  size_t sent = 0;
  base::Error err;
  while (sent < data.size()) {
    // 70,000 bytes go out as messages of 32,768, 32,768 and 4,464. Empty data sends no message and
    // returns 0.
    size_t len = std::min(kMaxOutgoingMessage, data.size() - sent);
    err = state_->ws->WriteMessage(web::MessageType::kBinary, data.substr(sent, len));
    if (err) break;
    sent += len;
  }
  {
    std::lock_guard lock(state_->deadline_mu);
    state_->write_active = false;
    ++state_->write_generation;
    state_->StopTimerLocked();
    // Replaces whatever the loop ended with, even full success, because the timer that set the
    // flag goes on to close the connection.
    if (state_->write_expired) err = WriteTimeout();
  }
  if (err) return base::Fail(err);
  return sent;
}

base::Error WebSocketConn::Close() { return state_->Close(); }

base::Error WebSocketConn::SetReadDeadline(base::Clock::time_point t) {
  base::Error err = state_->ws->conn().SetReadDeadline(t);
  // Success returns here as well; what follows is the fallback timer.
  if (!base::Is(err, web::ErrNotSupported())) return err;
  std::lock_guard lock(state_->deadline_mu);
  if (state_->read_timer_stop) state_->read_timer_stop();
  if (state_->read_timer_cancel) state_->read_timer_cancel();
  state_->read_timer_stop = nullptr;
  state_->read_timer_cancel = nullptr;
  if (t == base::Clock::time_point{}) return {};
  auto [timer, cancel] = base::WithDeadline(base::Context::Background(), t);
  std::weak_ptr<State> weak = state_;
  state_->read_timer_cancel = cancel;
  // No read needs to be in progress: an idle link is closed too once the time passes.
  state_->read_timer_stop = base::AfterFunc(timer, [weak] {
    if (auto state = weak.lock()) state->Close();
  });
  return {};
}

base::Error WebSocketConn::SetWriteDeadline(base::Clock::time_point t) {
  std::lock_guard lock(state_->deadline_mu);
  // Write does not hold deadline_mu while sending, so a call from another thread re-arms the timer
  // of the write in progress. Between writes the value is kept for the next one.
  state_->write_deadline = t;
  State::ScheduleWriteDeadline(state_);
  return {};
}

base::Error WebSocketConn::SetDeadline(base::Clock::time_point t) {
  if (base::Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

std::string WebSocketConn::LocalAddr() const { return state_->ws->conn().LocalAddr(); }
std::string WebSocketConn::RemoteAddr() const { return state_->ws->conn().RemoteAddr(); }

base::Result<std::unique_ptr<web::Conn>> Handshake(const base::Context& ctx,
                                                   std::unique_ptr<web::WebSocket> ws,
                                                   const Identity& local, std::string_view peer_pin,
                                                   const HandshakeOptions& options) {
  if (!ws) return base::Fail("WebSocket connection is required");
  // For failures before the adapter takes ws over.
  auto drop = [&ws](base::Error err) -> base::Result<std::unique_ptr<web::Conn>> {
    if (ws) ws->conn().Close();
    return base::Fail(std::move(err));
  };
  auto verifier = PeerVerifier(peer_pin);
  if (!verifier) return drop(verifier.error());
  if (local.certificate.size() != 1 || local.private_key.empty())
    return drop(base::Error::New("local identity certificate and private key are required"));

  ws->SetReadLimit(kMaxIncomingMessage);
  ws->SetWriteDeadline({});
  web::WebSocket* raw_ws = ws.get();
  auto adapter = std::make_unique<WebSocketConn>(std::move(ws));
  WebSocketConn* conn = adapter.get();

  if (options.wait_first_message) {
    auto [wait, end_wait] = base::WithTimeout(ctx, options.first_message_wait);
    // ReadMessage is given no context, so closing the connection is what ends it when the wait
    // runs out or ctx is cancelled.
    auto stop = base::AfterFuncJoined(wait, [conn] { conn->Close(); });
    auto first = raw_ws->ReadMessage();
    const bool in_time = stop();
    // Read before end_wait, since cancelling the context gives it an error of its own.
    base::Error ended = wait.err();
    end_wait();
    // Tested before the read's result, because the close can make the read fail too and would hide
    // the reason.
    if (!in_time) {
      conn->Close();
      return base::Fail(
          base::Wrap(ended ? ended : base::ErrCanceled(), "waiting for paired device"));
    }
    if (!first || first->type != web::MessageType::kBinary) {
      conn->Close();
      return base::Fail("peer did not send a binary TLS handshake");
    }
    conn->SetCurrentMessage(std::move(first->data));
  }

  web::TLSLinkConfig tls;
  tls.server = options.server;
  tls.cert_der = local.certificate[0];
  tls.key_der = local.private_key.view();
  tls.protocols = options.protocols;
  tls.check = *verifier;
  tls.min_version = options.min_version;
  tls.max_version = options.max_version;

  // Counted from after the first message, so with the defaults the two stages together may take
  // 120 + 15 = 135 seconds.
  const auto limit = base::Clock::now() +
                     std::chrono::duration_cast<base::Clock::duration>(options.handshake_limit);
  if (base::Error err = conn->SetDeadline(limit)) {
    conn->Close();
    return base::Fail(base::Wrap(err, "set handshake deadline"));
  }
  auto [hs_ctx, end_hs] = base::WithDeadline(ctx, limit);
  auto linked = web::TLSLink(hs_ctx, std::move(adapter), tls);
  base::Error hs_err = hs_ctx.err();
  end_hs();
  if (!linked) {
    conn = nullptr;  // closed with the TLS layer
    // hs_ctx ends when ctx does, so the caller's own error comes first: a cancel after 3 seconds
    // is reported as that. The elapsed limit comes next and the TLS error last.
    if (hs_err && ctx.err()) return base::Fail(base::Wrap(ctx.err(), "remote TLS handshake"));
    if (hs_err) return base::Fail(base::Wrap(hs_err, "remote TLS handshake"));
    return base::Fail(base::Wrap(linked.error(), "remote TLS handshake"));
  }
  // Left in place, the handshake limit would later cut the established link.
  if (base::Error err = conn->SetDeadline({})) {
    (*linked)->Close();
    return base::Fail(base::Wrap(err, "clear handshake deadline"));
  }
  return std::move(*linked);
}

}  // namespace tolv::browser::phonetls
