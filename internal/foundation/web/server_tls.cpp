/*
 * Puts TLS in front of the server by running a relay thread for each accepted socket. The relay
 * does the handshake, makes a local socket pair and gives one end to Accepted as if it were the
 * client's connection. It then copies decrypted bytes inward itself while a second thread copies
 * replies outward through the TLS connection. The relay list, its closed flag and each relay's
 * conn are shared under relays_mu. Shutting down means closing the open connections first, which
 * wakes the copying threads, and joining them after.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/foundation/web/server_impl.h"
#include "internal/foundation/web/tls.h"

namespace tolv::web {

// ---- TLS relays ------------------------------------------------------------

namespace {

// How long the client may keep its side open once the server has finished
// with the connection: the rest of what it sends has nowhere to go.
constexpr auto kTLSCloseGrace = std::chrono::seconds(5);
constexpr size_t kRelayChunk = 16384;

// A send may take only part of the data: if 10000 of 16384 bytes go, the next pass sends the
// remaining 6384. MSG_NOSIGNAL turns a closed far end into an error return instead of a SIGPIPE
// that would end the process.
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
    // The lambda holds its own references, so relay and socket outlive this call. relays_mu stays
    // held until the relay is listed, so JoinRelays cannot miss a thread that has started.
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
  // Declared first, so destroyed last: done turns true on every return path, and only after the
  // final lock on relays_mu is released. That lets AcceptedTLS join a done relay while holding the
  // mutex.
  struct MarkDone {
    TLSRelay& r;
    ~MarkDone() { r.done.store(true); }
  } mark{*relay};
  const std::string local = socket->local_addr();
  const std::string remote = socket->remote_addr();
  // With a timeout of zero, only the cancelling of ctx ends a stalled handshake.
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
    // The flag is tested and conn published under one lock. Either CloseRelays finds this
    // connection and closes it, or the relay sees the flag and closes it itself.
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
  // The join comes before closing outer; otherwise the other thread could use a descriptor number
  // already given to something else.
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
  // Closed from a copied list, without holding relays_mu; the copies keep each Conn alive even if
  // its relay resets conn meanwhile.
  for (auto& c : open) (void)c->Close();
}

void Server::Impl::JoinRelays() {
  CloseRelays();
  std::list<std::shared_ptr<TLSRelay>> all;
  {
    std::lock_guard lock(relays_mu);
    // The list is swapped out so the joins run unlocked: a finishing relay needs relays_mu to
    // reset conn, and joining it under the lock would deadlock. relays_closed is already set, so
    // nothing is added afterwards.
    all.swap(relays);
  }
  for (auto& r : all) {
    if (r->thread.joinable()) r->thread.join();
  }
}

}  // namespace tolv::web
