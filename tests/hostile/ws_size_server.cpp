// A WebSocket server for the hostile end-to-end tests: the service's own
// upgrade (UpgradeWithCompression, with compression) on 127.0.0.1, one route
// that answers every message with its size in bytes as a text message. It
// prints "port <n>" once it listens and runs until its standard input
// closes, so a test that dies takes it along.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/web/mux.h"
#include "internal/foundation/web/server.h"
#include "internal/foundation/web/websocket.h"
#include "internal/foundation/web/websocket_upgrade.h"

int main() {
  using namespace tolv;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::string origin;  // the service origin, set once the port is known
  web::ServerOptions opts;
  opts.base_context = ctx;
  opts.error_log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  opts.handler = [&origin](web::ResponseWriter& w, web::Request& r) {
    auto ws = web::UpgradeWithCompression(origin, w, r, true);
    if (!ws) return;
    while (auto msg = (*ws)->ReadMessage()) {
      if ((*ws)->WriteMessage(web::MessageType::kText, std::to_string(msg->data.size()))) break;
    }
  };
  auto server = web::Server::Listen("127.0.0.1:0", std::move(opts));
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().message().c_str());
    return 1;
  }
  origin = "http://127.0.0.1:" + std::to_string((*server)->port());
  if (base::Error err = (*server)->Start()) {
    std::fprintf(stderr, "serve: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("port %d\n", (*server)->port());
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  cancel();
  (void)(*server)->Close();
  return 0;
}
