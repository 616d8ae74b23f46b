#include "internal/network/accountnet/bridge.h"

#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/socket.h"
#include "internal/foundation/web/worker_pool.h"

namespace tolv::network::accountnet {

struct AccountNetworkBridge::State : std::enable_shared_from_this<State> {
  std::string node_socket;
  std::string token;
  std::unique_ptr<web::Listener> ln;
  std::thread accept_loop;

  std::mutex mu;  // guards conns and closed
  std::map<uint64_t, std::shared_ptr<web::Conn>> conns;
  uint64_t next_id = 0;
  bool closed = false;

  // Adds a connection; 0 (and the connection closed) once the bridge closed.
  uint64_t Track(const std::shared_ptr<web::Conn>& c) {
    std::lock_guard lock(mu);
    if (closed) {
      (void)c->Close();
      return 0;
    }
    conns[++next_id] = c;
    return next_id;
  }
  void Untrack(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
  }

  void CloseAll() {
    std::map<uint64_t, std::shared_ptr<web::Conn>> open;
    {
      std::lock_guard lock(mu);
      closed = true;
      open.swap(conns);
    }
    if (ln) ln->Close();
    for (auto& [id, c] : open) (void)c->Close();
  }

  void Serve() {
    while (true) {
      auto sock = ln->Accept();
      if (!sock) return;
      auto conn = std::make_shared<web::SocketConn>(std::shared_ptr<web::Socket>(std::move(*sock)),
                                                    std::string());
      uint64_t id = Track(conn);
      if (id == 0) return;
      // Pooled threads: starting and ending two threads per connection cost
      // more than the rest of its set-up.
      web::SharedWorkerPool().Submit(
          [self = shared_from_this(), conn, id] {
            self->Handle(conn);
            self->Untrack(id);
            (void)conn->Close();
          },
          [self = shared_from_this(), conn, id](const base::Error&) {
            self->Untrack(id);
            (void)conn->Close();
          });
    }
  }

  // The request head, the bytes read after it, and whether one of its
  // Proxy-Authorization lines carried the token. False when the head was
  // too long, too slow or broken.
  bool ReadHead(web::Conn& c, std::string* head, std::string* rest, bool* authorised) {
    (void)c.SetReadDeadline(base::Clock::now() + kHeadTimeout);
    std::string buf;
    size_t pos = 0;    // start of the next unread line in buf
    size_t total = 0;  // bytes of the lines taken so far
    bool first = true;
    const std::string expected = "Bearer " + token;
    while (true) {
      size_t nl = buf.find('\n', pos);
      if (nl == std::string::npos) {
        if (total + (buf.size() - pos) > kMaxHeadBytes) return false;
        char chunk[kHeadReadBuffer];
        auto n = c.Read(chunk, sizeof chunk);
        if (!n || *n == 0) return false;
        buf.append(chunk, *n);
        continue;
      }
      std::string_view line(buf.data() + pos, nl + 1 - pos);
      pos = nl + 1;
      total += line.size();
      if (total > kMaxHeadBytes) return false;
      std::string_view bare = line;
      while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
      if (bare.empty()) {
        head->append(line);
        *rest = buf.substr(pos);
        return true;
      }
      if (!first) {
        size_t colon = bare.find(':');
        if (colon != std::string_view::npos &&
            base::AsciiEqualFold(base::TrimSpace(bare.substr(0, colon)), "Proxy-Authorization")) {
          std::string_view value = base::TrimSpace(bare.substr(colon + 1));
          if (crypto::ConstantTimeEqual(value, expected)) *authorised = true;
          continue;
        }
      }
      first = false;
      head->append(line);
    }
  }

  void Handle(const std::shared_ptr<web::Conn>& c) {
    std::string head, rest;
    bool authorised = false;
    if (!ReadHead(*c, &head, &rest, &authorised)) return;
    if (!authorised) {
      (void)c->Write(kForbiddenAnswer);
      return;
    }
    (void)c->SetReadDeadline(base::Clock::time_point{});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kNodeDialTimeout);
    web::UnixDialer dialer;
    auto dialled = dialer.Dial(ctx, "unix", node_socket);
    cancel();
    if (!dialled) {
      (void)c->Write(kBadGatewayAnswer);
      return;
    }
    std::shared_ptr<web::Conn> up(std::move(*dialled));
    uint64_t up_id = Track(up);
    if (up_id == 0) return;
    if (up->Write(head)) {
      // The guest side to the node: what came after the head first.
      auto finished = std::make_shared<std::latch>(1);
      web::SharedWorkerPool().Submit(
          [c, up, rest = std::move(rest), finished] {
            bool ok = rest.empty() || static_cast<bool>(up->Write(rest));
            if (ok) (void)web::CopyConn(*up, *c);
            (void)up->CloseWrite();
            finished->count_down();
          },
          [up, finished](const base::Error&) {
            (void)up->Close();
            finished->count_down();
          });
      (void)web::CopyConn(*c, *up);
      (void)c->CloseWrite();
      finished->wait();
    }
    Untrack(up_id);
    (void)up->Close();
  }
};

AccountNetworkBridge::AccountNetworkBridge(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

base::Result<std::unique_ptr<AccountNetworkBridge>> AccountNetworkBridge::Start(
    std::string node_socket) {
  auto ln = web::Listener::Listen("127.0.0.1:0");
  if (!ln) return base::Fail(ln.error());
  auto state = std::make_shared<State>();
  state->node_socket = std::move(node_socket);
  state->token = platform::RandomToken();
  state->ln = std::move(*ln);
  state->accept_loop = std::thread([s = state.get()] { s->Serve(); });
  return std::unique_ptr<AccountNetworkBridge>(new AccountNetworkBridge(std::move(state)));
}

AccountNetworkBridge::~AccountNetworkBridge() {
  Close();
  if (state_->accept_loop.joinable()) state_->accept_loop.join();
}

const std::string& AccountNetworkBridge::addr() const { return state_->ln->addr(); }
const std::string& AccountNetworkBridge::token() const { return state_->token; }

void AccountNetworkBridge::Close() { state_->CloseAll(); }

}  // namespace tolv::network::accountnet
