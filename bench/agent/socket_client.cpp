// The direct client of bench/agent/socket.sh: a WebSocket client built on
// internal/foundation/web that sends COUNT text messages of SIZE bytes to an echo
// route (a writer thread) while it reads their echoes, then sends "close"
// and reads until the route closes. Prints the messages per second.
//
//   socket_client URL ORIGIN COOKIE COUNT SIZE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/foundation/base/context.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/websocket.h"

int main(int argc, char** argv) {
  using namespace tolv;
  if (argc != 6) {
    std::fprintf(stderr, "usage: socket_client URL ORIGIN COOKIE COUNT SIZE\n");
    return 2;
  }
  const long count = std::atol(argv[4]);
  const std::string message(static_cast<size_t>(std::atol(argv[5])), 'x');
  web::Client client;
  web::DialOptions opts;
  opts.header.Set("Origin", argv[2]);
  opts.header.Set("Cookie", argv[3]);
  opts.header.Set("X-Tolv-Connection", "local");
  const auto start = std::chrono::steady_clock::now();
  auto ws = web::DialWebSocket(base::Context::Background(), client, argv[1], opts);
  if (!ws) {
    std::fprintf(stderr, "socket_client: %s\n", ws.error().message().c_str());
    return 1;
  }
  web::WebSocket& socket = **ws;
  std::thread writer([&] {
    for (long i = 0; i < count; ++i)
      if (socket.WriteMessage(web::MessageType::kText, message)) return;
    (void)socket.WriteMessage(web::MessageType::kText, "close");
  });
  long echoed = 0;
  for (;;) {
    auto m = socket.ReadMessage();
    if (!m) break;
    if (m->data.size() == message.size()) ++echoed;
  }
  writer.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (echoed != count) {
    std::fprintf(stderr, "socket_client: %ld of %ld echoes\n", echoed, count);
    return 1;
  }
  std::printf("%.0f\n", static_cast<double>(count) / seconds);
  return 0;
}
