// The HTTP server on arbitrary request bytes: one real web::Server on
// loopback, with routes that read the body, ignore it, stream a reply and
// take the connection over; each input is sent on a fresh connection whose
// sending side is then closed, and the reply read until the server closes.
// Whatever the bytes, the server must not crash, and it must end every such
// connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/foundation/base/context.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/mux.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/websocket.h"

namespace {

using namespace tolv;

web::HandlerFunc Routes() {
  auto mux = std::make_shared<web::ServeMux>();
  (void)mux->HandleFunc("GET /healthz", [](web::ResponseWriter& w, web::Request&) {
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write("ok\n");
  });
  (void)mux->HandleFunc("POST /echo", [](web::ResponseWriter& w, web::Request& r) {
    web::MaxBytesBody limited(r.body, 64 * 1024, &w);
    auto body = web::ReadAll(r.body ? &limited : nullptr);
    if (!body) {
      web::Error(w, body.error().message(), 413);
      return;
    }
    (void)w.Write(*body);
  });
  (void)mux->HandleFunc("POST /ignore",
                        [](web::ResponseWriter& w, web::Request&) { w.WriteHeader(204); });
  (void)mux->HandleFunc("GET /stream/{n}", [](web::ResponseWriter& w, web::Request& r) {
    int n = std::atoi(r.PathValue("n").c_str()) % 16;
    for (int i = 0; i < n; ++i) {
      if (!w.Write("chunk\n")) break;
      (void)w.Flush();
    }
  });
  (void)mux->HandleFunc("GET /ws", [](web::ResponseWriter& w, web::Request& r) {
    web::UpgradeOptions o;
    o.enable_compression = true;
    o.read_limit = 64 * 1024;
    auto ws = web::Upgrade(w, r, o);
    if (!ws) return;
    (void)(*ws)->SetReadDeadline(base::Clock::now() + std::chrono::seconds(2));
    while (auto m = (*ws)->ReadMessage()) {
      if ((*ws)->WriteMessage(m->type, m->data)) break;
    }
  });
  // The mux's handler refers to the mux; the handler keeps it alive.
  return [mux, h = mux->AsHandler()](web::ResponseWriter& w, web::Request& r) { h(w, r); };
}

int ServerPort() {
  static int port = [] {
    web::ServerOptions o;
    o.handler = Routes();
    o.read_header_timeout = std::chrono::seconds(2);
    o.idle_timeout = std::chrono::seconds(2);
    o.max_header_bytes = 16 * 1024;
    o.error_log = [](std::string_view) {};
    o.base_context = base::Context::Background();
    auto s = web::Server::Listen("127.0.0.1:0", std::move(o));
    if (!s) {
      std::fprintf(stderr, "listen: %s\n", s.error().message().c_str());
      std::abort();
    }
    if (base::Error err = (*s)->Start()) std::abort();
    // Lives as long as the process: the fuzzer ends by exiting.
    return s->release()->port();
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = ServerPort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Hundreds of thousands of runs use up the local ports while old
  // connections wait out TIME_WAIT: that is the harness running dry, not a
  // server fault, so wait for a port instead of stopping. A server that
  // stops accepting still ends the run.
  int fd = -1;
  const auto connect_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    ::close(fd);
    if (err != EADDRNOTAVAIL && err != EAGAIN) std::abort();
    if (std::chrono::steady_clock::now() > connect_deadline) {
      std::fprintf(stderr, "no local port for 30 s\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Closed with a reset, so the client side keeps no TIME_WAIT entry.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early, which it may
    done += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The server has read everything there is and must now finish: the
  // header and idle limits are 2 s, so 10 s without the end is a hang.
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the server kept a finished connection open for 10 s\n");
      std::abort();
    }
  }
  ::close(fd);
  return 0;
}
