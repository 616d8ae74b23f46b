/*
 * Opens a tunnel through an HTTP proxy and hands back a connection that starts exactly at the
 * tunnel's first byte. ConnectTunnel sends the request, collects the answer until the blank line,
 * lets StatusOf read the code and wraps the connection in a BufferedConn if tunnel bytes came
 * along with the head. While this runs, a CloseWhenDone closes the connection if the context ends,
 * and EndedBy turns the resulting I/O error back into the context's own. The watcher holds a bare
 * pointer, so it must be released before the connection is handed on.
 */
#include "internal/foundation/web/connect_proxy.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/net_error.h"
#include "internal/foundation/base/text.h"

namespace tolv::web {

namespace {

constexpr size_t kReadBuffer = 4096;
// The longest answer head accepted; the buffer is refilled until then.
constexpr size_t kMaxHead = 64 * 1024;

class BufferedConn : public Conn {
 public:
  BufferedConn(std::unique_ptr<Conn> conn, std::string prefix)
      : conn_(std::move(conn)), prefix_(std::move(prefix)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    {
      // The lock covers the prefix alone and is dropped before the inner Read, so a read that
      // blocks on the network does not block Buffered.
      std::lock_guard lock(mu_);
      if (pos_ < prefix_.size()) {
        // A read served from the prefix is not topped up from the network: with 5 bytes left,
        // reads of 3 return 3, then 2, and the next one goes to conn_.
        size_t k = std::min(n, prefix_.size() - pos_);
        std::memcpy(buf, prefix_.data() + pos_, k);
        pos_ += k;
        return k;
      }
    }
    return conn_->Read(buf, n);
  }
  base::Result<size_t> Write(std::string_view data) override { return conn_->Write(data); }
  // Forwarded because the inherited WriteV would call Write once per part and lose the inner
  // stream's gathering.
  base::Result<size_t> WriteV(std::span<const std::string_view> parts) override {
    return conn_->WriteV(parts);
  }
  base::Error Close() override { return conn_->Close(); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  base::Error SetReadDeadline(base::Clock::time_point t) override {
    return conn_->SetReadDeadline(t);
  }
  base::Error SetWriteDeadline(base::Clock::time_point t) override {
    return conn_->SetWriteDeadline(t);
  }
  size_t Buffered() const override {
    std::lock_guard lock(mu_);
    return prefix_.size() - pos_ + conn_->Buffered();
  }
  bool InputReady() override { return Buffered() > 0 || conn_->InputReady(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  Conn* inner() const { return conn_.get(); }

 private:
  std::unique_ptr<Conn> conn_;
  // Guards pos_, which stays at or below prefix_.size(); mutable so that the const Buffered can
  // lock it.
  mutable std::mutex mu_;
  std::string prefix_;
  size_t pos_ = 0;
};

// The status of "HTTP/1.x NNN reason".
base::Result<int> StatusOf(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // "HTTP/1.1 200" is the shortest line accepted: 12 characters, the space at index 8 and the code
  // at 9 to 11. The size test comes before the indexing it protects.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
    return base::Fail("malformed HTTP response " + base::Quote(line.substr(0, 64)));
  std::string_view code = line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (line.size() > 12 && line[12] != ' '))
    return base::Fail("malformed HTTP status code " + base::Quote(code));
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

}  // namespace

CloseWhenDone::CloseWhenDone(const base::Context& ctx, Conn* conn)
    : stop_(base::AfterFuncJoined(ctx, [conn] { conn->Close(); })) {}

bool CloseWhenDone::Release() {
  // The first answer is kept, so the destructor can call Release again without running stop_
  // twice.
  if (released_) return kept_;
  released_ = true;
  kept_ = stop_();
  return kept_;
}

base::Error EndedBy(const base::Context& ctx, const base::Error& err) {
  if (ctx.done()) return ctx.err();
  // The deadline set on the connection may fire a moment before the
  // context's own timer.
  std::optional<base::Clock::time_point> d = ctx.deadline();
  if (d && base::Clock::now() >= *d && base::IsNetTimeout(err)) return base::ErrDeadlineExceeded();
  return {};
}

std::string ConnectStatusError::message() const {
  return "proxy CONNECT rejected with HTTP " + std::to_string(status_);
}

std::string ConnectResponseError::message() const {
  return "read proxy CONNECT response: " + cause_.message();
}

std::unique_ptr<Conn> NewBufferedConn(std::unique_ptr<Conn> conn, std::string prefix) {
  return std::make_unique<BufferedConn>(std::move(conn), std::move(prefix));
}

Conn* BufferedConnInner(Conn& c) {
  // Takes off one layer; the result is still owned by c.
  auto* b = dynamic_cast<BufferedConn*>(&c);
  return b ? b->inner() : nullptr;
}

base::Result<std::unique_ptr<Conn>> ConnectTunnel(const base::Context& ctx,
                                                  std::unique_ptr<Conn> conn,
                                                  const ConnectRequest& req) {
  if (std::optional<base::Clock::time_point> d = ctx.deadline()) {
    conn->SetReadDeadline(*d);
    conn->SetWriteDeadline(*d);
  }
  CloseWhenDone watch(ctx, conn.get());
  // The watcher is released first, so its close is not running beside this one. The errors passed
  // in were already matched against the context.
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<Conn>> {
    watch.Release();
    conn->Close();
    return base::Fail(std::move(e));
  };
  // A read that failed because the context ended (its deadline set on the
  // connection, or the close of a cancel) reports the context's error.
  auto read_failed = [&](base::Error cause) {
    if (base::Error ended = EndedBy(ctx, cause)) cause = base::WithCause(cause.message(), ended);
    return fail(base::Error(std::make_shared<ConnectResponseError>(std::move(cause))));
  };

  std::string head = "CONNECT " + req.target + " HTTP/1.1\r\nHost: " + req.target + "\r\n";
  if (req.has_user)
    head += "Proxy-Authorization: Basic " +
            base::Base64Encode(req.user + ":" + req.password, base::Base64Alphabet::Std) + "\r\n";
  head += "\r\n";
  if (base::Result<size_t> w = conn->Write(head); !w) {
    base::Error ended = EndedBy(ctx, w.error());
    base::Error cause = ended ? base::WithCause(w.error().message(), ended) : w.error();
    return fail(base::Wrap(cause, "write proxy CONNECT request"));
  }

  std::string got;
  size_t end = std::string::npos;
  char buf[kReadBuffer];
  while (end == std::string::npos) {
    // Tested before each read, so got can pass the limit by less than one buffer.
    if (got.size() >= kMaxHead)
      return fail(base::Error(
          std::make_shared<ConnectResponseError>(base::Error::New("response head too long"))));
    base::Result<size_t> n = conn->Read(buf, sizeof buf);
    if (!n) return read_failed(n.error());
    if (*n == 0) return read_failed(base::ErrUnexpectedEOF());
    // The blank line may be split between two reads, so the search steps back 3 bytes: after
    // "...\r\n\r" the next read needs to bring just "\n".
    size_t from = got.size() < 3 ? 0 : got.size() - 3;
    got.append(buf, *n);
    end = got.find("\r\n\r\n", from);
  }
  base::Result<int> status = StatusOf(got);
  if (!status) return fail(base::Error(std::make_shared<ConnectResponseError>(status.error())));
  if (*status != 200) return fail(base::Error(std::make_shared<ConnectStatusError>(*status)));
  // False means the context closed the connection, which makes it useless even after a 200. Past
  // this point a cancel no longer touches conn, so it can be moved to the caller.
  if (!watch.Release()) return fail(base::WithCause("proxy CONNECT cancelled", ctx.err()));
  conn->SetReadDeadline({});
  conn->SetWriteDeadline({});
  // Skips the 4 bytes of the blank line; what follows already belongs to the tunnel.
  std::string rest = got.substr(end + 4);
  if (rest.empty()) return conn;
  return NewBufferedConn(std::move(conn), std::move(rest));
}

}  // namespace tolv::web
